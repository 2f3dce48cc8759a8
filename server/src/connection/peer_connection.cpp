/*
 * Builds one viewer's peer connection and starts the tasks that serve it. create_peer_connection
 * makes the channels first, then the event handler that uses them, then the peer, its video and
 * audio tracks, and the tasks for RTCP and signaling. The event handler and the video reader send
 * into one signal channel, whose receiving end belongs to the signaling task, and the tasks share
 * the context's cancellation token. The context is lent or copied from until the last step, where
 * built_connection takes it apart and moves its pieces, with the task handles and channel ends,
 * into the result.
 */
#include "server/connection/peer_connection.h"

#include <utility>

#include "common/log.h"
#include "connection/client_signaling.h"
#include "connection/connection_channels.h"
#include "connection/connection_events.h"
#include "connection/connection_setup.h"
#include "connection/ice_bind.h"
#include "connection/nat_mapping.h"
#include "connection/rtcp_readers.h"
#include "connection/turn_watchdog.h"
#include "connection/webrtcbin_peer.h"
#include "runtime/spawn.h"
#include "server/congestion/shared_bwe.h"
#include "server/congestion/twcc_feedback.h"
#include "server_log.h"

namespace velkor::server {

std::string_view kind_text(ConnectionErrorKind) {
  return {};
}

namespace {

// Every connection starts its estimator here, before the quality controller picks the real start.
constexpr std::uint64_t kEstimatorStartBps = 12'000'000;

// The readers end without a value; the connection task joins every task as a result.
boost::asio::awaitable<ConnectionTaskResult> video_rtcp_task(VideoRtcpReader reader) {
  // The reader is a by-value parameter, so it lives in this coroutine's frame and stays valid
  // after the function that spawned the task has returned.
  co_await read_video_rtcp(std::move(reader));
  co_return ConnectionTaskResult();
}

boost::asio::awaitable<ConnectionTaskResult> audio_rtcp_task(runtime::CancellationToken cancel,
                                                             std::shared_ptr<webrtc::LocalTrack> track) {
  co_await read_audio_rtcp(std::move(cancel), std::move(track));
  co_return ConnectionTaskResult();
}

// Without a mapping the returned mapper is empty, so its user has to test it before calling.
// Otherwise the lambda holds its own copy of the mapping and does not depend on the context, which
// is moved away later. For a host UDP candidate and two usable external addresses it gives three
// texts in srflx mode, the gathered one first, and two in host mode.
NatCandidateMapper nat_mapper(const std::optional<IceNatMapping>& mapping) {
  if (!mapping) return {};
  return [mapping](const std::string& candidate) { return candidates_to_signal(candidate, mapping); };
}

// The clipboard channel task in the order the connection task hands its values over.
boost::asio::awaitable<ConnectionTaskResult> clipboard_channel_task(
    runtime::WatchReceiver<bool> connected, runtime::CancellationToken cancel,
    runtime::BroadcastSender<remote_desktop::v1::ClipboardData> clipboard_updates,
    std::shared_ptr<webrtc::PeerConnection> peer_connection,
    runtime::Sender<ClipboardCommand> clipboard_commands,
    runtime::WatchReceiver<webrtc::PeerConnectionState> peer_state, bool input_allowed) {
  // The connected and peer_state receivers are both watches but of different value types, so
  // swapping them in this reordering would not compile.
  co_return co_await run_clipboard_sender(
      std::move(connected), std::move(peer_connection), std::move(peer_state), std::move(cancel),
      std::move(clipboard_updates), std::move(clipboard_commands), input_allowed);
}

// Values made outside the coroutine: g++ 12 miscompiles brace-initialised aggregates inside one.
std::shared_ptr<ConnectionEventHandler> make_event_handler(
    const ConnectionContext& context, const std::vector<std::string>& turn_urls,
    const runtime::Sender<ClientSignal>& signals,
    runtime::WatchSender<webrtc::PeerConnectionState> peer_state, runtime::WatchSender<bool> connected,
    runtime::WatchReceiver<bool> answer_sent) {
  // Session id, senders and token are copied because the context is still needed by later steps.
  // The two watch senders are moved in, which leaves the handler as the writer of the peer state
  // and the connected flag, while answer_sent is a receiving end it reads.
  ConnectionEventContext events{.session_id = context.session_id,
                                .turn_urls = turn_urls,
                                .nat_one_to_one = nat_mapper(context.nat_one_to_one),
                                .commands = context.commands,
                                .signals = signals,
                                .input_commands = context.capture.input_commands,
                                .peer_connection_state = std::move(peer_state),
                                .ice_connected = std::move(connected),
                                .cancel = context.cancel,
                                .input_capability = context.input_allowed,
                                .answer_sent = std::move(answer_sent)};
  return std::make_shared<ConnectionEventHandler>(std::move(events));
}

VideoRtcpReader video_reader_of(const ConnectionContext& context, QualityController controller,
                                std::shared_ptr<webrtc::LocalTrack> track,
                                runtime::Receiver<QualityReset> notices,
                                const runtime::Sender<ClientSignal>& signals,
                                std::shared_ptr<runtime::Clock> clock) {
  // Designated initialisers have to follow the order in which the struct declares its fields, so a
  // new field goes in at its declared place. The controller and the notice receiver are moved
  // because the reader alone uses them from here on; what comes from the context is copied.
  VideoRtcpReader reader{.session_id = context.session_id,
                         .controller = std::move(controller),
                         .feedback_timeout = context.feedback_timeout,
                         .cancel = context.cancel,
                         .track = std::move(track),
                         .notices = std::move(notices),
                         .input_commands = context.capture.input_commands,
                         .signals = signals,
                         .input_allowed = context.input_allowed,
                         .clock = std::move(clock)};
  return reader;
}

BuiltConnection built_connection(ConnectionContext context, ConnectionTask video_reader,
                                 ConnectionTask audio_reader, runtime::Sender<ClientSignal> signals,
                                 std::shared_ptr<webrtc::PeerConnection> peer_connection,
                                 const webrtc::AddedTrack& video, const webrtc::AddedTrack& audio,
                                 runtime::WatchReceiver<webrtc::PeerConnectionState> peer_state,
                                 runtime::WatchReceiver<bool> connected, ConnectionTask signaling,
                                 runtime::Sender<QualityReset> notices,
                                 std::shared_ptr<runtime::Clock> clock) {
  // Filled with push_back because a braced list would copy the task handles instead of moving
  // them.
  std::vector<ConnectionTask> rtcp_tasks;
  rtcp_tasks.push_back(std::move(video_reader));
  rtcp_tasks.push_back(std::move(audio_reader));
  // The context is a by-value parameter, so its members can be moved out one by one. Each move
  // empties just that member, which is why the two permission flags can still be read further
  // down.
  auto& capture = context.capture;
  return BuiltConnection{
      .connection = ViewerConnection{.session_id = std::move(context.session_id),
                                     .rtcp_tasks = std::move(rtcp_tasks),
                                     .client_signal_tx = std::move(signals),
                                     .session_commands = std::move(context.commands),
                                     .peer_connection = std::move(peer_connection),
                                     .cancel = std::move(context.cancel),
                                     .video_frames = std::move(capture.video_frames),
                                     .viewer_count = std::move(capture.viewer_count),
                                     .audio_frames = std::move(capture.audio_frames),
                                     .cursor_updates = std::move(capture.cursor_updates),
                                     .cursor_requests = std::move(capture.cursor_requests),
                                     .clipboard_updates = std::move(capture.clipboard_updates),
                                     .clipboard_commands = std::move(capture.clipboard_commands),
                                     .display_state = std::move(context.display_state),
                                     .video_track = video.track,
                                     .video_sender = video.sender,
                                     .video_ssrc = video.ssrc,
                                     .audio_track = audio.track,
                                     .audio_sender = audio.sender,
                                     .audio_ssrc = audio.ssrc,
                                     .peer_state = std::move(peer_state),
                                     .connected = std::move(connected),
                                     .signaling_task = std::move(signaling),
                                     .clipboard_allowed = context.clipboard_allowed,
                                     .input_allowed = context.input_allowed,
                                     .children = connection_channel_tasks(),
                                     .clock = std::move(clock)},
      .encoder_notices = std::move(notices)};
}

}  // namespace

PeerFactory webrtcbin_peer_factory(boost::asio::any_io_executor executor, runtime::BlockingPool& blocking,
                                   std::shared_ptr<runtime::Clock> clock) {
  // The blocking pool is captured by reference and has to outlive the factory. The lambda is not
  // mutable, so its executor and clock stay intact and it can be called for more than one peer.
  return [executor = std::move(executor), &blocking, clock = std::move(clock)](
             const webrtc::PeerConnectionSetup& setup, std::shared_ptr<webrtc::PeerConnectionEvents> events) {
    return webrtc::create_webrtcbin_peer(setup, std::move(events), executor, blocking, clock);
  };
}

// Nothing is started here: the result holds the functions themselves, for the connection to run
// later. The clipboard entry goes through the adapter above because run_clipboard_sender takes its
// arguments in a different order.
ConnectionChildren connection_channel_tasks() {
  ConnectionChildren children;
  children.cursor = run_cursor_channel;
  children.display = run_display_channel;
  children.clipboard = clipboard_channel_task;
  return children;
}

boost::asio::awaitable<std::expected<BuiltConnection, ConnectionError>> create_peer_connection(
    ConnectionContext context, ConnectionEnvironment environment) {
  // These refer into a by-value parameter kept in the coroutine frame, so they stay valid across
  // every co_await below.
  const auto& executor = environment.executor;
  const auto& clock = environment.clock;

  // Made before the handler, which needs a sender, although the receiver is not handed over until
  // the signaling task starts. Signals sent in between wait in the channel, up to its capacity.
  auto [signals_tx, signals_rx] = runtime::make_channel<ClientSignal>(kClientSignalCapacity);
  report_nat_mapping(context.nat_one_to_one);

  auto video_codec = video_codec_capability(context.codec, context.h264_main_profile);
  auto audio_codec = opus_codec_capability();
  connection_log()->info("offering {} with fmtp: {}", video_codec.mime_type, video_codec.fmtp);

  // The same estimator goes to the transport feedback handler and to the quality controller, so
  // packet feedback and receiver-report loss act on one state.
  SharedBwe bwe(kEstimatorStartBps);
  auto turn_urls = collect_turn_urls(context.ice_servers);

  auto bind = choose_ice_bind_addresses(context.udp_port_first, context.udp_port_last);
  // No task has been spawned yet, so this failure can return without stopping anything.
  if (!bind) co_return connection_failure(bind.error());
  auto setup = peer_connection_setup(context.codec, context.h264_main_profile, context.ice_servers, *bind);
  // Has to be set before the factory is called, since the setup is passed to it as const.
  setup.on_transport_feedback = transport_feedback_handler(bwe, clock);

  // The initial values describe a peer that has seen no event yet. The first two watches run from
  // the event handler to the connection; the third runs the other way, from the signaling task to
  // the handler.
  auto [peer_state_tx, peer_state] = runtime::make_watch(webrtc::PeerConnectionState::New);
  auto [connected_tx, connected] = runtime::make_watch(false);
  auto [answer_sent_tx, answer_sent] = runtime::make_watch(false);
  // The handler comes before the peer because the factory wants its event sink at creation.
  auto handler = make_event_handler(context, turn_urls, signals_tx, std::move(peer_state_tx),
                                    std::move(connected_tx), std::move(answer_sent));
  // With no TURN server configured there is no relay to watch, so the task is left out.
  if (!turn_urls.empty()) runtime::spawn_detached(executor, watch_turn_relay(handler, clock));

  auto peer = environment.peer_factory(setup, handler);
  if (!peer) co_return std::unexpected(peer.error());
  std::shared_ptr<webrtc::PeerConnection> peer_connection = *peer;

  auto video = co_await add_media_track(peer_connection, video_codec, "velkor-desktop-video", "video");
  if (!video) co_return std::unexpected(video.error());

  auto controller =
      co_await QualityController::create(context.encoder_name, context.pixel_rate, bwe,
                                         context.capture.desktop_commands, context.arbiter, clock);
  // The receiver goes to the video reader and the sender leaves with the result as
  // encoder_notices. The reader ends when this channel closes, so whoever holds the result has to
  // keep the sender for as long as the reader should run.
  auto [notices_tx, notices_rx] = runtime::make_channel<QualityReset>(kQualityResetCapacity);

  // The feedback timeout starts counting once this task runs, before any answer has arrived, so
  // connection setup uses up part of it.
  auto video_reader =
      runtime::spawn(executor, video_rtcp_task(video_reader_of(context, std::move(controller), video->track,
                                                               std::move(notices_rx), signals_tx, clock)));

  auto audio = co_await add_media_track(peer_connection, audio_codec, "velkor-desktop-audio", "audio");
  if (!audio) {
    // The video reader is already running, and no connection will exist to join it, so it is
    // stopped before the error goes back.
    video_reader.abort();
    co_return std::unexpected(audio.error());
  }
  auto audio_reader = runtime::spawn(executor, audio_rtcp_task(context.cancel, audio->track));

  // Started once both tracks are on the peer. It gets a copy of the peer pointer, because the
  // original is moved into the result below, and the sender that tells the event handler about the
  // answer.
  auto signaling = runtime::spawn(
      executor, run_client_signaling(context.session_id, context.cancel, std::move(signals_rx),
                                     peer_connection, context.commands, clock, std::move(answer_sent_tx)));

  // The last use of the context: anything that reads it has to stay above this call. No other
  // argument here touches it, so the unspecified order of argument evaluation does no harm.
  auto built = built_connection(std::move(context), std::move(video_reader), std::move(audio_reader),
                                std::move(signals_tx), std::move(peer_connection), *video, *audio,
                                std::move(peer_state), std::move(connected), std::move(signaling),
                                std::move(notices_tx), clock);
  co_return built;
}

}  // namespace velkor::server
