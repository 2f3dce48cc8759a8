// The session start handler: one start request at a time, from the viewer's offer to a running
// connection registered in the session's entry, reported as started, fed with the offer and the
// candidates that arrived before it, and acknowledged on the request's reply subject.

#include "server/nats_signaling/session_start.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "connection/connection_setup.h"
#include "connection/log_masking.h"
#include "nats_signaling/session_message_steps.h"
#include "nats_signaling/session_start_steps.h"
#include "proto/decode.h"
#include "proto/encode.h"
#include "runtime/spawn.h"
#include "server/connection/peer_connection.h"
#include "server/display_state/display_state_shared.h"
#include "server/request_plane/request_listener.h"
#include "server/session_hub/session_hub.h"
#include "velkor/session/v1/session_end.pb.h"

namespace velkor::server {

namespace {

// start_session detaches and stops an old connection, copies what it needs out of the session's
// entry, waits until no encoder change is running, then builds, spawns and registers the new
// connection. Nothing holds the session map between these steps, so the entry is looked up anew
// after waits and may be gone. Registration decides the outcome: it either stores the handle and
// hands back the buffered candidates, or returns the handle because the session no longer exists.
// Errors travel back as values to start_step.
std::shared_ptr<spdlog::logger> session_start_log() {
  return common::logger(kNatsSignalingLogTarget);
}

using StartOutcome = std::expected<void, std::string>;

// start_video_choice passes on only these codecs; another value is replaced or ignored there.
bool is_known_codec(Codec codec) {
  return codec == kCodecH264 || codec == kCodecAv1 || codec == kCodecVp9;
}

// What the session's entry gives the new connection, read in one hold of the session map.
struct StartingSession {
  // A child of the session's token: cancelling the session also ends the connection, while
  // cancelling the connection leaves the session's token untouched.
  runtime::CancellationToken cancel;
  bool input_allowed = false;
  bool clipboard_allowed = false;
  std::optional<std::string> viewer_name;
};

// Takes the old connection out of the entry when the start replaces one (or says it reconnects).
boost::asio::awaitable<SessionHub::StartDetach> detach_for_start(SessionHub& hub,
                                                                 const std::string& session_id,
                                                                 bool reconnect) {
  SessionHub::StartDetach detach = co_await hub.detach_for_start(session_id, reconnect);
  // The reconnect flag only silences this warning. A connection that was taken out is stopped by
  // start_session either way.
  if (detach.replaced && !reconnect) {
    session_start_log()->warn("start for active session {} without reconnect; replacing old connection",
                              session_id);
  }
  if (detach.cleared)
    session_start_log()->info("Session {}: cleaning up old connection before start", session_id);
  co_return detach;
}

boost::asio::awaitable<std::vector<session::v1::IceServer>> session_ice_servers(
    SessionHub& hub, const std::string& session_id) {
  // Reads the list the create reply stored. An empty stored list is returned as it is; the
  // defaults stand in only when the session is not found, and starting_session then normally ends
  // the start.
  auto servers =
      co_await hub.visit_session(session_id, [](const SessionEntry& entry) { return entry.ice_servers; });
  co_return servers ? std::move(*servers) : default_ice_servers();
}

// Everything is copied or derived by value, so the result stays valid after the visit has let go
// of the entry.
StartingSession starting_session_of(const SessionEntry& entry) {
  const StartCapabilities capabilities = start_capabilities(entry);
  return StartingSession{
      .cancel = entry.cancel.child_token(),
      .input_allowed = capabilities.input,
      .clipboard_allowed = capabilities.clipboard,
      .viewer_name = entry.viewer_name,
  };
}

boost::asio::awaitable<std::optional<StartingSession>> starting_session(SessionHub& hub,
                                                                        const std::string& session_id) {
  // Gives nullopt when the session is gone, which start_session reports as an error.
  co_return co_await hub.visit_session(session_id,
                                       [](const SessionEntry& entry) { return starting_session_of(entry); });
}

// A direct cast would turn -1 into 4294967295; clamping makes a negative size count as unset, and
// the product in capture_pixels becomes 0.
std::uint32_t positive_or_zero(std::int32_t value) {
  return value > 0 ? static_cast<std::uint32_t>(value) : 0;
}

ConnectionContext start_context(const SessionHub& hub, const std::string& session_id,
                                std::vector<session::v1::IceServer> ice_servers,
                                const StartingSession& session, runtime::Sender<SessionCommand> commands) {
  // Codec and profile are fixed here from the running encoder or the candidates, so the caller
  // must already hold the encoder-change guard. The pixel_rate of 0 below is a placeholder that
  // build_connection fills in once it holds the screen state. hub.display_state must be set.
  const StartVideoChoice video = start_video_choice(active_encoder(), encoder_candidates());
  return ConnectionContext{
      .session_id = session_id,
      .ice_servers = std::move(ice_servers),
      .nat_one_to_one = hub.nat_one_to_one,
      .udp_port_first = hub.udp_port_first,
      .udp_port_last = hub.udp_port_last,
      .feedback_timeout = kViewerFeedbackTimeout,
      .cancel = session.cancel,
      .commands = std::move(commands),
      .capture = hub.capture,
      .arbiter = hub.arbiter,
      .encoder_name = active_encoder_name(),
      .display_state = hub.display_state->state.subscribe(),
      .pixel_rate = 0,
      .codec = video.codec,
      .h264_main_profile = video.h264_main_profile,
      .input_allowed = session.input_allowed,
      .clipboard_allowed = session.clipboard_allowed,
  };
}

// The capture size the connection's quality controller starts from: the geometry's, 0 when unset.
std::uint64_t capture_pixels(const SessionHub& hub) {
  // Without a geometry the pixel rate also comes out as 0, whatever the frame rate is.
  if (!hub.geometry) return 0;
  const desktop::CaptureGeometry geometry = hub.geometry->subscribe().borrow();
  // The first factor is widened before multiplying, since a 32-bit product of 65536 by 65536 would
  // wrap to 0. A capture of 1920 by 1080 gives 2073600.
  return std::uint64_t{positive_or_zero(geometry.capture_width)} * positive_or_zero(geometry.capture_height);
}

ConnectionEnvironment start_environment(const SessionHub& hub, boost::asio::any_io_executor executor) {
  return ConnectionEnvironment{
      .executor = std::move(executor), .clock = hub.clock, .peer_factory = hub.peer_factory};
}

ConnectionHandle start_handle(runtime::CancellationToken cancel, runtime::Sender<ClientSignal> signals,
                              runtime::JoinHandle<void> task, runtime::Sender<QualityReset> encoder_notices) {
  return ConnectionHandle{
      .cancel = std::move(cancel),
      .signals = std::move(signals),
      .task = std::move(task),
      .encoder_notices = std::move(encoder_notices),
  };
}

ClientSignal offer_signal(std::string offer) {
  return ClientSignal{client_signal::Offer{std::move(offer)}};
}

ClientSignal buffered_ice_signal(std::optional<std::string> candidate) {
  return ClientSignal{client_signal::RemoteIce{std::move(candidate)}};
}

// Builds the connection with the screen state held, so that no screen reconfiguration runs between
// the frame rate read here and the connection that starts from it.
boost::asio::awaitable<std::expected<BuiltConnection, ConnectionError>> build_connection(
    SessionHub& hub, ConnectionContext context) {
  const std::uint64_t pixels = capture_pixels(hub);
  // The guard is a local of this coroutine, so it is held until create_peer_connection has
  // finished and its result is returned.
  auto screen = co_await hub.screen_state->lock();
  // A rate of 0 means none has been chosen. The default is written back into the shared screen
  // state, not just used here, so later readers see the rate this connection started from.
  if (screen->rate == 0) screen->rate = hub.display_state->default_frame_rate();
  // At 60 frames per second and 2073600 pixels this is 124416000 pixels per second, which needs
  // the 64-bit product once sizes or rates grow.
  context.pixel_rate = std::uint64_t{screen->rate} * pixels;
  const auto executor = co_await boost::asio::this_coro::executor;
  ConnectionEnvironment environment = start_environment(hub, executor);
  co_return co_await create_peer_connection(std::move(context), std::move(environment));
}

// The offer, then the candidates in the order they were buffered; a closed channel is logged and the
// rest is still tried.
boost::asio::awaitable<void> feed_connection(runtime::Sender<ClientSignal>& signals,
                                             const std::string& session_id, std::string offer,
                                             std::vector<std::optional<std::string>> pending) {
  // The offer has to lead, because a peer connection cannot apply remote candidates before it has
  // a remote description.
  ClientSignal offered = offer_signal(std::move(offer));
  if (auto sent = co_await signals.send(std::move(offered)); !sent) {
    session_start_log()->error("Failed to send SDP offer to connection for session {}: {}", session_id,
                               "channel closed");
  }
  if (pending.empty()) co_return;
  session_start_log()->info("flushing {} buffered ICE candidates for session {}", pending.size(), session_id);
  for (auto& candidate : pending) {
    // An entry without a value is forwarded too, just as a live candidate would be by the
    // session-message handler.
    ClientSignal buffered = buffered_ice_signal(std::move(candidate));
    if (auto sent = co_await signals.send(std::move(buffered)); !sent) {
      session_start_log()->error("failed to flush buffered ICE candidate: {}", "channel closed");
    }
  }
}

std::expected<void, std::string> acknowledge_start(const SharedNatsConnection& client,
                                                   const std::optional<std::string>& reply_subject,
                                                   const std::string& session_id) {
  // A request without a reply subject counts as acknowledged.
  if (!reply_subject) return {};
  // A failed publish becomes the outcome of the whole start, but the connection keeps running:
  // start_step only logs it.
  auto sent = publish_signaling(client, *reply_subject, encode_session_start_response(session_id));
  if (!sent) return std::unexpected(sent.error().text());
  return {};
}

boost::asio::awaitable<StartOutcome> start_session(std::shared_ptr<SessionHub> hub,
                                                   SharedNatsConnection client,
                                                   runtime::Sender<SessionCommand> commands,
                                                   SignalingMessage message) {
  auto decoded = proto::decode_session_start_request(message.payload);
  if (!decoded) co_return std::unexpected(decoded.error().text());
  session::v1::SessionStartRequest& request = *decoded;
  session_start_log()->info("SessionStartRequest: {}", describe_session_start_request(request));
  // Ends as a success without an acknowledgement, so start_step logs no error for it.
  if (!check_subject_identity(message.subject, request.session_id(), "start")) co_return StartOutcome{};

  SessionHub::StartDetach lookup = co_await detach_for_start(*hub, request.session_id(), request.reconnect());
  // An unknown session is acknowledged in the same form as a started one, but without a lifecycle
  // event. The acknowledgement alone therefore does not prove that a connection exists.
  if (!lookup.known) co_return acknowledge_start(client, message.reply_subject, request.session_id());
  const std::string session_id = request.session_id();
  // The stop is awaited before anything new is built. The reset then drops the rest of the old
  // handle, so it is not kept through the waits that follow.
  if (lookup.replaced) {
    co_await hub->stop_connection_task(std::move(lookup.replaced->task));
    lookup.replaced.reset();
  }

  std::vector<session::v1::IceServer> ice_servers = co_await session_ice_servers(*hub, session_id);
  // The session was known at the detach, but it can be deleted during the waits since then, hence
  // this second check.
  std::optional<StartingSession> session = co_await starting_session(*hub, session_id);
  if (!session) co_return std::unexpected(std::string("session disappeared before connection creation"));

  // Held until the new connection is registered. Otherwise an encoder change could run after the
  // codec was chosen and before the entry has a connection to notify. The early returns below
  // release it through its destructor. An empty result means the wait gave up, and the start fails
  // unacknowledged.
  std::optional<runtime::AsyncRwLock::Guard> idle = co_await hub->wait_encoder_change_idle();
  if (!idle) {
    co_return std::unexpected(
        fmt::format("session {} could not start: an encoder change has not finished", session_id));
  }
  co_await current_display_state(*hub->display_state);

  ConnectionContext context = start_context(*hub, session_id, std::move(ice_servers), *session, commands);
  auto built = co_await build_connection(*hub, std::move(context));
  // An old connection has already been stopped by now, so a failed build leaves the session
  // without one until a later start succeeds.
  if (!built) co_return std::unexpected(built.error().text());

  // Copied before the connection moves into its task, because the offer and the buffered
  // candidates are sent through it afterwards.
  runtime::Sender<ClientSignal> signals = built->connection.client_signal_tx;
  const auto executor = co_await boost::asio::this_coro::executor;
  // Spawned before registration because the handle needs the task's join handle. Only the
  // connection member is moved out here, so encoder_notices can still be taken from `built` below.
  runtime::JoinHandle<void> task = runtime::spawn(executor, run_connection(std::move(built->connection)));
  ConnectionHandle handle =
      start_handle(session->cancel, signals, std::move(task), std::move(built->encoder_notices));
  SessionHub::ConnectionRegistration registration =
      co_await hub->register_connection(session_id, std::move(handle));
  // Released only now that the entry holds the handle, so the next encoder change can find this
  // connection, and before feeding, so a slow channel does not hold up encoder changes.
  idle.reset();
  if (registration.unregistered) {
    // Deleted or expired while the connection was built: it must not outlive its session.
    registration.unregistered->cancel.cancel();
    // The token is cancelled first, so the task has already been told to end when its stop is
    // awaited.
    co_await hub->stop_connection_task(std::move(registration.unregistered->task));
    // No started event and no acknowledgement are sent, and the buffered candidates are not used.
    co_return StartOutcome{};
  }

  // Sent only after a successful registration, so a session that vanished during the build is
  // never reported as started. It precedes the offer, so it does not mean that media is flowing.
  hub->emit_lifecycle_event(session_id, SessionLifecycleKind::kStarted, std::nullopt, session->viewer_name);
  co_await feed_connection(signals, session_id, std::move(*request.mutable_offer()),
                           std::move(*registration.pending_ice));
  // Comes after the attempts to feed the connection, whose failures are logged and do not withhold
  // the acknowledgement.
  co_return acknowledge_start(client, message.reply_subject, session_id);
}

// A failed request is logged and the handler takes the next.
boost::asio::awaitable<void> start_step(std::shared_ptr<SessionHub> hub, SharedNatsConnection client,
                                        runtime::Sender<SessionCommand> commands, SignalingMessage message) {
  StartOutcome outcome =
      co_await start_session(std::move(hub), std::move(client), std::move(commands), std::move(message));
  if (!outcome) session_start_log()->error("session_start_handler error (continuing): {}", outcome.error());
}

}  // namespace

// The running encoder decides first, then the first candidate; where neither does, the default of
// StartVideoChoice stays. Codec and profile are settled separately, so one can come from the
// running encoder and the other from the candidate.
StartVideoChoice start_video_choice(const ActiveEncoder& active, const std::vector<EncoderConf>& candidates) {
  const EncoderConf* first = candidates.empty() ? nullptr : &candidates.front();
  StartVideoChoice choice;
  const Codec running = active.codec();
  if (running != ActiveEncoder::kNoCodec) {
    // A running encoder with an unlisted codec gives H.264 even if the first candidate is AV1. The
    // candidate's codec counts only while none is running: with VP9 first, the choice is VP9.
    choice.codec = is_known_codec(running) ? running : kCodecH264;
  } else if (first != nullptr && is_known_codec(first->codec())) {
    choice.codec = first->codec();
  }
  const std::uint8_t profile = active.profile_marker();
  if (profile != ActiveEncoder::kNoProfile) {
    choice.h264_main_profile = profile == ActiveEncoder::kMainProfile;
  } else {
    // Without a profile marker, any first candidate except the OpenH264 one counts as main
    // profile, whatever its codec; an empty list gives false.
    choice.h264_main_profile = first != nullptr && encoder_name(*first) != kOpenh264Factory;
  }
  return choice;
}

// The two are looked up independently, so a grant naming only "clipboard" gives clipboard access
// without input.
StartCapabilities start_capabilities(const SessionEntry& entry) {
  return StartCapabilities{.input = session_grants_capability(entry, "input"),
                           .clipboard = session_grants_capability(entry, "clipboard")};
}

std::vector<std::uint8_t> encode_session_start_response(std::string_view session_id) {
  session::v1::SessionAck ack;
  ack.set_session_id(std::string(session_id));
  return proto::encode(ack);
}

std::string describe_session_start_request(const session::v1::SessionStartRequest& request) {
  // Doubled braces print as single ones. The offer is masked before it is quoted, because
  // start_session writes this text to the log and an SDP offer carries the ICE password.
  return fmt::format("SessionStartRequest {{ session_id: {}, offer: {}, reconnect: {} }}",
                     quoted_for_log(request.session_id()),
                     quoted_for_log(mask_ice_passwords(request.offer())), request.reconnect());
}

boost::asio::awaitable<SignalingHandlerResult> handle_session_start(
    std::shared_ptr<SessionHub> hub, runtime::CancellationToken cancel,
    runtime::Sender<SessionCommand> commands) {
  const SignalingPublisher publisher = hub->publisher_snapshot();
  SharedNatsConnection client = publisher.client;
  // Each request gets its own copies of the hub pointer, client and command sender, so its
  // coroutine owns what it uses across suspensions.
  auto step = [hub, client, commands](SignalingMessage message) {
    return start_step(hub, client, commands, std::move(message));
  };
  co_return co_await serve_signaling_subject(client, fmt::format("session.*.start.{}", publisher.target),
                                             "session.*.start", std::move(cancel), step);
}

}  // namespace velkor::server
