// A host peer connection on webrtcbin against the C++ test viewer, signaling relayed in-process over
// loopback: the checked answer, decoded frames, data channels both ways, the viewer's RTCP and
// transport-wide feedback, and close.

#include "connection/webrtcbin_peer.h"

#include "connection/webrtcbin_data_channel.h"
#include "connection/webrtcbin_sdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/sdp_test_support.h"
#include "runtime/runtime.h"
#include "support/capture_test_support.h"
#include "support/recorded_peer_events.h"
#include "testing/eventually.h"
#include "testing/webrtc_viewer.h"

namespace velkor::server::webrtc {
namespace {

using PeerTestUnits = std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>;

// The frames of a one-second 320x240 clip encoded by `encoder`; the first is a keyframe.
PeerTestUnits peer_test_encode(const std::string& encoder) {
  // Runs a whole GStreamer pipeline to its end and keeps each encoded buffer as one unit. With
  // sync=false the appsink hands buffers out as fast as they are encoded, not at playback speed.
  // If the pipeline cannot be built the result is empty, which start_feeding() checks for.
  PeerTestUnits out;
  GError* error = nullptr;
  const std::string description =
      "videotestsrc num-buffers=30 ! video/x-raw,width=320,height=240,framerate=30/1 ! " + encoder +
      " ! appsink name=units sync=false";
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    ADD_FAILURE() << "cannot build the encoder: " << (error ? error->message : "");
    if (error) g_error_free(error);
    return out;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "units");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Blocks until the next sample and returns null at end of stream, which ends the loop after the
  // 30 source frames have been drained.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // The mapped memory is valid only until the unmap below, so the bytes are copied out.
      out.push_back(std::make_shared<const std::vector<std::uint8_t>>(map.data, map.data + map.size));
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  // An element must be in the NULL state before its last reference goes. The sink has its own
  // reference from gst_bin_get_by_name(), so it is released separately from the pipeline.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

const PeerTestUnits& peer_test_h264_units() {
  // Encoded once per process, on first use. The static also outlives each feeder thread, which
  // holds the vector by reference. alignment=au makes each buffer one whole frame, and byte-stream
  // puts start codes in front of its NAL units.
  static const PeerTestUnits units = peer_test_encode(
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
      "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline");
  return units;
}

const PeerTestUnits& peer_test_vp9_units() {
  // Same lifetime and frame count as the H.264 clip; the keyframe distance equals the clip length,
  // so each replay starts again at a keyframe.
  static const PeerTestUnits units = peer_test_encode("vp9enc deadline=1 keyframe-max-dist=30");
  return units;
}

// A UDP port nobody holds on loopback right now.
std::uint16_t peer_test_free_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Zero-initialised, so sin_port is 0 and bind() lets the kernel pick a free port; getsockname()
  // then reads the choice back in network byte order. The socket is closed so that the peer can
  // bind the number itself.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool peer_test_has(const std::vector<std::string>& lines, const std::string& line) {
  // Matches whole lines, so looking for the "nack" feedback line is not satisfied by the "nack
  // pli" one.
  return std::ranges::find(lines, line) != lines.end();
}

CodecCapability peer_test_video() {
  // The payload type must agree with the fixture's video_payload_, which stamps the written
  // samples. Each feedback pair becomes one a=rtcp-fb line in the answer: {"ccm", "fir"} is looked
  // for as "ccm fir", and an empty second part leaves just the first word.
  return CodecCapability{
      .mime_type = "video/H264",
      .clock_rate = 90000,
      .payload_type = 102,
      .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e033",
      .feedback = {{"transport-cc", ""}, {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}};
}

CodecCapability peer_test_vp9() {
  // Starts from the H.264 entry to keep its 90000 clock rate and feedback list. The payload type
  // 98 is repeated in the VP9 test, which also has to put it into video_payload_.
  CodecCapability vp9 = peer_test_video();
  vp9.mime_type = "video/VP9";
  vp9.payload_type = 98;
  vp9.fmtp = "profile-id=0";
  return vp9;
}

CodecCapability peer_test_audio() {
  return CodecCapability{.mime_type = "audio/opus",
                         .clock_rate = 48000,
                         .channels = 2,
                         .payload_type = 111,
                         .fmtp = "minptime=10;useinbandfec=1;stereo=1"};
}

// Shared by the reader coroutine on the runtime and the polling test thread; mu guards packets.
struct PeerTestRtcp {
  std::mutex mu;
  std::vector<RtcpPacket> packets;
};

// The parameters are taken by value so that the coroutine frame owns both objects across its
// suspensions. The loop ends when read_rtcp() yields nothing, which happens once the peer is
// closed. The lock is taken after the await, so it is never held while the coroutine is suspended.
boost::asio::awaitable<void> peer_test_collect_rtcp(std::shared_ptr<LocalTrack> track,
                                                    std::shared_ptr<PeerTestRtcp> into) {
  while (auto batch = co_await track->read_rtcp()) {
    std::lock_guard lock(into->mu);
    into->packets.insert(into->packets.end(), batch->begin(), batch->end());
  }
}

// connect() comes first in each test, as it fills peer_, video_, audio_ and display_;
// start_reading_video_rtcp() and start_feeding() both use video_.track. Changes to viewer_options_
// must precede connect(), which builds the viewer from them.
class WebrtcbinPeerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The order matters. The feeder thread writes to the video track, so it is joined before the
    // peer closes, and the RTCP reader returns only after the close, so waiting for it earlier
    // would hang. The peer is null and the future invalid when a test failed early or started no
    // reader.
    stop_feeding();
    if (peer_) (void)run(peer_->close());
    // Closing ends the tracks' RTCP, and with it the reader.
    if (rtcp_reader_.valid()) rtcp_reader_.get();
  }

  // Starts the coroutine on the runtime and blocks the test thread for its result, which lets the
  // tests call the asynchronous peer interface in straight lines.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return capture_test::start_on_strand(runtime_.executor(), std::move(task)).get();
  }

  // Builds the host with its two tracks and the "display" channel, negotiates with the viewer and
  // relays candidates until both sides' ICE has connected.
  void connect(const CodecCapability& video_codec = peer_test_video(),
               const std::string& viewer_codec = "H264") {
    viewer_options_.video_codec = viewer_codec;
    viewer_ = std::make_unique<testing::WebrtcViewer>(viewer_options_);
    PeerConnectionSetup setup{.video = video_codec, .audio = peer_test_audio()};
    setup.port = port_;
    setup.local_addresses = {"127.0.0.1"};
    // Feedback is appended under twcc_mu_ because the test thread searches twcc_ while results are
    // still arriving.
    setup.on_transport_feedback = [this](std::vector<TwccPacketResult> results) {
      std::lock_guard lock(twcc_mu_);
      twcc_.insert(twcc_.end(), results.begin(), results.end());
    };
    auto peer = create_webrtcbin_peer(setup, events_, runtime_.executor(), runtime_.blocking(), clock_);
    ASSERT_TRUE(peer.has_value()) << peer.error().text();
    peer_ = *peer;
    // Both tracks and the channel are added before the offer is applied, so that the answer can
    // carry their msid and ssrc lines. Later code uses video_.ssrc from the result, not the number
    // passed here.
    auto video = run(peer_->add_track("velkor-desktop-video", "video", MediaKind::Video, video_codec, 1111));
    ASSERT_TRUE(video.has_value()) << video.error().text();
    video_ = *video;
    auto audio =
        run(peer_->add_track("velkor-desktop-audio", "audio", MediaKind::Audio, peer_test_audio(), 2222));
    ASSERT_TRUE(audio.has_value()) << audio.error().text();
    audio_ = *audio;
    auto display = run(peer_->create_data_channel("display", DataChannelOptions{}));
    ASSERT_TRUE(display.has_value()) << display.error().text();
    display_ = *display;

    // Offer and answer follow the order WebRTC requires: the viewer's offer becomes the host's
    // remote description, the host's answer is made from it and set locally, then the viewer
    // accepts the answer. Candidates are relayed only after that, when both sides have their
    // descriptions.
    auto offer = viewer_->offer();
    ASSERT_TRUE(offer.has_value()) << offer.error();
    auto remote = run(peer_->set_remote_description(SessionDescription{SdpType::Offer, *offer}));
    ASSERT_TRUE(remote.has_value()) << remote.error().text() << "\n" << *offer;
    auto answer = run(peer_->create_answer());
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    answer_ = answer->sdp;
    auto local = run(peer_->set_local_description(*answer));
    ASSERT_TRUE(local.has_value()) << local.error().text();
    auto accepted = viewer_->accept_answer(answer_);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    // Any viewer state past "new" and "checking" ends the wait once the host reports a connection,
    // since a viewer can already have moved from connected to completed.
    ASSERT_TRUE(testing::eventually([&] {
      relay_candidates();
      return events_->ice_connected() && viewer_->ice_connection_state() != "new" &&
             viewer_->ice_connection_state() != "checking";
    })) << "viewer ICE: "
        << viewer_->ice_connection_state();
  }

  // Taking the candidates empties both lists, so each is handed over once however often this is
  // polled. A candidate without a media line index goes to the first line.
  void relay_candidates() {
    for (auto& candidate : events_->take_candidates()) {
      viewer_->add_remote_candidate(candidate.sdp_mline_index.value_or(0), candidate.candidate);
    }
    for (auto& candidate : viewer_->take_local_candidates()) {
      IceCandidateInit init{.candidate = candidate.candidate,
                            .sdp_mline_index = static_cast<std::uint16_t>(candidate.mline)};
      ASSERT_TRUE(run(peer_->add_ice_candidate(init)).has_value());
    }
  }

  // Writes the clip to the video track at its frame rate, over and over, until stopped.
  void start_feeding(const PeerTestUnits& units = peer_test_h264_units()) {
    // units is captured by reference, so it must outlive the thread; the two clip functions return
    // statics, which do.
    feeder_ = std::thread([this, &units] {
      // i keeps counting through the replays while the index wraps: at i = 30 unit 0 is sent again
      // with a pts of 999,999,990 ns. Timestamps therefore keep rising across the seam. The check
      // for an empty clip also keeps the modulo from dividing by zero.
      for (std::uint64_t i = 0; !stop_feeding_.load() && !units.empty(); ++i) {
        const std::uint64_t pts = i * 33'333'333ull;
        // The RTP timestamp is the pts on the 90 kHz video clock, rounded down: frame 1 at
        // 33,333,333 ns gives 2999. It is derived from the pts each time instead of adding a
        // rounded step, so the rounding does not build up. The cast wraps at 32 bits, as RTP
        // timestamps do.
        MediaSample sample{.data = units[i % units.size()],
                           .duration = std::chrono::nanoseconds(33'333'333),
                           .packet_timestamp = static_cast<std::uint32_t>(pts * 90000 / 1'000'000'000),
                           .pts_ns = pts};
        (void)video_.track->write_sample(sample, video_.ssrc, video_payload_);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
  }

  // Harmless when no feeder was started. The flag is not cleared again, so a fixture can feed
  // once; a later start_feeding() would return without writing a frame.
  void stop_feeding() {
    stop_feeding_ = true;
    if (feeder_.joinable()) feeder_.join();
  }

  // Reads the video track's RTCP the whole time, as the connection's reader does.
  void start_reading_video_rtcp() {
    // Needs the track from connect(). The future is kept because TearDown waits on it after
    // closing the peer.
    rtcp_reader_ =
        capture_test::start_on_strand(runtime_.executor(), peer_test_collect_rtcp(video_.track, rtcp_));
  }

  // `between_polls` runs before each look (the viewer's rtpsession spaces its requests out).
  bool rtcp_seen(
      const std::function<bool(const RtcpPacket&)>& wanted,
      const std::function<void()>& between_polls = [] {}) {
    // Searches everything collected since the reader started, so a packet that arrived before the
    // call counts too. between_polls() runs outside the lock, leaving the reader free to append
    // meanwhile.
    return testing::eventually([&] {
      between_polls();
      std::lock_guard lock(rtcp_->mu);
      return std::ranges::any_of(rtcp_->packets, wanted);
    });
  }

  // First: everything the tests make needs GStreamer.
  const bool gstreamer_ready_ = [] {
    capture_test::ensure_gstreamer();
    return true;
  }();
  // Declared ahead of the peer, the events and the tracks, so it is destroyed after them and its
  // executor outlives their last use.
  runtime::Runtime runtime_{2, 2};
  std::shared_ptr<runtime::Clock> clock_ = std::make_shared<runtime::SystemClock>();
  std::shared_ptr<RecordedPeerEvents> events_ = std::make_shared<RecordedPeerEvents>();
  testing::WebrtcViewerOptions viewer_options_;
  std::unique_ptr<testing::WebrtcViewer> viewer_;
  // Picked anew for each test, because gtest builds a fresh fixture every time.
  std::uint16_t port_ = peer_test_free_port();
  std::shared_ptr<PeerConnection> peer_;
  AddedTrack video_;
  AddedTrack audio_;
  std::shared_ptr<DataChannel> display_;
  std::string answer_;
  // Read by the feeder thread without a lock, so a test that changes it must do so before
  // start_feeding().
  std::uint8_t video_payload_ = 102;
  std::mutex twcc_mu_;
  std::vector<TwccPacketResult> twcc_;
  // Must be joined before the fixture goes away, since destroying a joinable std::thread ends the
  // process; TearDown does so through stop_feeding().
  std::thread feeder_;
  std::atomic<bool> stop_feeding_{false};
  std::shared_ptr<PeerTestRtcp> rtcp_ = std::make_shared<PeerTestRtcp>();
  std::future<void> rtcp_reader_;
};

TEST_F(WebrtcbinPeerTest, viewer_gets_the_checked_answer_and_decodes_the_video) {
  ASSERT_NO_FATAL_FAILURE(connect());

  const auto video = sdp_test::section(answer_, "video");
  ASSERT_FALSE(video.empty()) << answer_;
  const auto m_line = sdp_test::tokens(video.front());
  // An m-line reads "m=video port protocol payload-types", so token 3 is the first payload type.
  // The checks below use this value to tie the rtpmap and feedback lines to the codec listed
  // there.
  const std::string pt = m_line.at(3);
  std::size_t video_codecs = 0;
  for (const auto& line : video) {
    if (line.starts_with("a=rtpmap:") && line.find(" rtx/") == std::string::npos) ++video_codecs;
  }
  EXPECT_EQ(video_codecs, 1u) << answer_;
  EXPECT_TRUE(peer_test_has(video, "a=rtpmap:" + pt + " H264/90000")) << answer_;
  for (const std::string feedback : {"transport-cc", "goog-remb", "ccm fir", "nack", "nack pli"}) {
    EXPECT_TRUE(peer_test_has(video, "a=rtcp-fb:" + pt + " " + feedback)) << feedback << "\n" << answer_;
  }
  EXPECT_TRUE(peer_test_has(
      video, "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"))
      << answer_;
  // msid lists the stream id first and the track id second, the reverse of the order in which
  // add_track() was given them.
  EXPECT_TRUE(peer_test_has(video, "a=msid:video velkor-desktop-video")) << answer_;
  // The media SSRC is named and its retransmissions are paired with it: a browser renders nothing of
  // an SSRC the answer does not name.
  const std::string media_ssrc = std::to_string(video_.ssrc);
  // In an FID group the first SSRC is the media and the next its retransmission. The trailing
  // space makes the number match whole: without it, 1111 would also match a line for 11112.
  EXPECT_TRUE(std::ranges::any_of(video, [&](const std::string& l) {
    return l.starts_with("a=ssrc-group:FID " + media_ssrc + " ");
  })) << answer_;
  EXPECT_TRUE(std::ranges::any_of(video, [&](const std::string& l) {
    return l.starts_with("a=ssrc:" + media_ssrc + " ");
  })) << answer_;
  const auto audio = sdp_test::section(answer_, "audio");
  EXPECT_TRUE(std::ranges::any_of(audio, [](const std::string& l) {
    return l.starts_with("a=rtpmap:111 ") && (l.ends_with("OPUS/48000/2") || l.ends_with("opus/48000/2"));
  })) << answer_;
  EXPECT_TRUE(peer_test_has(audio, "a=msid:audio velkor-desktop-audio")) << answer_;
  EXPECT_TRUE(peer_test_has(sdp_test::section(answer_, "application"), "a=max-message-size:5300000"))
      << answer_;

  // Every host candidate is on the one configured port.
  ASSERT_FALSE(events_->all_candidates().empty());
  // all_candidates() still holds the ones connect() has already taken and relayed. As in the
  // candidate text, token 5 is the port.
  for (const auto& candidate : events_->all_candidates()) {
    const auto tokens = sdp_test::tokens(candidate.candidate);
    ASSERT_GE(tokens.size(), 8u) << candidate.candidate;
    EXPECT_EQ(tokens[5], std::to_string(port_)) << candidate.candidate;
    EXPECT_TRUE(candidate.sdp_mid.has_value());
  }

  start_feeding();
  EXPECT_TRUE(testing::eventually([&] { return viewer_->decoded_video_frames() >= 10; }))
      << "decoded " << viewer_->decoded_video_frames();
  EXPECT_EQ(viewer_->video_size(), (std::pair{320, 240}));
  // The sender must report a single codec, with the payload type the m-line carries, so what is
  // sent agrees with what was negotiated.
  auto codecs = run(video_.sender->send_codecs());
  ASSERT_TRUE(codecs.has_value());
  ASSERT_EQ(codecs->size(), 1u);
  EXPECT_EQ(std::to_string(codecs->front().payload_type), pt);
}

TEST_F(WebrtcbinPeerTest, vp9_sessions_send_vp9) {
  ASSERT_NO_FATAL_FAILURE(connect(peer_test_vp9(), "VP9"));
  const auto video = sdp_test::section(answer_, "video");
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(sdp_test::tokens(video.front()).at(3), "98") << answer_;
  EXPECT_TRUE(peer_test_has(video, "a=rtpmap:98 VP9/90000")) << answer_;
  // Samples are stamped with this payload type, and the answer maps 98 to VP9. It is set before
  // the feeder thread starts.
  video_payload_ = 98;
  start_feeding(peer_test_vp9_units());
  EXPECT_TRUE(testing::eventually([&] { return viewer_->decoded_video_frames() >= 10; }))
      << "decoded " << viewer_->decoded_video_frames();
  EXPECT_EQ(viewer_->video_size(), (std::pair{320, 240}));
}

TEST_F(WebrtcbinPeerTest, data_channels_carry_messages_both_ways) {
  ASSERT_NO_FATAL_FAILURE(connect());

  // The host's channel: open, then its message reaches the viewer.
  auto opened = run(display_->next_event());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->kind, DataChannelEvent::Kind::Open);
  // An empty message is refused and leaves the channel working (webrtcbin's own breaks its stream).
  const auto empty = run(display_->send(std::vector<std::uint8_t>{}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), kEmptyMessageRefused);
  const std::vector<std::uint8_t> display_state{1, 2, 3, 4};
  ASSERT_TRUE(run(display_->send(display_state)).has_value());
  EXPECT_TRUE(testing::eventually([&] { return !viewer_->host_messages("display").empty(); }));
  EXPECT_EQ(viewer_->host_channels(), std::vector<std::string>{"display"});
  // Comparing with a one-element list also shows that the refused empty message never reached the
  // viewer.
  EXPECT_EQ(viewer_->host_messages("display"), std::vector<std::vector<std::uint8_t>>{display_state});

  // The viewer's "inputs": handed to the events open, then its messages in order.
  ASSERT_TRUE(testing::eventually([&] { return !events_->channels().empty() && viewer_->inputs_open(); }));
  auto inputs = events_->channels().front();
  auto label = run(inputs->label());
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(*label, "inputs");
  EXPECT_TRUE(inputs->id().has_value());
  // The last message is 66,000 bytes, over 64 KiB (65,536), so it also covers a message handed
  // over in more than one piece.
  const std::vector<std::vector<std::uint8_t>> sent{{10, 20}, {30}, std::vector<std::uint8_t>(66'000, 7)};
  for (const auto& message : sent) {
    auto sent_input = viewer_->send_input(message);
    ASSERT_TRUE(sent_input.has_value()) << message.size() << ": " << sent_input.error();
  }
  std::vector<DataChannelEvent> received;
  // Four events are expected, one Open and three messages, which is why message i is compared with
  // received[i + 1]. Each next_event() blocks, so the loop needs no polling.
  while (received.size() < 1 + sent.size()) {
    auto event = run(inputs->next_event());
    ASSERT_TRUE(event.has_value());
    received.push_back(std::move(*event));
  }
  EXPECT_EQ(received.front().kind, DataChannelEvent::Kind::Open);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(received[i + 1].kind, DataChannelEvent::Kind::Message);
    EXPECT_EQ(received[i + 1].data.size(), sent[i].size()) << i;
    EXPECT_TRUE(received[i + 1].data == sent[i]) << i;
  }

  // Past the send buffer's limit an immediate send is refused and nothing is queued; a waiting send
  // is refused at once too (room for it never comes), and the channel goes on.
  const std::vector<std::uint8_t> too_large(kDataChannelBufferLimit + 1, 0);
  EXPECT_FALSE(display_->try_send(too_large).has_value());
  const auto waited = run(display_->send(too_large));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().text(),
            "a message of 1048577 bytes is larger than this channel carries (1048576 bytes)");
  EXPECT_FALSE(run(display_->send_text(std::string(kDataChannelBufferLimit + 1, 'x'))).has_value());
  // An ordinary message must still be accepted after the refusals, which shows that none of them
  // used up buffer space or closed the channel.
  EXPECT_TRUE(display_->try_send(display_state).has_value());
}

TEST_F(WebrtcbinPeerTest, the_viewers_large_messages_reach_the_host_whole_and_apart) {
  // The SCTP stack hands anything over 64 KiB on in several deliveries. webrtcbin sends no message over its 1
  // MiB send buffer whole (a remainder over it is refused as too long), so the viewer's largest is 1 MiB.
  viewer_options_.max_message_size = kAnswerMaxMessageSize;
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(testing::eventually([&] { return !events_->channels().empty() && viewer_->inputs_open(); }));
  auto inputs = events_->channels().front();
  // i * 31 repeats every 256 bytes, so on its own it would look the same in each 64 KiB block.
  // Adding i / 65536 shifts the pattern per block: with salt 1, byte 0 is 1 and byte 65,536 is 2.
  // A lost or swapped block therefore shows, and the salt tells the messages apart.
  const auto patterned = [](std::size_t size, std::uint8_t salt) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 65536 + salt) & 0xff);
    return bytes;
  };
  // Back to back, so that the deliveries of one follow the other's at once.
  const std::vector<std::vector<std::uint8_t>> sent{
      patterned(1'048'576, 1), patterned(300'000, 2), {9, 8, 7}, patterned(65'537, 3)};
  // The sizes are exactly 1 MiB, 300,000, 3 and 65,537 bytes, the last one byte over 64 KiB. The
  // tiny message between two large ones would expose pieces joined across a message boundary.
  for (const auto& message : sent) {
    auto sent_input = viewer_->send_input(message);
    ASSERT_TRUE(sent_input.has_value()) << message.size() << ": " << sent_input.error();
  }
  std::vector<std::vector<std::uint8_t>> received;
  while (received.size() < sent.size()) {
    auto event = run(inputs->next_event());
    ASSERT_TRUE(event.has_value()) << "messages received: " << received.size();
    // The Open event is skipped, so the loop counts messages alone.
    if (event->kind == DataChannelEvent::Kind::Message) received.push_back(std::move(event->data));
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The size is checked on its own for a readable failure; the contents go through EXPECT_TRUE
    // so that a mismatch does not print the byte vectors.
    EXPECT_EQ(received[i].size(), sent[i].size()) << i;
    EXPECT_TRUE(received[i] == sent[i]) << i;
  }
}

TEST_F(WebrtcbinPeerTest, viewer_feedback_reaches_the_video_track_and_the_estimator) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Reading starts before the feed, so the reports on the first frames are collected as well.
  start_reading_video_rtcp();
  start_feeding();
  ASSERT_TRUE(testing::eventually([&] { return viewer_->decoded_video_frames() > 0; }));

  const std::uint32_t video_ssrc = video_.ssrc;
  EXPECT_TRUE(rtcp_seen([&](const RtcpPacket& packet) {
    const auto* report = std::get_if<rtcp::ReceiverReport>(&packet);
    // all_of is true for an empty list, so a report without blocks has to be ruled out first.
    // Every block must then name the video SSRC.
    return report && !report->blocks.empty() &&
           std::ranges::all_of(report->blocks,
                               [&](const rtcp::ReportBlock& b) { return b.ssrc == video_ssrc; });
  }));
  // Asks for a keyframe before each look, so a request that produced no PLI is followed by another
  // at the next poll.
  EXPECT_TRUE(rtcp_seen(
      [&](const RtcpPacket& packet) {
        const auto* pli = std::get_if<rtcp::Pli>(&packet);
        return pli && pli->media_ssrc == video_ssrc;
      },
      [&] { viewer_->request_keyframe(); }));

  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(twcc_mu_);
    // One packet result with all four properties is enough. Lost packets have no arrival time, so
    // some entries may lack it without failing the test.
    return std::ranges::any_of(twcc_, [](const TwccPacketResult& r) {
      return r.received && r.arrival_time_us.has_value() && r.size_bytes > 0 && r.send_time_us > 0;
    });
  }));
}

TEST_F(WebrtcbinPeerTest, close_ends_the_tracks_and_channels_and_refuses_further_use) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(run(peer_->close()).has_value());

  // An empty result is the end of the stream, the same signal that stops peer_test_collect_rtcp().
  EXPECT_EQ(run(video_.track->read_rtcp()), std::nullopt);
  EXPECT_EQ(run(audio_.track->read_rtcp()), std::nullopt);
  // Whatever the channel had queued, its events end.
  for (int events = 0; events < 8; ++events) {
    // Up to seven queued events may come before the end. An eighth gets past the break with events
    // at 7 and fails the assertion, so a channel that never ends cannot loop forever.
    if (!run(display_->next_event())) break;
    ASSERT_LT(events, 7) << "the channel's events did not end";
  }
  // The sample carries real frame data, so the refusal comes from the closed track and not from an
  // empty payload.
  const MediaSample sample{.data = peer_test_h264_units().front()};
  EXPECT_FALSE(video_.track->write_sample(sample, video_.ssrc, 102).has_value());
  EXPECT_FALSE(run(peer_->create_data_channel("late", DataChannelOptions{})).has_value());
  // Closing twice must succeed: TearDown closes the peer once more after this test.
  EXPECT_TRUE(run(peer_->close()).has_value());
}

// Needs no viewer or negotiation, so it uses a plain TEST with its own small runtime. The
// unsupported codec is reported by the creation call itself, before any track is added, and the
// error names the MIME type it was given.
TEST(WebrtcbinPeerSetup, refuses_a_video_codec_without_a_payloader) {
  capture_test::ensure_gstreamer();
  runtime::Runtime runtime{1, 1};
  PeerConnectionSetup setup{
      .video = CodecCapability{.mime_type = "video/AV1", .clock_rate = 90000, .payload_type = 45},
      .audio = peer_test_audio()};
  auto peer = create_webrtcbin_peer(setup, std::make_shared<RecordedPeerEvents>(), runtime.executor(),
                                    runtime.blocking(), std::make_shared<runtime::SystemClock>());
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error().text(), "no RTP payloader for video/AV1");
}

}  // namespace
}  // namespace velkor::server::webrtc
