// The host's webrtcbin peer connection against headless Chromium, on the namespace's veth addresses:
// Chromium decodes what a real encoder sends through a local track, and data-channel messages cross
// in both directions whole.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/crypto.h"
#include "common/hex.h"
#include "connection/connection_channels.h"
#include "connection/webrtcbin_peer.h"
#include "media_clock/shared_media_clock.h"
#include "proto/encode.h"
#include "runtime/runtime.h"
#include "support/capture_test_support.h"
#include "support/recorded_peer_events.h"
#include "testing/chromium_viewer.h"
#include "testing/eventually.h"
#include "testing/netns.h"

namespace velkor::server::webrtc {
namespace {

std::vector<RtcpFeedback> chromium_video_feedback() {
  return {{"transport-cc", ""}, {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
}

CodecCapability chromium_h264() {
  return CodecCapability{.mime_type = "video/H264",
                         .clock_rate = 90000,
                         .payload_type = 102,
                         .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                         .feedback = chromium_video_feedback()};
}

CodecCapability chromium_vp9() {
  return CodecCapability{.mime_type = "video/VP9",
                         .clock_rate = 90000,
                         .payload_type = 98,
                         .fmtp = "profile-id=0",
                         .feedback = chromium_video_feedback()};
}

CodecCapability chromium_opus() {
  return CodecCapability{.mime_type = "audio/opus",
                         .clock_rate = 48000,
                         .channels = 2,
                         .payload_type = 111,
                         .fmtp = "minptime=10;useinbandfec=1;stereo=1"};
}

// Each test runs in a namespace of its own, so any port is free.
constexpr std::uint16_t kChromiumTestIcePort = 41000;

// A live encoder whose access units go to a local track as they come, on GStreamer's streaming
// thread, until the feeder goes.
class ChromiumEncoderFeed {
 public:
  ChromiumEncoderFeed(const std::string& description, AddedTrack track, std::uint8_t payload_type)
      : track_(std::move(track)), payload_type_(payload_type) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (pipeline_ == nullptr) {
      error_ = error != nullptr ? error->message : "cannot build the encoder";
      if (error != nullptr) g_error_free(error);
      return;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "units");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer self) {
      static_cast<ChromiumEncoderFeed*>(self)->forward(appsink);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    use_shared_media_clock(pipeline_);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      error_ = "the encoder pipeline refused to play";
    }
  }
  ChromiumEncoderFeed(const ChromiumEncoderFeed&) = delete;
  ChromiumEncoderFeed& operator=(const ChromiumEncoderFeed&) = delete;
  ~ChromiumEncoderFeed() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  const std::string& error() const { return error_; }
  // The first refusal of the track, if any.
  std::string write_error() {
    std::lock_guard lock(mu_);
    return write_error_;
  }

 private:
  void forward(GstAppSink* appsink) {
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (sample == nullptr) return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // Samples carry running time on the shared timeline: x264enc's PTS are 1000 h ahead of it (its
      // minimum PTS), which would hold the viewer's pipeline back for as long.
      const std::uint64_t pts = GST_BUFFER_PTS_IS_VALID(buffer)
                                    ? gst_segment_to_running_time(gst_sample_get_segment(sample),
                                                                  GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))
                                    : 0;
      const MediaSample media{
          .data = std::make_shared<const std::vector<std::uint8_t>>(map.data, map.data + map.size),
          .duration = std::chrono::nanoseconds(
              GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0),
          .packet_timestamp = static_cast<std::uint32_t>(pts * 90000 / GST_SECOND),
          .pts_ns = pts};
      gst_buffer_unmap(buffer, &map);
      if (auto written = track_.track->write_sample(media, track_.ssrc, payload_type_); !written) {
        std::lock_guard lock(mu_);
        if (write_error_.empty()) write_error_ = written.error().text();
      }
    }
    gst_sample_unref(sample);
  }

  AddedTrack track_;
  std::uint8_t payload_type_;
  GstElement* pipeline_ = nullptr;
  std::string error_;
  std::mutex mu_;
  std::string write_error_;
};

class ChromiumViewerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_test::ensure_gstreamer();
    addresses_ = testing::netns_addresses();
    ASSERT_EQ(addresses_.size(), 2U) << "run this binary through ctest or testing/netns/in-netns.sh";
    auto viewer = testing::ChromiumViewer::start();
    ASSERT_TRUE(viewer.has_value()) << viewer.error();
    viewer_ = std::move(*viewer);
  }

  void TearDown() override {
    feed_.reset();
    if (peer_) (void)run(peer_->close());
    viewer_.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return capture_test::start_on_strand(runtime_.executor(), std::move(task)).get();
  }

  // The host with its video and audio tracks and the data channels `host_channels`, answering
  // Chromium's offer (which opens `viewer_channels`), candidates relayed until both sides connect.
  void connect(const CodecCapability& video, const std::vector<std::string>& host_channels,
               const std::vector<std::string>& viewer_channels) {
    PeerConnectionSetup setup{.video = video, .audio = chromium_opus()};
    setup.port = kChromiumTestIcePort;
    setup.local_addresses = {addresses_[0]};
    auto peer = create_webrtcbin_peer(setup, events_, runtime_.executor(), runtime_.blocking(), clock_);
    ASSERT_TRUE(peer.has_value()) << peer.error().text();
    peer_ = *peer;
    auto added_video = run(peer_->add_track("velkor-desktop-video", "video", MediaKind::Video, video, 1111));
    ASSERT_TRUE(added_video.has_value()) << added_video.error().text();
    video_ = *added_video;
    auto audio =
        run(peer_->add_track("velkor-desktop-audio", "audio", MediaKind::Audio, chromium_opus(), 2222));
    ASSERT_TRUE(audio.has_value()) << audio.error().text();
    for (const auto& label : host_channels) {
      auto channel = run(peer_->create_data_channel(label, DataChannelOptions{}));
      ASSERT_TRUE(channel.has_value()) << channel.error().text();
      host_channels_.push_back(*channel);
    }

    auto offer = viewer_->offer(viewer_channels);
    ASSERT_TRUE(offer.has_value()) << offer.error();
    auto remote = run(peer_->set_remote_description(SessionDescription{SdpType::Offer, offer->sdp}));
    ASSERT_TRUE(remote.has_value()) << remote.error().text() << "\n" << offer->sdp;
    auto answer = run(peer_->create_answer());
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    auto local = run(peer_->set_local_description(*answer));
    ASSERT_TRUE(local.has_value()) << local.error().text();
    auto accepted = viewer_->set_answer(answer->sdp);
    ASSERT_TRUE(accepted.has_value()) << accepted.error() << "\n" << answer->sdp;

    ASSERT_TRUE(testing::eventually([&] {
      relay_candidates();
      return events_->ice_connected() && viewer_->connection_state() == "connected";
    })) << "Chromium's connection: "
        << viewer_->connection_state() << "\n"
        << viewer_->log();
    // Samples go out with the payload type the viewer agreed to, as the track writers send them.
    auto codecs = run(video_.sender->send_codecs());
    ASSERT_TRUE(codecs.has_value() && !codecs->empty()) << "no video codec was negotiated";
    video_payload_type_ = codecs->front().payload_type;
  }

  void relay_candidates() {
    for (const auto& candidate : events_->take_candidates()) {
      auto added =
          viewer_->add_candidate(testing::ChromiumCandidate{.candidate = candidate.candidate,
                                                            .sdp_mid = candidate.sdp_mid,
                                                            .sdp_mline_index = candidate.sdp_mline_index});
      ASSERT_TRUE(added.has_value()) << added.error() << ": " << candidate.candidate;
    }
    for (const auto& candidate : viewer_->take_candidates()) {
      const IceCandidateInit init{.candidate = candidate.candidate,
                                  .sdp_mid = candidate.sdp_mid,
                                  .sdp_mline_index = candidate.sdp_mline_index};
      auto added = run(peer_->add_ice_candidate(init));
      ASSERT_TRUE(added.has_value()) << added.error().text() << ": " << candidate.candidate;
    }
  }

  // The next message on a host-side channel, skipping its other events; nothing when the channel's
  // events end or none comes within the deadline.
  std::optional<DataChannelEvent> next_host_message(DataChannel& channel) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kChromiumDeadline;
    for (;;) {
      auto next = capture_test::start_on_strand(runtime_.executor(), channel.next_event());
      if (next.wait_until(deadline) != std::future_status::ready) return std::nullopt;
      auto event = next.get();
      if (!event || event->kind == DataChannelEvent::Kind::Message) return event;
    }
  }

  runtime::Runtime runtime_{2, 2};
  std::shared_ptr<runtime::Clock> clock_ = std::make_shared<runtime::SystemClock>();
  std::vector<std::string> addresses_;
  std::shared_ptr<RecordedPeerEvents> events_ = std::make_shared<RecordedPeerEvents>();
  std::unique_ptr<testing::ChromiumViewer> viewer_;
  std::shared_ptr<PeerConnection> peer_;
  AddedTrack video_;
  std::uint8_t video_payload_type_ = 0;
  std::vector<std::shared_ptr<DataChannel>> host_channels_;
  std::unique_ptr<ChromiumEncoderFeed> feed_;
};

// About 200 KiB of text with two-byte characters in it, so that bytes and characters differ.
std::string chromium_clipboard_text() {
  std::string text;
  for (int line = 0; text.size() < 200 * 1024; ++line)
    text += "clipboard line " + std::to_string(line) + " \u00fc\n";
  return text;
}

std::string chromium_sha256_hex(std::span<const std::uint8_t> bytes) {
  auto digest = common::sha256(bytes);
  return digest ? common::lower_hex(*digest) : "";
}

TEST_F(ChromiumViewerNetns, TextFromAHostChannelReachesChromiumWhole) {
  // A viewer opens channels of its own too; the host's comes on top.
  ASSERT_NO_FATAL_FAILURE(connect(chromium_h264(), {"clipboard"}, {"inputs"}));
  ASSERT_TRUE(viewer_->wait_channel_open("clipboard")) << viewer_->log();
  const std::string text = chromium_clipboard_text();

  auto sent = run(host_channels_.front()->send_text(text));
  ASSERT_TRUE(sent.has_value()) << sent.error().text();

  const auto received = viewer_->next_message("clipboard");
  ASSERT_TRUE(received.has_value()) << viewer_->log();
  EXPECT_TRUE(received->text);
  EXPECT_EQ(received->size, text.size());
  EXPECT_EQ(received->length, text.size() - static_cast<std::size_t>(std::ranges::count(text, '\xc3')));
  EXPECT_EQ(received->sha256, chromium_sha256_hex(common::as_bytes(text)));
}

// A clipboard text too long for one SCTP delivery reaches the clipboard capture task whole, rather than
// as parts that each fail to decode.
TEST_F(ChromiumViewerNetns, AViewersLargeClipboardTextReachesTheClipboardCaptureTask) {
  // The viewer's own channel puts the data-channel section in its offer.
  ASSERT_NO_FATAL_FAILURE(connect(chromium_h264(), {"clipboard"}, {"inputs"}));
  ASSERT_TRUE(viewer_->wait_channel_open("clipboard")) << viewer_->log();
  auto [commands_tx, commands_rx] = runtime::make_channel<ClipboardCommand>(8);
  runtime::CancellationToken token;
  auto receiver = capture_test::start_on_strand(
      runtime_.executor(), run_clipboard_receiver(host_channels_.front(), token, commands_tx, true));
  remote_desktop::v1::ClipboardData pasted;
  pasted.mutable_text()->set_plain(chromium_clipboard_text());
  pasted.set_paste(true);
  ASSERT_TRUE(viewer_->send("clipboard", proto::encode(pasted)).has_value());

  auto command = commands_rx.recv_for(std::chrono::steady_clock::now() + testing::kChromiumDeadline);
  token.cancel();
  receiver.get();
  ASSERT_TRUE(command.has_value()) << "no clipboard command came";
  const auto* apply = std::get_if<ClipboardCommand::Apply>(&command->command);
  ASSERT_NE(apply, nullptr);
  EXPECT_EQ(apply->data.SerializeAsString(), pasted.SerializeAsString());
}

// Chromium sends no message larger than this, whatever the answer's a=max-message-size says.
constexpr std::size_t kChromiumMaxMessageSize = 262144;

class ChromiumUploadNetns : public ChromiumViewerNetns {
 protected:
  // Connects with the viewer's channel "upload" and gives the host's side of it once both ends are open.
  std::shared_ptr<DataChannel> open_upload() {
    connect(chromium_h264(), {}, {"upload"});
    if (::testing::Test::HasFatalFailure()) return nullptr;
    if (!testing::eventually([&] { return !events_->channels().empty(); })) return nullptr;
    const auto channel = events_->channels().front();
    const auto label = run(channel->label());
    EXPECT_EQ(label.value_or(""), "upload");
    if (!viewer_->wait_channel_open("upload")) return nullptr;
    return channel;
  }

  // Bytes that show where a piece came from.
  static std::vector<std::uint8_t> upload_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 4096) & 0xff);
    return bytes;
  }
};

TEST_F(ChromiumUploadNetns, OneMebibyteFromAChromiumChannelReachesTheHostInOrder) {
  const auto channel = open_upload();
  ASSERT_TRUE(channel) << viewer_->log();
  const auto bytes = upload_bytes(1024 * 1024);
  const std::span<const std::uint8_t> all(bytes);
  for (std::size_t at = 0; at < bytes.size(); at += kChromiumMaxMessageSize) {
    auto sent = viewer_->send("upload", all.subspan(at, kChromiumMaxMessageSize));
    ASSERT_TRUE(sent.has_value()) << sent.error();
  }

  std::vector<std::uint8_t> received;
  while (received.size() < bytes.size()) {
    const auto message = next_host_message(*channel);
    ASSERT_TRUE(message.has_value()) << "the host got " << received.size() << " bytes";
    EXPECT_FALSE(message->is_string);
    received.insert(received.end(), message->data.begin(), message->data.end());
  }
  EXPECT_TRUE(received == bytes);
  // A larger message is refused by Chromium itself, not lost on the way.
  EXPECT_FALSE(viewer_->send("upload", all.first(kChromiumMaxMessageSize + 1)).has_value());
}

// Chromium's largest messages, text and bytes, each handed to the host whole and apart from the next: the
// SCTP stack delivers anything over 64 KiB in several parts, and the host must not join two messages nor
// split one.
TEST_F(ChromiumUploadNetns, AMessageFromChromiumReachesTheHostAsOneMessage) {
  const auto channel = open_upload();
  ASSERT_TRUE(channel) << viewer_->log();
  std::string text;
  for (int line = 0; text.size() + 64 <= kChromiumMaxMessageSize; ++line)
    text += "clipboard line " + std::to_string(line) + " \u00fc\n";
  text.resize(kChromiumMaxMessageSize, '.');
  const auto bytes = upload_bytes(kChromiumMaxMessageSize);
  const std::vector<std::uint8_t> small{1, 2, 3};
  ASSERT_TRUE(viewer_->send_text("upload", text).has_value());
  ASSERT_TRUE(viewer_->send("upload", bytes).has_value());
  ASSERT_TRUE(viewer_->send("upload", small).has_value());

  const auto as_text = next_host_message(*channel);
  ASSERT_TRUE(as_text.has_value());
  EXPECT_TRUE(as_text->is_string);
  EXPECT_EQ(as_text->data.size(), text.size());
  EXPECT_TRUE(
      std::ranges::equal(as_text->data, text, {}, {}, [](char c) { return static_cast<std::uint8_t>(c); }));
  for (const auto* expected : {&bytes, &small}) {
    const auto message = next_host_message(*channel);
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->is_string);
    EXPECT_EQ(message->data.size(), expected->size());
    EXPECT_TRUE(message->data == *expected);
  }
}

struct ChromiumVideoCase {
  const char* name;
  CodecCapability codec;
  int width;
  int height;
  const char* encoder;  // from raw video to access units
};

// The case's name where GoogleTest would print its bytes.
void PrintTo(const ChromiumVideoCase& c, std::ostream* out) {
  *out << c.name;
}

class ChromiumVideoNetns : public ChromiumViewerNetns,
                           public ::testing::WithParamInterface<ChromiumVideoCase> {};

TEST_P(ChromiumVideoNetns, DecodesTheEncodedVideoAtItsSize) {
  const ChromiumVideoCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(connect(c.codec, {}, {}));
  const std::string source =
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=" + std::to_string(c.width) +
      ",height=" + std::to_string(c.height) + ",framerate=30/1 ! videoconvert ! queue ! " + c.encoder +
      " ! appsink name=units sync=false";
  feed_ = std::make_unique<ChromiumEncoderFeed>(source, video_, video_payload_type_);
  ASSERT_TRUE(feed_->error().empty()) << feed_->error();

  EXPECT_TRUE(viewer_->wait_decoded_frames(60)) << "decoded " << viewer_->video().frames_decoded << "\n"
                                                << feed_->write_error() << "\n"
                                                << viewer_->log();
  const auto video = viewer_->video();
  EXPECT_EQ(video.codec, c.codec.mime_type);
  EXPECT_EQ(video.width, c.width);
  EXPECT_EQ(video.height, c.height);
  EXPECT_EQ(feed_->write_error(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ChromiumVideoNetns,
    ::testing::Values(
        ChromiumVideoCase{
            "H264_1080p30", chromium_h264(), 1920, 1080,
            "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 option-string=scenecut=0 ! "
            "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline"},
        ChromiumVideoCase{"VP9_720p30", chromium_vp9(), 1280, 720,
                          "vp9enc deadline=1 cpu-used=8 lag-in-frames=0 keyframe-max-dist=30 end-usage=cbr "
                          "target-bitrate=2000000 threads=4 ! video/x-vp9"}),
    [](const ::testing::TestParamInfo<ChromiumVideoCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::server::webrtc
