/*
 * Plays the receiving side of a WebRTC session with a webrtcbin pipeline and records what arrives.
 * The constructor wires the callbacks and adds the receivers and the input channel; then offer(),
 * accept_answer() and the exchange of candidates bring up the connection. Each incoming media pad
 * gets a decodebin, whose output ends in a fakesink behind a counting probe. GStreamer's callbacks
 * write into the shared State under its mutex, and the accessors return copies taken under the
 * same mutex. A further hook adds loss reports to outgoing RTCP.
 */
#include "testing/webrtc_viewer.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>

namespace velkor::testing {

namespace {

constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* kVideoFeedback =
    "rtcp-fb-nack=(boolean)true, rtcp-fb-nack-pli=(boolean)true, rtcp-fb-ccm-fir=(boolean)true, "
    "rtcp-fb-transport-cc=(boolean)true, rtcp-fb-goog-remb=(boolean)true";

// Video and audio share one bundled transport, so their payload numbers must differ, while
// extension id 3 must mean the same URI in both.
std::string video_caps(const std::string& codec) {
  const std::string base = "application/x-rtp, media=video, clock-rate=90000, ";
  const std::string common = std::string(", ") + kVideoFeedback + ", extmap-3=(string)" + kTwccUri;
  // Only the exact name "VP9" selects VP9; any other string, even an empty one, gets the H.264
  // caps.
  if (codec == "VP9") return base + "encoding-name=VP9, payload=98, profile-id=(string)0" + common;
  return base +
         "encoding-name=H264, payload=102, packetization-mode=(string)1, profile-level-id=(string)42e01f, "
         "level-asymmetry-allowed=(string)1" +
         common;
}

std::string audio_caps() {
  return std::string(
             "application/x-rtp, media=audio, clock-rate=48000, encoding-name=OPUS, payload=111, "
             "encoding-params=(string)2, minptime=(string)10, useinbandfec=(string)1, "
             "rtcp-fb-transport-cc=(boolean)true, extmap-3=(string)") +
         kTwccUri;
}

// Blocks until the promise is answered. The returned structure still belongs to the promise, so
// the caller must finish with it before dropping the promise. A null reply without an error counts
// as success.
std::expected<const GstStructure*, std::string> wait_reply(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
    return std::unexpected(std::string("no reply"));
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    // This yields a copy of the error, which is why it is freed here once its text has been taken.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error ? error->message : "error";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return reply;
}

}  // namespace

// Shared between the caller's thread and GStreamer's threads. The mutex guards whatever the
// callbacks change; the pipeline, webrtc and inputs pointers are set in the constructor and are
// also read without it.
struct WebrtcViewer::State {
  mutable std::mutex mu;
  GstElement* pipeline = nullptr;
  // Borrowed: the pipeline owns this element, so it is not released separately.
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* inputs = nullptr;
  GstPad* video_sink = nullptr;  // the pad that takes webrtcbin's video, for keyframe requests
  std::vector<ViewerCandidate> candidates;
  std::size_t video_frames = 0;
  std::optional<std::pair<int, int>> video_size;
  std::size_t kept_luma_rows = 0;
  // Stays empty while kept_luma_rows is 0.
  std::optional<DecodedLuma> last_luma;
  std::size_t audio_buffers = 0;
  std::vector<std::string> channel_labels;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> messages;
  // One reference per channel the host opened, held until the viewer is destroyed.
  std::vector<GstWebRTCDataChannel*> host_channels;
  bool inputs_open = false;
  std::string max_message_size;
  // What the last report block this viewer added told about each sender, by SSRC.
  struct Reported {
    // Running totals, not amounts per interval; the next report subtracts them from the new
    // totals.
    std::uint64_t received = 0;
    std::int64_t lost = 0;
  };
  std::map<std::uint32_t, Reported> reported;
  gint64 last_report_us = 0;
};

namespace {

using State = WebrtcViewer::State;

void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::lock_guard lock(state->mu);
  state->candidates.push_back(ViewerCandidate{mline, candidate ? candidate : ""});
}

// The top `rows` rows of plane 0 of a decoded picture.
std::optional<DecodedLuma> top_luma(GstCaps* caps, GstBuffer* buffer, std::size_t rows) {
  GstVideoInfo info;
  if (buffer == nullptr || !gst_video_info_from_caps(&info, caps)) return std::nullopt;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return std::nullopt;
  DecodedLuma luma;
  luma.width = static_cast<std::size_t>(GST_VIDEO_FRAME_WIDTH(&frame));
  luma.stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
  // Asking for more rows than the picture has gives all of its rows.
  luma.row_count = std::min(rows, static_cast<std::size_t>(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, 0)));
  const auto* plane = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  // Rows are copied with their padding, so a reader must step by stride and not by width. With a
  // width of 1278, a stride of 1280 and 16 rows, 20480 bytes are kept and row 2, counted from 0,
  // starts at byte 2560.
  luma.rows.assign(plane, plane + luma.stride * luma.row_count);
  gst_video_frame_unmap(&frame);
  return luma;
}

// Runs on a streaming thread for every decoded buffer and lets each one pass. One probe serves
// both media kinds and tells them apart by the pad's current caps.
GstPadProbeReturn count_decoded(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* state = static_cast<State*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  std::lock_guard lock(state->mu);
  if (gst_structure_has_name(s, "video/x-raw")) {
    if (state->kept_luma_rows > 0) {
      // If the picture cannot be mapped, the previous rows stay in place and the frame is still
      // counted.
      if (auto luma = top_luma(caps, GST_PAD_PROBE_INFO_BUFFER(info), state->kept_luma_rows)) {
        state->last_luma = std::move(*luma);
      }
    }
    ++state->video_frames;
    int width = 0;
    int height = 0;
    if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height)) {
      state->video_size = std::pair{width, height};
    }
  } else if (gst_structure_has_name(s, "audio/x-raw")) {
    ++state->audio_buffers;
  }
  gst_caps_unref(caps);
  return GST_PAD_PROBE_OK;
}

void on_decoded_pad(GstElement* decodebin, GstPad* pad, gpointer data) {
  auto* state = static_cast<State*>(data);
  // The pad may not have negotiated yet, so this asks what it can produce instead of reading its
  // current caps.
  GstCaps* caps = gst_pad_query_caps(pad, nullptr);
  const bool video = caps && gst_caps_get_size(caps) > 0 &&
                     gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw");
  if (caps) gst_caps_unref(caps);
  if (video) {
    std::lock_guard lock(state->mu);
    // Keeps the first video decoder's input pad with a reference of its own; request_keyframe()
    // sends its event from there and the destructor releases it.
    if (!state->video_sink) state->video_sink = gst_element_get_static_pad(decodebin, "sink");
  }
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(decodebin));
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // Without sync, buffers are consumed as soon as they are decoded, not at their clock time.
  // Without async, a sink added to the running pipeline does not make it wait for a first buffer.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  // An element added to a running bin does not take over the bin's state by itself; left in NULL
  // it would accept no data.
  gst_element_sync_state_with_parent(sink);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_decoded, data, nullptr);
  gst_object_unref(pipeline);
}

void on_incoming_pad(GstElement* webrtc, GstPad* pad, gpointer data) {
  // webrtcbin can announce sink pads too, and only source pads carry received media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
  GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
  // Connected before the decodebin starts, so that none of its pads can appear unnoticed.
  g_signal_connect(decodebin, "pad-added", G_CALLBACK(on_decoded_pad), data);
  gst_bin_add(GST_BIN(pipeline), decodebin);
  gst_element_sync_state_with_parent(decodebin);
  GstPad* sink = gst_element_get_static_pad(decodebin, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

// Files a message under its channel's label, in order of arrival. Channels with the same label
// share one list, and an empty message is kept as an empty entry, so it still counts.
void store_message(State* state, GstWebRTCDataChannel* channel, const std::uint8_t* data, std::size_t size) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  std::lock_guard lock(state->mu);
  state->messages[label ? label : ""].emplace_back(data, data + size);
  g_free(label);
}

void on_host_message_data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const auto* begin = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  store_message(static_cast<State*>(data), channel, begin, begin ? size : 0);
}

// Text is stored as its bytes without the terminating zero, in the same list as binary messages,
// so the two kinds cannot be told apart afterwards.
void on_host_message_string(GstWebRTCDataChannel* channel, gchar* text, gpointer data) {
  const std::string_view view(text ? text : "");
  store_message(static_cast<State*>(data), channel, reinterpret_cast<const std::uint8_t*>(view.data()),
                view.size());
}

void on_host_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto* state = static_cast<State*>(data);
  // The handlers go on before anything else is done with the channel, so that early messages are
  // not missed.
  g_signal_connect(channel, "on-message-data", G_CALLBACK(on_host_message_data), data);
  g_signal_connect(channel, "on-message-string", G_CALLBACK(on_host_message_string), data);
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  std::lock_guard lock(state->mu);
  state->channel_labels.emplace_back(label ? label : "");
  state->host_channels.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
  g_free(label);
}

// The flag is set once and not cleared again: it tells that the channel has opened, not that it is
// open still.
void on_inputs_open(GstWebRTCDataChannel*, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::lock_guard lock(state->mu);
  state->inputs_open = true;
}

// webrtcbin gives a bundled stream's jitter buffer the retransmission setting of the last
// transceiver on its session, here audio's (no NACK), so video losses would never be asked for
// again. Run after webrtcbin's own handler, this asks for every stream's, as a browser does for video.
void on_new_jitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint, gpointer) {
  g_object_set(jitterbuffer, "do-retransmission", TRUE, nullptr);
}

// A browser tells a sender of its reception about once a second, feedback or not. rtpsession gives its
// early feedback packets (retransmission requests, transport-wide feedback) no report blocks and puts
// its regular report off after each of them, so while feedback flows (while packets are lost above
// all) the host would hear of no loss at all. This adds a receiver report with a block for each
// sender to the first feedback packet of each second.
constexpr gint64 kReceptionReportIntervalUs = 1'000'000;

// Gives the totals for a remote source that sends. The viewer's own sources, and remote ones that
// are not senders, give nothing, as they need no report block.
std::optional<std::pair<std::uint32_t, State::Reported>> sender_reception(GObject* source) {
  GstStructure* stats = nullptr;
  g_object_get(source, "stats", &stats, nullptr);
  if (!stats) return std::nullopt;
  gboolean internal = TRUE;
  gboolean sender = FALSE;
  guint ssrc = 0;
  guint64 received = 0;
  gint lost = 0;
  // The read succeeds only if all five fields are present with these types; a partial result is
  // dropped below.
  const bool read = gst_structure_get(stats, "internal", G_TYPE_BOOLEAN, &internal, "is-sender",
                                      G_TYPE_BOOLEAN, &sender, "ssrc", G_TYPE_UINT, &ssrc, "packets-received",
                                      G_TYPE_UINT64, &received, "packets-lost", G_TYPE_INT, &lost, nullptr);
  gst_structure_free(stats);
  if (!read || internal || !sender) return std::nullopt;
  return std::pair{ssrc, State::Reported{received, lost}};
}

// The session's sources, each with a reference of its own.
std::vector<GObject*> session_sources(GObject* session) {
  std::vector<GObject*> sources;
  // rtpsession hands its sources over as a GValueArray, a type GLib has deprecated.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* array = nullptr;
  g_object_get(session, "sources", &array, nullptr);
  if (!array) return sources;
  for (guint i = 0; i < array->n_values; ++i) {
    // The extra reference keeps the source alive once the array, which holds its own, is freed.
    if (GObject* source = G_OBJECT(g_value_get_object(&array->values[i])))
      sources.push_back(G_OBJECT(g_object_ref(source)));
  }
  g_value_array_free(array);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return sources;
}

// Runs just before rtpsession sends an RTCP packet and may extend it in place. Returning FALSE
// leaves rtpsession free to suppress the packet, as it would be without this handler.
gboolean on_sending_rtcp(GObject* session, GstBuffer* buffer, gboolean early, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::lock_guard lock(state->mu);
  const gint64 now = g_get_monotonic_time();
  // After a report at 5.0 s, a feedback packet at 5.4 s passes unchanged and one at 6.1 s gets the
  // next report. Regular, non-early packets are left alone.
  if (!early || now - state->last_report_us < kReceptionReportIntervalUs) return FALSE;
  guint own_ssrc = 0;
  g_object_get(session, "internal-ssrc", &own_ssrc, nullptr);
  const std::vector<GObject*> sources = session_sources(session);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  GstRTCPPacket packet;
  if (gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp)) {
    // If the packet has no room for a report, last_report_us stays as it was and the next early
    // packet tries again.
    if (gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet)) {
      gst_rtcp_packet_rr_set_ssrc(&packet, own_ssrc);
      for (GObject* source : sources) {
        auto reception = sender_reception(source);
        if (!reception) continue;
        auto& [ssrc, seen] = *reception;
        // A sender seen for the first time starts from zero totals, so its first block covers
        // everything since the stream began.
        State::Reported& before = state->reported[ssrc];
        // Packets expected since the last block: those received and those lost meanwhile.
        const std::int64_t lost = seen.lost - before.lost;
        const std::int64_t expected = static_cast<std::int64_t>(seen.received - before.received) + lost;
        // The loss fraction is in 1/256 units. If received goes from 900 to 990 and lost from 5 to
        // 15, then 10 of 100 expected packets are missing and 10 * 256 / 100 gives 25. Total loss
        // would give 256, which does not fit the byte, hence the cap at 255. A loss count that
        // fell, as duplicates can cause, reports 0.
        const auto fraction = static_cast<guint8>(
            expected > 0 && lost > 0 ? std::min<std::int64_t>(lost * 256 / expected, 255) : 0);
        // The four zeros are the highest sequence number, the jitter and the two sender-report
        // times, so only the loss figures in this block carry information. When the packet is
        // full, the remaining senders keep their old totals and their next block spans the longer
        // period.
        if (!gst_rtcp_packet_add_rb(&packet, ssrc, fraction, static_cast<gint32>(seen.lost), 0, 0, 0, 0))
          break;
        // Updated only after the block was added, so losses that were not reported are carried
        // over to the next one.
        before = seen;
      }
      state->last_report_us = now;
    }
    // Unmapping also sets the buffer's size to take in the added packet.
    gst_rtcp_buffer_unmap(&rtcp);
  }
  for (GObject* source : sources) g_object_unref(source);
  return FALSE;
}

// rtpbin creates its sessions on demand, so the RTCP hook is attached as each one appears. Other
// elements are passed over by factory name.
void on_rtpbin_element(GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "rtpsession") return;
  GObject* session = nullptr;
  g_object_get(element, "internal-session", &session, nullptr);
  if (!session) return;
  g_signal_connect(session, "on-sending-rtcp", G_CALLBACK(on_sending_rtcp), data);
  g_object_unref(session);
}

// Adds the given addresses as the ones ICE gathers on, which must happen before gathering starts.
// With an empty list nothing is added, and libnice finds the local addresses itself.
void add_local_addresses(GstElement* webrtc, const std::vector<std::string>& addresses) {
  GstObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) throw std::runtime_error("webrtcbin has no ICE agent");
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  gst_object_unref(ice);
  for (const auto& address : addresses) {
    NiceAddress nice;
    nice_address_init(&nice);
    if (!nice_address_set_from_string(&nice, address.c_str())) throw std::runtime_error("bad viewer address");
    nice_agent_add_local_address(agent, &nice);
  }
  g_object_unref(agent);
}

// The caller receives a reference to the transceiver and must release it.
GstWebRTCRTPTransceiver* add_receiver(GstElement* webrtc, const std::string& caps_text) {
  GstCaps* caps = gst_caps_from_string(caps_text.c_str());
  if (!caps) throw std::runtime_error("bad viewer caps: " + caps_text);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                        &transceiver);
  gst_caps_unref(caps);
  if (!transceiver) throw std::runtime_error("webrtcbin refused a receiving transceiver");
  return transceiver;
}

}  // namespace

WebrtcViewer::WebrtcViewer(WebrtcViewerOptions options) : state_(std::make_shared<State>()) {
  state_->kept_luma_rows = options.kept_luma_rows;
  // A new pipeline has a floating reference; sinking it gives the viewer a real one, which the
  // destructor releases.
  state_->pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("viewer")));
  state_->webrtc = gst_element_factory_make("webrtcbin", "viewer_webrtc");
  if (!state_->webrtc) throw std::runtime_error("webrtcbin is not available");
  gst_bin_add(GST_BIN(state_->pipeline), state_->webrtc);
  gst_util_set_object_arg(G_OBJECT(state_->webrtc), "bundle-policy", "max-bundle");
  state_->max_message_size = std::to_string(options.max_message_size);
  g_object_set(state_->webrtc, "latency", static_cast<guint>(options.latency_ms), nullptr);
  add_local_addresses(state_->webrtc, options.local_addresses);
  // The callbacks get a bare pointer to the State, so it must outlive all pipeline activity; the
  // destructor sees to that by stopping the pipeline first.
  g_signal_connect(state_->webrtc, "on-ice-candidate", G_CALLBACK(on_candidate), state_.get());
  g_signal_connect(state_->webrtc, "pad-added", G_CALLBACK(on_incoming_pad), state_.get());
  g_signal_connect(state_->webrtc, "on-data-channel", G_CALLBACK(on_host_channel), state_.get());
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(state_->webrtc), "rtpbin");
  if (!rtpbin) throw std::runtime_error("webrtcbin has no rtpbin");
  g_signal_connect_after(rtpbin, "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), nullptr);
  g_signal_connect(rtpbin, "element-added", G_CALLBACK(on_rtpbin_element), state_.get());
  gst_object_unref(rtpbin);
  // webrtcbin counts as closed while in NULL and would refuse the data channel below, so it has to
  // reach READY first.
  gst_element_set_state(state_->pipeline, GST_STATE_READY);

  // The order of creation sets the order of the media sections in the offer: video is 0 and audio
  // is 1, the numbers that candidates refer to.
  GstWebRTCRTPTransceiver* video = add_receiver(state_->webrtc, video_caps(options.video_codec));
  g_object_set(video, "do-nack", TRUE, nullptr);
  gst_object_unref(video);
  gst_object_unref(add_receiver(state_->webrtc, audio_caps()));

  GstStructure* settings = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
  // Created before any offer is made, so that the offer contains the application section in which
  // offer() announces the message size.
  g_signal_emit_by_name(state_->webrtc, "create-data-channel", options.input_label.c_str(), settings,
                        &state_->inputs);
  gst_structure_free(settings);
  if (!state_->inputs) throw std::runtime_error("webrtcbin refused the input channel " + options.input_label);
  g_signal_connect(state_->inputs, "on-open", G_CALLBACK(on_inputs_open), state_.get());
  gst_element_set_state(state_->pipeline, GST_STATE_PLAYING);
}

WebrtcViewer::~WebrtcViewer() {
  // This waits for the streaming threads to finish, after which they no longer touch the State. It
  // must come before the lock: a callback waiting for the mutex could not finish, and the state
  // change would wait for it forever.
  gst_element_set_state(state_->pipeline, GST_STATE_NULL);
  std::lock_guard lock(state_->mu);
  for (auto* channel : state_->host_channels) gst_object_unref(channel);
  if (state_->inputs) gst_object_unref(state_->inputs);
  if (state_->video_sink) gst_object_unref(state_->video_sink);
  gst_object_unref(state_->pipeline);
}

// Creates the offer, installs it as the local description and returns its text. It blocks for both
// replies, and candidates begin to arrive through on_candidate once the description is set.
std::expected<std::string, std::string> WebrtcViewer::offer() {
  GstPromise* created = gst_promise_new();
  g_signal_emit_by_name(state_->webrtc, "create-offer", nullptr, created);
  auto reply = wait_reply(created);
  if (!reply) {
    gst_promise_unref(created);
    return std::unexpected(reply.error());
  }
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  // The offer was copied out of the reply, so the promise is no longer needed.
  gst_promise_unref(created);
  if (!offer) return std::unexpected(std::string("webrtcbin made no offer"));
  // Announced as a browser does; webrtcbin announces none, which holds its own sends to 64 KiB.
  for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
    // Edited in place before it is used, so that the local description and the returned text both
    // carry the attribute.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, i));
    if (std::string_view(gst_sdp_media_get_media(media)) == "application") {
      gst_sdp_media_add_attribute(media, "max-message-size", state_->max_message_size.c_str());
    }
  }
  GstPromise* set = gst_promise_new();
  g_signal_emit_by_name(state_->webrtc, "set-local-description", offer, set);
  auto done = wait_reply(set);
  gst_promise_unref(set);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  std::string sdp(text);
  g_free(text);
  gst_webrtc_session_description_free(offer);
  // Checked only after everything has been freed, so that a refused description takes the same
  // cleanup path.
  if (!done) return std::unexpected(done.error());
  return sdp;
}

// Completes the negotiation that offer() began, so it must follow that call. It returns once
// webrtcbin has accepted or refused the answer.
std::expected<void, std::string> WebrtcViewer::accept_answer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
    return std::unexpected(std::string("answer is not SDP"));
  }
  // The description takes ownership of the parsed message, so freeing the answer frees both.
  GstWebRTCSessionDescription* answer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  GstPromise* set = gst_promise_new();
  g_signal_emit_by_name(state_->webrtc, "set-remote-description", answer, set);
  auto done = wait_reply(set);
  gst_promise_unref(set);
  gst_webrtc_session_description_free(answer);
  if (!done) return std::unexpected(done.error());
  return {};
}

void WebrtcViewer::add_remote_candidate(std::uint32_t mline, const std::string& candidate) {
  g_signal_emit_by_name(state_->webrtc, "add-ice-candidate", mline, candidate.c_str());
}

std::vector<ViewerCandidate> WebrtcViewer::take_local_candidates() {
  std::lock_guard lock(state_->mu);
  // Hands over each candidate once: the list is emptied in the same locked step, so a later call
  // returns only those gathered since.
  return std::exchange(state_->candidates, {});
}

std::expected<void, std::string> WebrtcViewer::send_input(std::span<const std::uint8_t> bytes) {
  if (!inputs_open()) return std::unexpected(std::string("the input channel is not open"));
  // The bytes are copied, so the caller's span need not outlive the call.
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* error = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(state_->inputs, data, &error);
  g_bytes_unref(data);
  if (sent) return {};
  std::string text = error ? error->message : "send failed";
  if (error) g_error_free(error);
  return std::unexpected(text);
}

bool WebrtcViewer::inputs_open() const {
  std::lock_guard lock(state_->mu);
  return state_->inputs_open;
}

// Does nothing until a video stream has reached the decoder.
void WebrtcViewer::request_keyframe() {
  GstPad* pad = nullptr;
  {
    std::lock_guard lock(state_->mu);
    // The pad gets its own reference and the lock is dropped before the event is sent. The event
    // runs through pipeline elements on this thread, and a callback that needs the same
    // non-recursive mutex would otherwise deadlock.
    if (state_->video_sink) pad = GST_PAD(gst_object_ref(state_->video_sink));
  }
  if (!pad) return;
  // Upstream into webrtcbin, whose rtpsession turns a key-unit request without all headers into a PLI.
  gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
  gst_object_unref(pad);
}

std::size_t WebrtcViewer::decoded_video_frames() const {
  std::lock_guard lock(state_->mu);
  return state_->video_frames;
}

std::optional<DecodedLuma> WebrtcViewer::last_luma() const {
  std::lock_guard lock(state_->mu);
  return state_->last_luma;
}

// Empty until the first decoded frame; afterwards the size of the latest one, so a change of
// resolution shows here.
std::optional<std::pair<int, int>> WebrtcViewer::video_size() const {
  std::lock_guard lock(state_->mu);
  return state_->video_size;
}

std::size_t WebrtcViewer::decoded_audio_buffers() const {
  std::lock_guard lock(state_->mu);
  return state_->audio_buffers;
}

std::vector<std::string> WebrtcViewer::host_channels() const {
  std::lock_guard lock(state_->mu);
  return state_->channel_labels;
}

// A label without messages gives an empty list, whether or not such a channel exists.
std::vector<std::vector<std::uint8_t>> WebrtcViewer::host_messages(const std::string& label) const {
  std::lock_guard lock(state_->mu);
  auto found = state_->messages.find(label);
  return found == state_->messages.end() ? std::vector<std::vector<std::uint8_t>>{} : found->second;
}

// Returns the enum's short name, such as "new" or "connected". The class is only peeked at,
// without a reference, which works because webrtcbin's own property of that type keeps it loaded.
std::string WebrtcViewer::ice_connection_state() const {
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(state_->webrtc, "ice-connection-state", &state, nullptr);
  const GEnumValue* value =
      g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE)), state);
  return value ? value->value_nick : "";
}

// Sums the counters of every jitter buffer in the pipeline, nested bins included, so audio and
// video are counted together. Before any stream has arrived there is nothing to add to the initial
// totals.
ViewerRtpStats WebrtcViewer::rtp_stats() const {
  ViewerRtpStats total;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(state_->pipeline));
  GValue item = G_VALUE_INIT;
  for (GstIteratorResult step; (step = gst_iterator_next(elements, &item)) != GST_ITERATOR_DONE;) {
    if (step == GST_ITERATOR_ERROR) break;
    if (step == GST_ITERATOR_RESYNC) {
      // Elements came or went meanwhile: count again from the start.
      total = {};
      // Elements already counted are visited again after a resync; without the reset above they
      // would be counted twice.
      gst_iterator_resync(elements);
      continue;
    }
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "rtpjitterbuffer") {
      GstStructure* stats = nullptr;
      g_object_get(element, "stats", &stats, nullptr);
      // A missing field or missing statistics add nothing, so the other counters remain usable.
      const auto add = [stats](const char* field, std::uint64_t& sum) {
        guint64 value = 0;
        if (stats && gst_structure_get_uint64(stats, field, &value)) sum += value;
      };
      add("num-pushed", total.pushed);
      add("num-lost", total.lost);
      add("rtx-count", total.rtx_requests);
      add("rtx-success-count", total.rtx_repaired);
      if (stats) gst_structure_free(stats);
    }
    // Drops the reference to this element and readies the value for the next step.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return total;
}

}  // namespace velkor::testing
