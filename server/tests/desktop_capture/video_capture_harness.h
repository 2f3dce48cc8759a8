#pragma once

// The desktop capture task on the shared test X server: a painted screen, the task with its
// channels, a tap on the frame broadcast and a decoder for what it carries.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/capture_geometry.h"
#include "runtime/runtime.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/still_capture/still_latch.h"
#include "support/capture_test_support.h"
#include "testing/eventually.h"

namespace velkor::server::video_test {

using namespace std::chrono_literals;

// A window of the test pipeline's own at the top-left corner of the screen (no window manager
// places it elsewhere), showing what `launch` paints until the object goes.
class ScreenPaint {
 public:
  explicit ScreenPaint(const std::string& launch) {
    capture_test::ensure_gstreamer();
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(launch.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ScreenPaint(const ScreenPaint&) = delete;
  ScreenPaint& operator=(const ScreenPaint&) = delete;
  ~ScreenPaint() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

 private:
  GstElement* pipeline_ = nullptr;
};

// Noise over the top-left 1280x720: content no encoder can squeeze below its target rate.
inline const std::string kPaintNoise =
    "videotestsrc is-live=true pattern=snow ! video/x-raw,width=1280,height=720,framerate=30/1 ! ximagesink";

// A small picture that changes 60 times a second: the screen source gives frames only as fast as
// the screen changes.
inline const std::string kPaintAtSixty =
    "videotestsrc is-live=true pattern=snow ! video/x-raw,width=320,height=240,framerate=60/1 ! ximagesink";

inline desktop::CaptureGeometry monitor_geometry(std::int32_t left, std::int32_t width, std::int32_t height,
                                                 std::uint32_t index) {
  desktop::CaptureGeometry geometry;
  geometry.capture_width = width;
  geometry.capture_height = height;
  geometry.monitor_width = width;
  geometry.monitor_height = height;
  geometry.monitor_left = left;
  geometry.monitor_index = index;
  return geometry;
}

inline const desktop::CaptureGeometry kLeftMonitor = monitor_geometry(0, 1920, 1080, 0);
inline const desktop::CaptureGeometry kRightMonitor = monitor_geometry(1920, 1920, 1080, 1);
inline const desktop::CaptureGeometry kSmallLeft = monitor_geometry(0, 1280, 720, 0);

// Frames per second between the first and the last frame, by their time stamps.
inline double frame_rate_of(const std::vector<EncodedFrame>& frames) {
  if (frames.size() < 2 || frames.back().pts <= frames.front().pts) return 0;
  return static_cast<double>(frames.size() - 1) * 1e9 /
         static_cast<double>(frames.back().pts - frames.front().pts);
}

// Bytes per second over the frames' time span.
inline double byte_rate_of(const std::vector<EncodedFrame>& frames) {
  if (frames.size() < 2 || frames.back().pts <= frames.front().pts) return 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) bytes += frames[i].data->size();
  return static_cast<double>(bytes) * 1e9 / static_cast<double>(frames.back().pts - frames.front().pts);
}

// A subscriber of the frame broadcast, as a viewer's track writer is.
class FrameTap {
 public:
  explicit FrameTap(runtime::BroadcastReceiver<EncodedFrame> rx) : rx_(std::move(rx)) {}

  // The next `count` frames, or fewer when `timeout` passes first.
  std::vector<EncodedFrame> take(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    std::vector<EncodedFrame> frames;
    testing::eventually(
        [&] {
          while (frames.size() < count) {
            auto frame = rx_.try_recv();
            if (frame) {
              frames.push_back(std::move(*frame));
            } else if (std::holds_alternative<runtime::Empty>(frame.error()) ||
                       std::holds_alternative<runtime::Closed>(frame.error())) {
              break;
            }
          }
          return frames.size() >= count;
        },
        timeout, 5ms);
    return frames;
  }

  // Drops what arrived so far; true once nothing more arrives for a few polls, which is when the
  // frames already on their way through the encoder have come out.
  bool drain_until_quiet(std::chrono::milliseconds timeout = 10s) {
    int quiet_polls = 0;
    return testing::eventually(
        [&] {
          bool any = false;
          while (rx_.try_recv()) any = true;
          quiet_polls = any ? 0 : quiet_polls + 1;
          return quiet_polls >= 5;
        },
        timeout, 100ms);
  }

 private:
  runtime::BroadcastReceiver<EncodedFrame> rx_;
};

// The decoded size of a run of encoded frames, and how many pictures came out.
struct Decoded {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t pictures = 0;
};

// `caps` describes the frames; `chain` parses and decodes them (for example "h264parse ! avdec_h264").
inline Decoded decode(const std::vector<EncodedFrame>& frames, const std::string& caps,
                      const std::string& chain) {
  const std::string launch =
      "appsrc name=in format=time caps=" + caps + " ! " + chain + " ! appsink name=out sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  Decoded decoded;
  if (!pipeline) return decoded;
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (const EncodedFrame& frame : frames) {
    GstBuffer* buffer = gst_buffer_new_memdup(frame.data->data(), frame.data->size());
    GST_BUFFER_PTS(buffer) = frame.pts;
    GST_BUFFER_DTS(buffer) = frame.dts;
    gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 10 * GST_SECOND)) {
    if (decoded.pictures++ == 0) {
      const GstStructure* structure = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      gst_structure_get_int(structure, "width", &decoded.width);
      gst_structure_get_int(structure, "height", &decoded.height);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return decoded;
}

inline const std::string kH264Caps = "video/x-h264,stream-format=byte-stream,alignment=au";
inline const std::string kH264Decoder = "h264parse ! avdec_h264";
inline const std::string kVp9Caps = "video/x-vp9";
inline const std::string kVp9Decoder = "vp9parse ! vp9dec";
inline const std::string kAv1Caps = "video/x-av1,stream-format=obu-stream,alignment=tu";
inline const std::string kAv1Decoder = "av1parse ! av1dec";

// The task with everything it is given, on a runtime of its own; cancelled when the object goes.
class VideoCaptureRun {
 public:
  explicit VideoCaptureRun(const desktop::CaptureGeometry& geometry, QueuePadHook hook = {})
      : runtime_(2, 4), geometry_(runtime::make_watch(geometry)) {
    capture_test::ensure_gstreamer();
    auto [frames, first_receiver] = runtime::make_broadcast<EncodedFrame>(kEncodedFrameCapacity);
    frames_.emplace(std::move(frames));
    auto [commands, command_rx] = runtime::make_channel<DesktopCaptureMsg>(kDesktopCaptureCommandCapacity);
    commands_.emplace(std::move(commands));
    auto count = runtime::make_watch<std::uint64_t>(0);
    viewers_ = std::make_shared<runtime::WatchSender<std::uint64_t>>(std::move(count.first));

    DesktopCaptureSetup setup{.token = token_,
                              .frames = *frames_,
                              .commands = std::move(command_rx),
                              .latch = latch_,
                              .viewer_count = viewers_,
                              .geometry = geometry_.second,
                              .blocking = &runtime_.blocking(),
                              .screen = platform::ScreenSource::create(),
                              .clock = std::make_shared<runtime::SystemClock>(),
                              .queue_pad_hook = std::move(hook),
                              .display_lost = display_lost_};
    task_ = capture_test::start_on_strand(runtime_.executor(), run_desktop_capture(std::move(setup)));
  }
  VideoCaptureRun(const VideoCaptureRun&) = delete;
  VideoCaptureRun& operator=(const VideoCaptureRun&) = delete;
  ~VideoCaptureRun() {
    token_.cancel();
    if (task_.valid()) task_.wait_for(30s);
  }

  FrameTap subscribe() { return FrameTap(frames_->subscribe()); }
  void set_viewers(std::uint64_t count) { viewers_->send(count); }
  void set_geometry(const desktop::CaptureGeometry& geometry) { geometry_.first.send(geometry); }
  const std::shared_ptr<StillLatch>& latch() const { return latch_; }
  runtime::Runtime& runtime() { return runtime_; }

  void send(DesktopCaptureMsg command) { ASSERT_TRUE(commands_->try_send(std::move(command))); }

  // Sends a configuration and waits for its acknowledgement; nothing when the channel was dropped.
  std::optional<ConfigureAck> configure(const session::v1::ConfigureScreen& request,
                                        std::shared_ptr<ConfigureClaim> claim = nullptr) {
    auto [ack, ack_rx] = runtime::make_oneshot<ConfigureAck>();
    desktop_capture_msg::Configure configure{std::make_unique<session::v1::ConfigureScreen>(request),
                                             std::move(ack), std::move(claim)};
    send(std::move(configure));
    std::optional<ConfigureAck> answer;
    const bool answered = testing::eventually(
        [&] {
          auto received = ack_rx.try_recv();
          if (received) answer = std::move(*received);
          return received || received.error() == runtime::OneshotTryError::kSenderDropped;
        },
        60s);
    EXPECT_TRUE(answered) << "no acknowledgement";
    return answer;
  }

  // The task's end, once it has ended within `timeout`.
  std::optional<std::expected<void, CaptureError>> result(std::chrono::milliseconds timeout = 30s) {
    if (task_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return task_.get();
  }

  void cancel() { token_.cancel(); }
  // Fired by the task when its screen source found the display gone.
  bool display_lost() const { return display_lost_.is_cancelled(); }

 private:
  runtime::Runtime runtime_;
  runtime::CancellationToken token_;
  runtime::CancellationToken display_lost_;
  std::shared_ptr<StillLatch> latch_ = std::make_shared<StillLatch>();
  std::pair<runtime::WatchSender<desktop::CaptureGeometry>, runtime::WatchReceiver<desktop::CaptureGeometry>>
      geometry_;
  std::optional<runtime::BroadcastSender<EncodedFrame>> frames_;
  std::optional<runtime::Sender<DesktopCaptureMsg>> commands_;
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewers_;
  std::future<std::expected<void, CaptureError>> task_;
};

inline session::v1::ConfigureScreen set_framerate(std::uint32_t wire_rate) {
  session::v1::ConfigureScreen request;
  request.set_session_id("s");
  request.set_set_framerate(wire_rate);
  return request;
}

inline session::v1::ConfigureScreen change_monitor(std::uint32_t index) {
  session::v1::ConfigureScreen request;
  request.set_session_id("s");
  request.set_change_monitor(index);
  return request;
}

inline session::v1::ConfigureScreen encoder_change(const EncoderConf& conf) {
  session::v1::ConfigureScreen request;
  request.set_session_id("s");
  *request.mutable_encoder_conf() = conf;
  return request;
}

}  // namespace velkor::server::video_test
