/*
 * Runs one viewer's connection on a pipeline around webrtcbin. GStreamer's threads reach it only
 * through PeerShared: they post events to a bounded queue that one coroutine hands to the handler,
 * and sort received RTCP into a queue per track. Requests to webrtcbin go out with a promise whose
 * reply is awaited through a oneshot. A track has to be added before the offer is set, because
 * set_remote_description points the tracks it knows at the offered payloads; the answer is then
 * created, and setting it marks the payloads negotiated and hooks up RTCP. Closing ends the queues
 * first and stops the pipeline afterwards.
 */
#include "connection/webrtcbin_peer.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.h"
#include "connection/webrtcbin_data_channel.h"
#include "connection/webrtcbin_message_joiner.h"
#include "connection/webrtcbin_rtcp.h"
#include "connection/webrtcbin_sdp.h"
#include "media_clock/shared_media_clock.h"
#include "platform/glib_ptr.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "server_log.h"

namespace velkor::server::webrtc {

namespace {

using platform::GstObjectPtr;
using DescriptionPtr = platform::GstWebRtcDescriptionPtr<GstWebRTCSessionDescription>;
using PromisePtr = platform::GstMiniObjectPtr<GstPromise>;
using SdpMessagePtr = platform::GstSdpMessagePtr<GstSDPMessage>;

// Events waiting for the connection's executor; a connection reports a few dozen in its life.
constexpr std::size_t kPeerEventQueueCapacity = 1024;
// Received RTCP batches waiting for a track's reader; older reports are worth little once these wait.
constexpr std::size_t kRtcpQueueCapacity = 64;
// rtpsession's shortest regular RTCP interval.
constexpr guint64 kRtcpMinInterval = GST_SECOND;
// Packets the retransmission sender keeps for the viewer's NACKs.
constexpr guint kRtxHistoryPackets = 1024;
// Encoded frames an appsrc holds before it drops the oldest; the writers shed backlog before this.
constexpr guint64 kAppSrcQueuedFrames = 16;
// How long close waits for the pipeline to stop before leaving it to stop on its own.
constexpr auto kCloseBound = std::chrono::seconds(2);

// ---- events posted to the connection's executor ----

struct CandidateEvent {
  IceCandidateInit candidate;
};
struct IceConnectionEvent {
  IceConnectionState state;
};
struct IceGatheringEvent {
  IceGatheringState state;
};
struct PeerStateEvent {
  PeerConnectionState state;
};
struct SignalingEvent {
  SignalingState state;
};
struct DataChannelOpened {
  std::shared_ptr<DataChannel> channel;
};
struct NegotiationNeededEvent {};

using PeerEvent = std::variant<CandidateEvent, IceConnectionEvent, IceGatheringEvent, PeerStateEvent,
                               SignalingEvent, DataChannelOpened, NegotiationNeededEvent>;

// The last branch takes whatever no test above matched, so a new alternative of PeerEvent needs
// its own branch or it is reported as negotiation needed.
boost::asio::awaitable<void> deliver(PeerConnectionEvents& handler, PeerEvent event) {
  if (auto* candidate = std::get_if<CandidateEvent>(&event)) {
    co_await handler.on_ice_candidate(std::move(candidate->candidate));
  } else if (auto* ice = std::get_if<IceConnectionEvent>(&event)) {
    co_await handler.on_ice_connection_state_change(ice->state);
  } else if (auto* gathering = std::get_if<IceGatheringEvent>(&event)) {
    co_await handler.on_ice_gathering_state_change(gathering->state);
  } else if (auto* peer = std::get_if<PeerStateEvent>(&event)) {
    co_await handler.on_peer_connection_state_change(peer->state);
  } else if (auto* signaling = std::get_if<SignalingEvent>(&event)) {
    co_await handler.on_signaling_state_change(signaling->state);
  } else if (auto* channel = std::get_if<DataChannelOpened>(&event)) {
    co_await handler.on_data_channel(std::move(channel->channel));
  } else {
    co_await handler.on_negotiation_needed();
  }
}

// Calls the handler for each event in turn; ends once the peer stops posting.
boost::asio::awaitable<void> pump_events(runtime::Receiver<PeerEvent> events,
                                         std::shared_ptr<PeerConnectionEvents> handler) {
  // The next event is taken only when the handler is done with this one, so the handler sees them
  // in the order they were posted. A slow handler lets the queue fill, and post() then drops
  // events.
  while (auto event = co_await events.recv()) {
    co_await deliver(*handler, std::move(*event));
  }
}

// Finds the state whose to_string text equals the GStreamer nick, so it suits only enums where the
// two spellings agree. A null or unknown nick gives Unspecified.
template <class State, std::size_t N>
State state_by_name(const char* nick, const std::array<State, N>& states) {
  for (State state : states) {
    if (nick && to_string(state) == nick) return state;
  }
  return State::Unspecified;
}

// The nick is only read during the call, so a view of a temporary string is enough, which is what
// on_signaling_state passes.
SignalingState signaling_by_name(std::string_view nick) {
  static const std::map<std::string_view, SignalingState> names{
      {"stable", SignalingState::Stable},
      {"have-local-offer", SignalingState::HaveLocalOffer},
      {"have-remote-offer", SignalingState::HaveRemoteOffer},
      {"have-local-pranswer", SignalingState::HaveLocalPranswer},
      {"have-remote-pranswer", SignalingState::HaveRemotePranswer},
      {"closed", SignalingState::Closed}};
  const auto found = names.find(nick);
  return found == names.end() ? SignalingState::Unspecified : found->second;
}

// The nick of an enum property's current value ("connected", "complete", ...).
std::string enum_nick(GObject* object, const char* property) {
  // The names come from the property's own enum class, so any enum property works without its type
  // being named here. A missing or non-enum property gives an empty string, which the state
  // lookups turn into Unspecified.
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
  if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return {};
  gint value = 0;
  g_object_get(object, property, &value, nullptr);
  const GEnumValue* named = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, value);
  return named ? named->value_nick : "";
}

// ---- state shared with GStreamer's threads ----

struct TrackRoute {
  // Stays 0, with `rtcp` empty, until build_track sets both under PeerShared::mu.
  std::uint32_t ssrc = 0;
  std::optional<runtime::Sender<RtcpBatch>> rtcp;
};

// What the signal and probe callbacks share with the peer. `mu` guards the event sender, both
// routes and `mids`. `on_transport_feedback` is read without it, which works because it is set
// before any callback is connected and is not changed later.
struct PeerShared {
  std::mutex mu;
  std::optional<runtime::Sender<PeerEvent>> events;
  TrackRoute video;
  TrackRoute audio;
  std::map<std::uint32_t, std::string> mids;
  // Counts dropped batches of both tracks together.
  std::atomic<std::uint64_t> rtcp_dropped{0};
  std::function<void(std::vector<TwccPacketResult>)> on_transport_feedback;
  DataChannelRegistry channels;

  // Takes `mu` itself, so a caller must not hold it: the mutex is not recursive. A full queue
  // costs the event instead of holding up the GStreamer thread, and after end() events are ignored
  // without a word.
  void post(PeerEvent event) {
    std::lock_guard lock(mu);
    if (!events) return;
    if (!events->try_send(std::move(event)))
      connection_log()->warn("peer connection event queue full, dropping an event");
  }

  // Unlike post(), this expects the caller to hold `mu`, as on_receiving_rtcp does. Batches for a
  // track that was not added, or after end(), are discarded.
  void push_rtcp(TrackRoute& route, RtcpBatch batch) {
    if (batch.empty() || !route.rtcp) return;
    if (!route.rtcp->try_send(std::move(batch))) {
      // fetch_add returns the count before the addition, so only the first drop of the connection
      // is logged; later ones are just counted.
      if (rtcp_dropped.fetch_add(1) == 0)
        connection_log()->debug("rtcp queue of a track is full, dropping reports");
    }
  }

  // Ends everything the connection's tasks wait on.
  void end() {
    // Dropping the senders is what wakes the readers: pump_events and read_rtcp then come to their
    // end. Callbacks that arrive later find the optionals empty and return, and a second call
    // changes nothing.
    std::lock_guard lock(mu);
    events.reset();
    video.rtcp.reset();
    audio.rtcp.reset();
  }
};

using SharedHandle = std::shared_ptr<PeerShared>;

// The reference is good for as long as the closure or probe that owns the handle, which covers the
// callback's run.
PeerShared& shared_of(gpointer data) {
  return **static_cast<SharedHandle*>(data);
}

void release_shared_handle(gpointer data, GClosure*) {
  delete static_cast<SharedHandle*>(data);
}

// Pad probes take a destroy function without the closure argument that signals pass, hence this
// second form.
void release_shared_handle_notify(gpointer data) {
  delete static_cast<SharedHandle*>(data);
}

template <class Callback>
void connect_shared(gpointer instance, const char* signal, Callback callback, const SharedHandle& shared) {
  // Each closure owns a handle, so an emission that outlives the peer still finds its state.
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new SharedHandle(shared),
                        release_shared_handle, GConnectFlags{});
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto& shared = shared_of(data);
  IceCandidateInit init;
  init.candidate = candidate ? candidate : "";
  init.sdp_mline_index = static_cast<std::uint16_t>(mline);
  {
    // The lock ends with this block because post() below takes the same mutex.
    std::lock_guard lock(shared.mu);
    if (auto mid = shared.mids.find(mline); mid != shared.mids.end()) init.sdp_mid = mid->second;
  }
  shared.post(CandidateEvent{std::move(init)});
}

// A state missing from one of these lists would be reported as Unspecified, since state_by_name
// looks no further.
constexpr std::array kIceConnectionStates{IceConnectionState::New,          IceConnectionState::Checking,
                                          IceConnectionState::Connected,    IceConnectionState::Completed,
                                          IceConnectionState::Disconnected, IceConnectionState::Failed,
                                          IceConnectionState::Closed};
constexpr std::array kIceGatheringStates{IceGatheringState::New, IceGatheringState::Gathering,
                                         IceGatheringState::Complete};
constexpr std::array kPeerStates{PeerConnectionState::New,       PeerConnectionState::Connecting,
                                 PeerConnectionState::Connected, PeerConnectionState::Disconnected,
                                 PeerConnectionState::Failed,    PeerConnectionState::Closed};

// The notification carries no value, so the property is read when it arrives. Two quick changes
// can therefore be reported as the later state twice. The three handlers below work the same way.
void on_ice_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  const std::string nick = enum_nick(webrtc, "ice-connection-state");
  shared_of(data).post(IceConnectionEvent{state_by_name(nick.c_str(), kIceConnectionStates)});
}

void on_ice_gathering_state(GObject* webrtc, GParamSpec*, gpointer data) {
  const std::string nick = enum_nick(webrtc, "ice-gathering-state");
  shared_of(data).post(IceGatheringEvent{state_by_name(nick.c_str(), kIceGatheringStates)});
}

void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  const std::string nick = enum_nick(webrtc, "connection-state");
  shared_of(data).post(PeerStateEvent{state_by_name(nick.c_str(), kPeerStates)});
}

void on_signaling_state(GObject* webrtc, GParamSpec*, gpointer data) {
  shared_of(data).post(SignalingEvent{signaling_by_name(enum_nick(webrtc, "signaling-state"))});
}

void on_negotiation_needed(GstElement*, gpointer data) {
  shared_of(data).post(NegotiationNeededEvent{});
}

// The channel is wrapped on the emitting thread, before the event is posted, so its messages can
// queue up while the event still waits for the executor. Registering it lets closing the peer end
// its event stream.
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto& shared = shared_of(data);
  shared.post(DataChannelOpened{wrap_data_channel(channel, shared.channels)});
}

// One RTCP packet can hold reports on both tracks, so it is split by SSRC. The lock covers the
// routing and both pushes, because build_track changes a route's SSRC and sender while this runs
// on a GStreamer thread.
void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto& shared = shared_of(data);
  std::lock_guard lock(shared.mu);
  RoutedRtcp routed = route_rtcp(buffer, shared.video.ssrc, shared.audio.ssrc);
  shared.push_rtcp(shared.video, std::move(routed.video));
  shared.push_rtcp(shared.audio, std::move(routed.audio));
}

// webrtcbin builds elements inside itself as they are needed, and this signal reaches them at any
// depth. They are matched by factory, since instance names vary.
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const std::string_view name = GST_OBJECT_NAME(factory);
  if (name == "rtprtxsend") g_object_set(element, "max-size-packets", kRtxHistoryPackets, nullptr);
  // Added before the association starts, so it reads every packet the viewer sends.
  if (name == "sctpdec") join_sctp_messages(element);
}

GstPadProbeReturn drop_force_key_unit(GstPad*, GstPadProbeInfo* info, gpointer) {
  // Keyframes come only from the connection's own requests to the encoder.
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // Only force-key-unit events stop here; other upstream events travel on.
  return event && gst_video_event_is_force_key_unit(event) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Picks the transport-wide feedback out of the upstream events that rtpsession sends past the
// video payloader, and lets the event continue. The callback runs on the thread that sent the
// event, so a slow one holds up that thread.
GstPadProbeReturn catch_twcc_packets(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(event);
  if (!s || !gst_structure_has_name(s, "RTPTWCCPackets")) return GST_PAD_PROBE_OK;
  auto& shared = shared_of(data);
  if (shared.on_transport_feedback) shared.on_transport_feedback(twcc_packet_results(s));
  return GST_PAD_PROBE_OK;
}

// ---- promises ----

struct PromiseOutcome {
  // Both fields stay empty when webrtcbin accepted a description: that is a success with nothing
  // to return.
  std::optional<std::string> error;
  std::optional<std::string> sdp;  // the "offer"/"answer" of a create reply
};

// Owned by its promise and deleted with it, which also drops the sender.
struct PromiseWait {
  runtime::OneshotSender<PromiseOutcome> reply;
};

// Turns a settled promise into a PromiseOutcome. It runs when the promise has changed state, so
// the wait below returns at once instead of blocking.
void on_promise_replied(GstPromise* promise, gpointer data) {
  auto* wait = static_cast<PromiseWait*>(data);
  PromiseOutcome outcome;
  // An interrupted or expired promise has no reply to read. One that was answered with an empty
  // reply falls through both branches and counts as success.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    outcome.error = "webrtcbin did not answer";
  } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
    if (gst_structure_has_field(reply, "error")) {
      GError* error = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
      // gst_structure_get hands out a copy, so the error has to be freed here.
      const platform::GErrorPtr owned_error(error);
      outcome.error = error && error->message ? error->message : "webrtcbin refused";
    }
    DescriptionPtr description;
    // A create reply carries the description under the name of its kind. An error in the reply
    // takes precedence, and no description is read then.
    for (const char* field : {"answer", "offer"}) {
      if (!outcome.error && gst_structure_has_field(reply, field)) {
        GstWebRTCSessionDescription* got = nullptr;
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &got, nullptr);
        description.reset(got);
      }
    }
    if (description) {
      // Passed on as text, so the awaiting coroutine holds nothing that belongs to the promise.
      const platform::GCharPtr text(gst_sdp_message_as_text(description->sdp));
      outcome.sdp = text.get();
    }
  }
  (void)wait->reply.send(std::move(outcome));
}

// A promise whose reply arrives on the returned receiver; dropped unanswered, the receiver sees that.
std::pair<PromisePtr, runtime::OneshotReceiver<PromiseOutcome>> make_promise() {
  auto [tx, rx] = runtime::make_oneshot<PromiseOutcome>();
  PromisePtr promise(
      gst_promise_new_with_change_func(on_promise_replied, new PromiseWait{std::move(tx)},
                                       [](gpointer data) { delete static_cast<PromiseWait*>(data); }));
  return {std::move(promise), std::move(rx)};
}

boost::asio::awaitable<std::expected<PromiseOutcome, ConnectionError>> promise_outcome(
    runtime::OneshotReceiver<PromiseOutcome> rx) {
  // Two failures are told apart: no outcome at all means the promise was freed without a reply,
  // while an error inside the outcome means webrtcbin answered with a refusal or was interrupted.
  auto outcome = co_await rx.recv();
  if (!outcome) co_return connection_failure(std::string("webrtcbin dropped the request"));
  if (outcome->error) co_return connection_failure(*outcome->error);
  co_return std::move(*outcome);
}

// Emits set-local/remote-description with `message` (taken over); the reply comes on the receiver.
runtime::OneshotReceiver<PromiseOutcome> apply_description(GstElement* webrtc, const char* signal,
                                                           GstWebRTCSDPType type, SdpMessagePtr message) {
  // Deliberately no coroutine: its references to the promise and the description end on return, so
  // while the caller waits only webrtcbin keeps the promise alive, and a promise it lets go of
  // ends the wait.
  auto [promise, reply] = make_promise();
  // The new description takes over the message, hence the release().
  const DescriptionPtr description(gst_webrtc_session_description_new(type, message.release()));
  g_signal_emit_by_name(webrtc, signal, description.get(), promise.get());
  return std::move(reply);
}

std::expected<SdpMessagePtr, ConnectionError> sdp_message(const std::string& text) {
  GstSDPMessage* parsed = nullptr;
  const GstSDPResult result = gst_sdp_message_new_from_text(text.c_str(), &parsed);
  // Owned before the result is looked at, so a message that was made but failed to parse is freed
  // too.
  SdpMessagePtr message(parsed);
  if (result != GST_SDP_OK || !message) return connection_failure(std::string("description is not SDP"));
  return message;
}

// Gives nothing until webrtcbin has such a description. The text is written anew from the parsed
// form, so it need not match byte for byte what was set.
std::optional<SessionDescription> description_property(GstElement* webrtc, const char* property) {
  GstWebRTCSessionDescription* got = nullptr;
  g_object_get(webrtc, property, &got, nullptr);
  const DescriptionPtr description(got);
  if (!description) return std::nullopt;
  SessionDescription out;
  switch (description->type) {
    case GST_WEBRTC_SDP_TYPE_OFFER:
      out.type = SdpType::Offer;
      break;
    case GST_WEBRTC_SDP_TYPE_PRANSWER:
      out.type = SdpType::Pranswer;
      break;
    case GST_WEBRTC_SDP_TYPE_ANSWER:
      out.type = SdpType::Answer;
      break;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK:
      out.type = SdpType::Rollback;
      break;
  }
  const platform::GCharPtr text(gst_sdp_message_as_text(description->sdp));
  out.sdp = text.get();
  return out;
}

// Maps m-line index to mid. An m-line without a mid is left out, so the keys can have gaps: three
// m-lines with none on the second give keys 0 and 2.
std::map<std::uint32_t, std::string> mids_of(const GstSDPMessage* message) {
  std::map<std::uint32_t, std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    if (const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, i), "mid")) {
      mids.emplace(i, mid);
    }
  }
  return mids;
}

GstElement* make(const char* factory, const char* name) {
  return gst_element_factory_make(factory, name);
}

// The element's floating reference made an owned one; nothing for nothing.
GstElement* sunk(GstElement* element) {
  return element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr;
}

// ---- tracks ----

struct TrackElements {
  MediaKind kind = MediaKind::Video;
  std::string track_id;
  std::string stream_id;
  CodecCapability codec;
  std::uint32_t ssrc = 0;
  // The peer, the track and the sender share this struct, so these elements stay valid for a
  // writer that outlives the peer.
  GstObjectPtr<GstElement> appsrc;
  GstObjectPtr<GstElement> payloader;
  GstObjectPtr<GstWebRTCRTPTransceiver> transceiver;
  // Empty until an answer has been set; written and read under the peer's tracks mutex, unlike the
  // fields above, which are fixed once the track is built.
  std::optional<std::uint8_t> negotiated_payload;
};

// The writing end of one track. Samples go straight into the appsrc on the caller's thread, and
// reports come back through the queue that on_receiving_rtcp fills.
class WebrtcbinTrack final : public LocalTrack {
 public:
  WebrtcbinTrack(std::shared_ptr<TrackElements> elements, runtime::Receiver<RtcpBatch> rtcp,
                 std::shared_ptr<std::atomic<bool>> closed)
      : elements_(std::move(elements)), rtcp_(std::move(rtcp)), closed_(std::move(closed)) {}

  std::expected<void, ConnectionError> write_sample(const MediaSample& sample, std::uint32_t ssrc,
                                                    std::uint8_t payload_type) override {
    // The flag is shared with the peer, so a track that outlives it refuses samples. If close()
    // runs just after this check, the push below still has a live element, as `elements_` holds a
    // reference.
    if (closed_->load()) return connection_failure(std::string("peer connection is closed"));
    if (ssrc != elements_->ssrc) return connection_failure(fmt::format("track does not send ssrc {}", ssrc));
    if (!sample.data) return connection_failure(std::string("sample has no data"));
    guint current = 0;
    g_object_get(elements_->payloader.get(), "pt", &current, nullptr);
    // Written only on a change. prepare_tracks has already set the offered type, so a writer that
    // uses the negotiated one leaves the property alone.
    if (current != payload_type)
      g_object_set(elements_->payloader.get(), "pt", static_cast<guint>(payload_type), nullptr);
    // The buffer wraps the shared bytes and keeps them alive until GStreamer lets go of it.
    auto* keep = new std::shared_ptr<const std::vector<std::uint8_t>>(sample.data);
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(sample.data->data()), sample.data->size(), 0,
        sample.data->size(), keep,
        [](gpointer data) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(data); });
    // The appsrc is configured not to stamp buffers, so the frame's timing rests on this value
    // alone.
    GST_BUFFER_PTS(buffer) = sample.pts_ns;
    // A duration of zero or less is left unset, which GStreamer reads as unknown.
    if (sample.duration.count() > 0)
      GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(sample.duration.count());
    // The push takes over the buffer even when it fails, so there is nothing to release on a
    // refusal. OK means queued, not sent: a full appsrc drops its oldest frame and still returns
    // OK.
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(elements_->appsrc.get()), buffer);
    if (flow != GST_FLOW_OK)
      return connection_failure(fmt::format("appsrc refused the sample: {}", gst_flow_get_name(flow)));
    return {};
  }

  // Yields nothing once PeerShared::end() has dropped the sending side, which is how a reader
  // learns that the connection is over.
  boost::asio::awaitable<std::optional<RtcpBatch>> read_rtcp() override { co_return co_await rtcp_.recv(); }

 private:
  std::shared_ptr<TrackElements> elements_;
  runtime::Receiver<RtcpBatch> rtcp_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

class WebrtcbinSender final : public RtpSender {
 public:
  WebrtcbinSender(std::shared_ptr<TrackElements> elements, std::shared_ptr<std::mutex> mu)
      : elements_(std::move(elements)), mu_(std::move(mu)) {}

  boost::asio::awaitable<std::expected<std::vector<NegotiatedCodec>, ConnectionError>> send_codecs()
      override {
    std::vector<NegotiatedCodec> codecs;
    // No suspension happens while the lock is held, so the coroutine cannot block another thread
    // for longer than the copy. Before negotiation the list is empty, which is not an error.
    std::lock_guard lock(*mu_);
    if (elements_->negotiated_payload) {
      codecs.push_back(NegotiatedCodec{*elements_->negotiated_payload, elements_->codec.mime_type,
                                       elements_->codec.clock_rate});
    }
    co_return codecs;
  }

 private:
  std::shared_ptr<TrackElements> elements_;
  std::shared_ptr<std::mutex> mu_;
};

struct PayloaderChoice {
  const char* factory;
  // What the appsrc declares about its input, so the samples written must have this form: for
  // H.264 a byte stream with one whole access unit per buffer.
  const char* raw_caps;
};

std::expected<PayloaderChoice, ConnectionError> payloader_for(const CodecCapability& codec) {
  // Compared in lower case, so "video/H264" and "video/h264" find the same payloader. The ASCII
  // conversion does not depend on the locale.
  std::string mime = codec.mime_type;
  for (auto& c : mime) c = static_cast<char>(g_ascii_tolower(c));
  if (mime == "video/h264")
    return PayloaderChoice{"rtph264pay", "video/x-h264, stream-format=byte-stream, alignment=au"};
  if (mime == "video/vp9") return PayloaderChoice{"rtpvp9pay", "video/x-vp9"};
  if (mime == "audio/opus") return PayloaderChoice{"rtpopuspay", "audio/x-opus, channel-mapping-family=0"};
  // Only some GStreamer builds carry an AV1 payloader (1.22 has none); the encoder catalogue offers
  // AV1 only where this one is registered.
  if (mime == "video/av1") {
    if (GstObjectPtr<GstElementFactory> factory{gst_element_factory_find("rtpav1pay")}) {
      return PayloaderChoice{"rtpav1pay", "video/x-av1, stream-format=obu-stream, alignment=tu"};
    }
  }
  return connection_failure(fmt::format("no RTP payloader for {}", codec.mime_type));
}

std::string encoding_name(const CodecCapability& codec) {
  // "video/h264" has its slash at 5, so the name starts at 6 and becomes "H264". Without a slash,
  // npos + 1 wraps to 0 and the whole string is used.
  std::string name = codec.mime_type.substr(codec.mime_type.find('/') + 1);
  for (auto& c : name) c = static_cast<char>(g_ascii_toupper(c));
  return name;
}

// Adds the transport-wide sequence-number extension under the negotiated id; rtpsession fills it in.
void add_twcc_extension(GstElement* payloader, std::uint8_t id) {
  // prepare_tracks runs for each offer, so an extension from an earlier one is removed first;
  // otherwise the payloader would carry it twice.
  g_signal_emit_by_name(payloader, "clear-extensions");
  const GstObjectPtr<GstRTPHeaderExtension> extension(
      gst_rtp_header_extension_create_from_uri(std::string(kTwccExtensionUri).c_str()));
  if (!extension) {
    connection_log()->warn(
        "no transport-wide sequence-number extension available; congestion feedback is off");
    return;
  }
  // The id is set before the payloader gets the extension, since it is what marks the extension in
  // each packet's header.
  gst_rtp_header_extension_set_id(extension.get(), id);
  g_signal_emit_by_name(payloader, "add-extension", extension.get());
}

// ---- the peer connection ----

class WebrtcbinPeer final : public PeerConnection {
 public:
  // `webrtc` is borrowed from the pipeline, and `blocking` is kept by reference, so the pool has
  // to outlive the peer.
  WebrtcbinPeer(GstObjectPtr<GstElement> pipeline, GstElement* webrtc, PeerConnectionSetup setup,
                SharedHandle shared, boost::asio::any_io_executor executor, runtime::BlockingPool& blocking,
                std::shared_ptr<runtime::Clock> clock)
      : pipeline_(std::move(pipeline)),
        webrtc_(webrtc),
        setup_(std::move(setup)),
        shared_(std::move(shared)),
        executor_(std::move(executor)),
        blocking_(blocking),
        clock_(std::move(clock)) {}

  ~WebrtcbinPeer() override {
    // After close() the pipeline has been moved into its stop job and nothing is left to do.
    // Without a close() the pipeline is stopped right here, on the destroying thread, for as long
    // as that takes.
    if (closed_->exchange(true)) return;
    shared_->end();
    shared_->channels.end_all();
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    release_tracks();
    pipeline_.reset();
  }

  boost::asio::awaitable<std::expected<void, ConnectionError>> set_remote_description(
      SessionDescription description) override {
    if (closed_->load()) co_return connection_failure(std::string("peer connection is closed"));
    if (description.type != SdpType::Offer) {
      co_return connection_failure(std::string("the host answers offers only"));
    }
    // Payloads are chosen and the tracks prepared before webrtcbin sees the offer, so its
    // transceivers already have their codec preferences when it matches them to the m-lines.
    auto choice = choose_offered_payloads(description.sdp, setup_.video);
    if (!choice) co_return connection_failure(choice.error());
    if (auto prepared = prepare_tracks(*choice); !prepared) co_return std::unexpected(prepared.error());
    auto message = sdp_message(description.sdp);
    if (!message) co_return std::unexpected(message.error());
    auto outcome = co_await promise_outcome(
        apply_description(webrtc_, "set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, std::move(*message)));
    if (!outcome) co_return std::unexpected(outcome.error());
    {
      // Stored only after webrtcbin took the offer, so answer_tracks and mark_negotiated do not
      // work from a choice that was refused.
      std::lock_guard lock(*tracks_mu_);
      choice_ = std::move(*choice);
    }
    co_return std::expected<void, ConnectionError>{};
  }

  boost::asio::awaitable<std::expected<SessionDescription, ConnectionError>> create_answer() override {
    if (closed_->load()) co_return connection_failure(std::string("peer connection is closed"));
    auto [promise, reply] = make_promise();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise.get());
    // Given up before the wait: if webrtcbin lets go of the promise unanswered, this would be the
    // last reference, and keeping it would leave the coroutine waiting for good.
    promise.reset();
    auto outcome = co_await promise_outcome(std::move(reply));
    if (!outcome) co_return std::unexpected(outcome.error());
    if (!outcome->sdp) co_return connection_failure(std::string("webrtcbin gave no answer"));
    // webrtcbin's text is completed with what the tracks and the chosen payloads add. The caller
    // gets that completed text, and this is what it has to pass to set_local_description.
    auto completed = complete_answer(*outcome->sdp, answer_tracks());
    if (!completed) co_return connection_failure(completed.error());
    co_return SessionDescription{SdpType::Answer, std::move(*completed)};
  }

  boost::asio::awaitable<std::expected<void, ConnectionError>> set_local_description(
      SessionDescription description) override {
    if (closed_->load()) co_return connection_failure(std::string("peer connection is closed"));
    if (description.type != SdpType::Answer)
      co_return connection_failure(std::string("the host sets answers only"));
    auto message = sdp_message(description.sdp);
    if (!message) co_return std::unexpected(message.error());
    {
      // Known before gathering starts, so every local candidate names its m-line's mid.
      std::lock_guard lock(shared_->mu);
      shared_->mids = mids_of(message->get());
    }
    auto outcome = co_await promise_outcome(
        apply_description(webrtc_, "set-local-description", GST_WEBRTC_SDP_TYPE_ANSWER, std::move(*message)));
    if (!outcome) co_return std::unexpected(outcome.error());
    // Only now do the senders report a codec; a refused answer leaves send_codecs as it was.
    mark_negotiated();
    // Done after the answer is applied, when the RTP session can be expected to exist.
    watch_rtp_session();
    co_return std::expected<void, ConnectionError>{};
  }

  std::optional<SessionDescription> local_description() override {
    return description_property(webrtc_, "local-description");
  }

  std::optional<SessionDescription> remote_description() override {
    return description_property(webrtc_, "remote-description");
  }

  boost::asio::awaitable<std::expected<void, ConnectionError>> add_ice_candidate(
      IceCandidateInit candidate) override {
    if (closed_->load()) co_return connection_failure(std::string("peer connection is closed"));
    // An empty candidate only says the viewer's list ended; webrtcbin needs no word of that.
    if (candidate.candidate.empty()) co_return std::expected<void, ConnectionError>{};
    // The index wins, then the mid is looked up, then 0 is taken. A candidate with no index and
    // the mid of the second m-line goes to 1; one with neither goes to 0.
    const guint mline = candidate.sdp_mline_index.value_or(mline_of_mid(candidate.sdp_mid).value_or(0));
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.candidate.c_str());
    // The signal returns nothing, so success means that the candidate was handed over, not that
    // webrtcbin could use it.
    co_return std::expected<void, ConnectionError>{};
  }

  boost::asio::awaitable<std::expected<void, ConnectionError>> close() override {
    // The exchange lets exactly one caller do the closing. Later calls and the destructor return
    // at once, and the tracks, which share the flag, start refusing samples.
    if (closed_->exchange(true)) co_return std::expected<void, ConnectionError>{};
    // Ended before the pipeline is stopped, so tasks waiting for events or reports wake up even if
    // stopping takes long.
    shared_->end();
    shared_->channels.end_all();
    auto [stopped_tx, stopped_rx] = runtime::make_oneshot<bool>();
    // The job owns what it stops, so a pipeline slow to stop outlives this peer safely.
    auto stop = [pipeline = std::move(pipeline_), shared = shared_, tracks = tracks_,
                 stopped = std::move(stopped_tx)]() mutable {
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
      pipeline.reset();
      (void)stopped.send(true);
    };
    // Going to NULL waits for the streaming threads, so it runs on the blocking pool and not on
    // the executor.
    runtime::spawn_detached(executor_, blocking_.run(std::move(stop)));
    bool in_time = false;
    runtime::Select select;
    // Whichever comes first ends the wait. The deadline gives up only the waiting: the job keeps
    // running, and close() reports success either way.
    select.on(runtime::branch::recv(stopped_rx), [&](auto) { in_time = true; })
        .on(runtime::branch::deadline(*clock_, clock_->deadline_after(kCloseBound)), [] {});
    co_await select.run();
    if (!in_time)
      connection_log()->warn("viewer pipeline did not stop within {}s; leaving it to stop on its own",
                             kCloseBound.count());
    co_return std::expected<void, ConnectionError>{};
  }

  boost::asio::awaitable<std::expected<AddedTrack, ConnectionError>> add_track(std::string track_id,
                                                                               std::string stream_id,
                                                                               MediaKind kind,
                                                                               CodecCapability codec,
                                                                               std::uint32_t ssrc) override {
    if (closed_->load()) co_return connection_failure(std::string("peer connection is closed"));
    co_return build_track(std::move(track_id), std::move(stream_id), kind, std::move(codec), ssrc);
  }

  boost::asio::awaitable<std::expected<std::shared_ptr<DataChannel>, ConnectionError>> create_data_channel(
      std::string label, DataChannelOptions options) override {
    if (closed_->load()) co_return connection_failure(std::string("peer connection is closed"));
    const platform::GstStructurePtr settings(
        gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, options.ordered ? TRUE : FALSE, "protocol",
                          G_TYPE_STRING, options.protocol.c_str(), nullptr));
    // Each limit is passed only when asked for; left out, webrtcbin applies none.
    if (options.max_packet_life_time) {
      gst_structure_set(settings.get(), "max-packet-lifetime", G_TYPE_INT,
                        gint{*options.max_packet_life_time}, nullptr);
    }
    if (options.max_retransmits) {
      gst_structure_set(settings.get(), "max-retransmits", G_TYPE_INT, gint{*options.max_retransmits},
                        nullptr);
    }
    // With an id agreed beforehand both sides create the channel themselves, and no opening
    // message is exchanged.
    if (options.negotiated_id) {
      gst_structure_set(settings.get(), "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT,
                        gint{*options.negotiated_id}, nullptr);
    }
    GstWebRTCDataChannel* made = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), settings.get(), &made);
    // The signal returns a reference that is ours. The wrapper takes its own, so this one can go
    // at the end of the function.
    const GstObjectPtr<GstWebRTCDataChannel> channel(made);
    if (!channel) co_return connection_failure(fmt::format("webrtcbin refused data channel {}", label));
    co_return wrap_data_channel(channel.get(), shared_->channels);
  }

 private:
  std::expected<AddedTrack, ConnectionError> build_track(std::string track_id, std::string stream_id,
                                                         MediaKind kind, CodecCapability codec,
                                                         std::uint32_t ssrc) {
    // Checked before any element is made, so an unsupported codec leaves the pipeline untouched.
    auto payloader = payloader_for(codec);
    if (!payloader) return std::unexpected(payloader.error());
    auto elements = std::make_shared<TrackElements>();
    elements->kind = kind;
    elements->track_id = std::move(track_id);
    elements->stream_id = std::move(stream_id);
    elements->ssrc = ssrc;
    elements->codec = std::move(codec);
    // Sunk at once: the track holds these references, the bin takes its own.
    elements->appsrc.reset(sunk(make("appsrc", nullptr)));
    elements->payloader.reset(sunk(make(payloader->factory, nullptr)));
    if (!elements->appsrc || !elements->payloader)
      return connection_failure(fmt::format("unable to make the elements of track {}", elements->track_id));
    GstElement* appsrc = elements->appsrc.get();
    GstElement* pay = elements->payloader.get();
    const platform::GstCapsPtr raw(gst_caps_from_string(payloader->raw_caps));
    // The limits of 0 switch off counting by bytes and by time, so frames alone bound the queue:
    // with 16 waiting, the next one pushes out the oldest instead of blocking write_sample.
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", raw.get(),
                 "max-buffers", kAppSrcQueuedFrames, "max-bytes", guint64{0}, "max-time", guint64{0},
                 nullptr);
    gst_app_src_set_leaky_type(GST_APP_SRC(appsrc), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    // The fixed SSRC is what write_sample checks and what RTCP is routed by. With an offset of 0
    // the RTP timestamp follows the sample's time directly: at a 90 kHz clock, one second is
    // 90000.
    g_object_set(pay, "pt", static_cast<guint>(elements->codec.payload_type), "ssrc",
                 static_cast<guint>(ssrc), "timestamp-offset", guint{0}, nullptr);
    if (std::string_view(payloader->factory) == "rtph264pay") {
      gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
      // -1 repeats the parameter sets with every IDR frame, so a viewer can start decoding at any
      // of them.
      g_object_set(pay, "config-interval", -1, nullptr);
    }
    gst_bin_add_many(GST_BIN(pipeline_.get()), appsrc, pay, nullptr);
    if (!gst_element_link(appsrc, pay))
      return connection_failure(fmt::format("unable to link track {}", elements->track_id));

    // The pad's caps tell webrtcbin the transceiver's kind, so the offer's m-line finds it.
    const platform::GstCapsPtr rtp(gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, kind == MediaKind::Video ? "video" : "audio",
        "encoding-name", G_TYPE_STRING, encoding_name(elements->codec).c_str(), "payload", G_TYPE_INT,
        gint{elements->codec.payload_type}, "clock-rate", G_TYPE_INT,
        static_cast<gint>(elements->codec.clock_rate), nullptr));
    GstPadTemplate* templ = gst_element_get_pad_template(webrtc_, "sink_%u");
    GstObjectPtr<GstPad> sink(gst_element_request_pad(webrtc_, templ, nullptr, rtp.get()));
    if (!sink) return connection_failure(fmt::format("webrtcbin refused track {}", elements->track_id));
    // The viewer groups tracks by this stream id, so audio and video given the same one are played
    // together.
    g_object_set(sink.get(), "msid", elements->stream_id.c_str(), nullptr);
    const GstObjectPtr<GstPad> src(gst_element_get_static_pad(pay, "src"));
    const GstPadLinkReturn linked = gst_pad_link(src.get(), sink.get());
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
    // Reading the property gave us a reference of our own, so the transceiver outlives the pad
    // reference dropped next.
    elements->transceiver.reset(transceiver);
    sink.reset();
    if (linked != GST_PAD_LINK_OK || !elements->transceiver)
      return connection_failure(fmt::format("unable to link track {} to webrtcbin", elements->track_id));
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    // Only video is retransmitted on NACKs and watched for transport feedback. Turning on NACKs
    // makes webrtcbin add the retransmission sender whose history on_deep_element_added sets.
    if (kind == MediaKind::Video) {
      g_object_set(transceiver, "do-nack", TRUE, nullptr);
      gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, catch_twcc_packets,
                        new SharedHandle(shared_), release_shared_handle_notify);
    }
    const GstObjectPtr<GstPad> appsrc_pad(gst_element_get_static_pad(appsrc, "src"));
    gst_pad_add_probe(appsrc_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, drop_force_key_unit, nullptr,
                      nullptr);
    // Elements added to a running pipeline do not start by themselves. The payloader goes first,
    // so it is ready before the appsrc can push to it.
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(appsrc);

    auto [rtcp_tx, rtcp_rx] = runtime::make_channel<RtcpBatch>(kRtcpQueueCapacity);
    {
      // There is one route per kind, so a second video track would take over the first one's,
      // whose read_rtcp would then end. The lock is needed because RTCP may already be arriving.
      std::lock_guard lock(shared_->mu);
      TrackRoute& route = kind == MediaKind::Video ? shared_->video : shared_->audio;
      route.ssrc = ssrc;
      route.rtcp.emplace(std::move(rtcp_tx));
    }
    {
      // Listed last, after each step that can fail, so offers and answers deal only with complete
      // tracks.
      std::lock_guard lock(*tracks_mu_);
      tracks_.push_back(elements);
    }
    AddedTrack added;
    added.track = std::make_shared<WebrtcbinTrack>(elements, std::move(rtcp_rx), closed_);
    added.sender = std::make_shared<WebrtcbinSender>(elements, tracks_mu_);
    added.ssrc = ssrc;
    return added;
  }

  // Points each sending transceiver and payloader at the offered payload before webrtcbin answers.
  std::expected<void, ConnectionError> prepare_tracks(const OfferChoice& choice) {
    std::lock_guard lock(*tracks_mu_);
    for (const auto& track : tracks_) {
      const OfferedPayload& offered = track->kind == MediaKind::Video ? choice.video : choice.audio;
      const platform::GstCapsPtr preferences(codec_preferences(offered, track->codec));
      // The answer names the payloader's SSRC (and pairs its retransmissions with it) only when the
      // preferences carry it; without it the viewer sees the media SSRC as unsignalled and renders
      // nothing it decodes.
      gst_structure_set(gst_caps_get_structure(preferences.get(), 0), "ssrc", G_TYPE_UINT,
                        static_cast<guint>(track->ssrc), nullptr);
      g_object_set(track->transceiver.get(), "codec-preferences", preferences.get(), nullptr);
      // The answer names the viewer's number, so packets have to carry it: a track built with 96
      // switches to 102 when the offer uses 102 for its codec.
      g_object_set(track->payloader.get(), "pt", static_cast<guint>(offered.payload_type), nullptr);
      // An offer without the extension gives no id, and nothing is added for it.
      if (offered.twcc_extension_id) add_twcc_extension(track->payloader.get(), *offered.twcc_extension_id);
    }
    return {};
  }

  std::vector<AnswerTrack> answer_tracks() {
    std::vector<AnswerTrack> tracks;
    std::lock_guard lock(*tracks_mu_);
    // With no accepted offer there are no payloads to name, so the list is empty even if tracks
    // exist.
    if (!choice_) return tracks;
    for (const auto& track : tracks_) {
      const OfferedPayload& offered = track->kind == MediaKind::Video ? choice_->video : choice_->audio;
      // Taken from the same choice that prepare_tracks applied, so the answer agrees with what the
      // payloader sends.
      tracks.push_back(AnswerTrack{track->kind, offered.payload_type, offered.twcc_extension_id,
                                   track->codec.feedback, track->stream_id, track->track_id});
    }
    return tracks;
  }

  // Makes the chosen payload types visible to send_codecs; without an accepted offer it changes
  // nothing.
  void mark_negotiated() {
    std::lock_guard lock(*tracks_mu_);
    if (!choice_) return;
    for (const auto& track : tracks_) {
      track->negotiated_payload =
          (track->kind == MediaKind::Video ? choice_->video : choice_->audio).payload_type;
    }
  }

  std::optional<guint> mline_of_mid(const std::optional<std::string>& mid) {
    if (!mid) return std::nullopt;
    auto remote = remote_description();
    if (!remote) return std::nullopt;
    auto message = sdp_message(remote->sdp);
    if (!message) return std::nullopt;
    std::optional<guint> found;
    for (const auto& [index, value] : mids_of(message->get())) {
      if (value == *mid) found = index;
    }
    return found;
  }

  // The viewer's RTCP arrives at rtpbin's session of the bundle; its reports reach the tracks from there.
  void watch_rtp_session() {
    // Runs after each answer but connects once; a second connection would deliver each report
    // twice.
    if (rtcp_watched_) return;
    GstObjectPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin"));
    if (!rtpbin) return;
    GObject* got = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &got);
    rtpbin.reset();
    const platform::GObjectPtr<GObject> session(got);
    if (!session) {
      connection_log()->warn(
          "webrtcbin has no rtp session yet; the viewer's reports will not reach the tracks");
      // The flag stays false here, so the next answer tries again.
      return;
    }
    g_object_set(session.get(), "rtcp-min-interval", kRtcpMinInterval, nullptr);
    connect_shared(session.get(), "on-receiving-rtcp", on_receiving_rtcp, shared_);
    rtcp_watched_ = true;
  }

  void release_tracks() {
    std::lock_guard lock(*tracks_mu_);
    // Drops only the peer's references; a track or sender still in use keeps its elements.
    tracks_.clear();
  }

  // Null after close(), which moves it into the stop job.
  GstObjectPtr<GstElement> pipeline_;
  GstElement* webrtc_;  // owned by the pipeline
  PeerConnectionSetup setup_;
  SharedHandle shared_;
  boost::asio::any_io_executor executor_;
  runtime::BlockingPool& blocking_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  // Guards `tracks_`, `choice_` and each track's negotiated payload. It is shared because senders
  // lock it and can outlive the peer.
  std::shared_ptr<std::mutex> tracks_mu_ = std::make_shared<std::mutex>();
  std::vector<std::shared_ptr<TrackElements>> tracks_;
  // The payloads of the last offer that webrtcbin accepted; empty before the first.
  std::optional<OfferChoice> choice_;
  bool rtcp_watched_ = false;
};

// Sets up STUN, TURN, ports and local addresses. It has to run before the pipeline plays and
// gathering starts, and the first setting that is refused fails the whole peer.
std::expected<void, ConnectionError> configure_ice(GstElement* webrtc, const PeerConnectionSetup& setup) {
  if (setup.stun_server) g_object_set(webrtc, "stun-server", setup.stun_server->c_str(), nullptr);
  for (const auto& turn : setup.turn_servers) {
    // Starts as FALSE, so a signal that sets nothing counts as a refusal. The position in the
    // error counts from 0.
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
    // The URL carries credentials: the log names only its position.
    if (!added)
      return connection_failure(
          fmt::format("webrtcbin refused TURN server {}", &turn - setup.turn_servers.data()));
  }
  GstObject* got_ice = nullptr;
  g_object_get(webrtc, "ice-agent", &got_ice, nullptr);
  GstObjectPtr<GstObject> ice(got_ice);
  if (!ice) return connection_failure(std::string("webrtcbin has no ICE agent"));
  // Port 0 leaves the agent's own range alone. Any other value becomes both ends of the range, so
  // 5000 allows 5000 and nothing else.
  if (setup.port != 0) {
    // The maximum first: the minimum may not pass it.
    g_object_set(ice.get(), "max-rtp-port", guint{setup.port}, nullptr);
    g_object_set(ice.get(), "min-rtp-port", guint{setup.port}, nullptr);
  }
  // Leaves UDP as the only transport for the host's own candidates.
  g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
  NiceAgent* got_agent = nullptr;
  g_object_get(ice.get(), "agent", &got_agent, nullptr);
  ice.reset();
  const platform::GObjectPtr<NiceAgent> agent(got_agent);
  if (!agent) return connection_failure(std::string("webrtcbin's ICE agent has no libnice agent"));
  // The addresses go to libnice directly, underneath webrtcbin's ICE object. With an empty list
  // libnice picks the local interfaces itself.
  for (const auto& address : setup.local_addresses) {
    NiceAddress nice;
    nice_address_init(&nice);
    if (!nice_address_set_from_string(&nice, address.c_str()) ||
        !nice_agent_add_local_address(agent.get(), &nice)) {
      return connection_failure(fmt::format("cannot gather on local address {}", address));
    }
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<PeerConnection>, ConnectionError> create_webrtcbin_peer(
    const PeerConnectionSetup& setup, std::shared_ptr<PeerConnectionEvents> events,
    boost::asio::any_io_executor executor, runtime::BlockingPool& blocking,
    std::shared_ptr<runtime::Clock> clock) {
  // A video codec with no payloader here fails at once, before a pipeline is built that could not
  // send it.
  if (auto payloader = payloader_for(setup.video); !payloader) return std::unexpected(payloader.error());
  GstObjectPtr<GstElement> owned_pipeline(sunk(gst_pipeline_new(nullptr)));
  GstElement* pipeline = owned_pipeline.get();
  GstElement* webrtc = make("webrtcbin", nullptr);
  if (!webrtc) return connection_failure(std::string("webrtcbin is not available"));
  // The bin takes over the floating reference, so `webrtc` lives as long as the pipeline and the
  // early returns below free both.
  gst_bin_add(GST_BIN(pipeline), webrtc);
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  if (auto ice = configure_ice(webrtc, setup); !ice) return std::unexpected(ice.error());

  auto shared = std::make_shared<PeerShared>();
  // Set before the signals are connected, because callbacks read it without a lock.
  shared->on_transport_feedback = setup.on_transport_feedback;
  auto [events_tx, events_rx] = runtime::make_channel<PeerEvent>(kPeerEventQueueCapacity);
  shared->events.emplace(std::move(events_tx));
  // Connected before the pipeline plays, so no early event is missed; events wait in the queue
  // until pump_events starts below.
  connect_shared(webrtc, "on-ice-candidate", on_ice_candidate, shared);
  connect_shared(webrtc, "notify::ice-connection-state", on_ice_connection_state, shared);
  connect_shared(webrtc, "notify::ice-gathering-state", on_ice_gathering_state, shared);
  connect_shared(webrtc, "notify::connection-state", on_connection_state, shared);
  connect_shared(webrtc, "notify::signaling-state", on_signaling_state, shared);
  connect_shared(webrtc, "on-negotiation-needed", on_negotiation_needed, shared);
  connect_shared(webrtc, "on-data-channel", on_data_channel, shared);
  // Also before playing, so elements that webrtcbin adds while starting are seen.
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_deep_element_added), nullptr);

  // Comes before the state change, since a pipeline settles on its clock when it goes to PLAYING.
  use_shared_media_clock(pipeline);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    shared->end();
    // An element has to be back in NULL before its last reference goes, even when it failed to
    // start.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return connection_failure(std::string("viewer pipeline refused to play"));
  }
  // The pump owns the receiver and the handler but not the peer, so it does not keep the peer
  // alive; it ends when PeerShared::end() drops the sender.
  runtime::spawn_detached(executor, pump_events(std::move(events_rx), std::move(events)));
  return std::make_shared<WebrtcbinPeer>(std::move(owned_pipeline), webrtc, setup, std::move(shared),
                                         std::move(executor), blocking, std::move(clock));
}

}  // namespace velkor::server::webrtc
