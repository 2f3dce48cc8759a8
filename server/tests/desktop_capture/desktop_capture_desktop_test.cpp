#include "server/desktop_capture/desktop_capture.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "desktop_capture/encoder_stand_in.h"
#include "desktop_capture/video_capture_harness.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/still_capture/still_latch.h"
#include "support/capture_test_support.h"
#include "testing/x_colour_windows.h"

namespace velkor::server::video_test {
namespace {

constexpr std::string_view kTarget = "velkor_server::desktop_capture";

// Whether the middle pixel of a still frame (BGRx) is `rgb` (0xRRGGBB), give or take the painter's
// colour conversion.
bool middle_is(const StillFrame& frame, std::uint32_t rgb) {
  const std::size_t at = (frame.height / 2) * frame.stride + (frame.width / 2) * 4;
  for (int channel = 0; channel < 3; ++channel) {
    const int want = static_cast<int>((rgb >> (8 * channel)) & 0xff);
    if (std::abs(static_cast<int>(frame.data[at + channel]) - want) > 8) return false;
  }
  return true;
}

// The frames from the first keyframe on, where a decoder can start.
std::vector<EncodedFrame> from_first_keyframe(const std::vector<EncodedFrame>& frames) {
  std::vector<EncodedFrame> decodable;
  for (const EncodedFrame& frame : frames) {
    if (frame.keyframe || !decodable.empty()) decodable.push_back(frame);
  }
  return decodable;
}

std::optional<StillFrame> next_still(VideoCaptureRun& run) {
  static runtime::SystemClock clock;
  auto frame =
      capture_test::start_on_strand(run.runtime().executor(), wait_still_frame(run.latch(), 5s, clock)).get();
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// Frames of a viewer until a run of them holds at least `fps` a second; the last run taken.
std::vector<EncodedFrame> frames_at_rate(FrameTap& tap, double fps, std::size_t run_length) {
  std::vector<EncodedFrame> frames;
  testing::eventually(
      [&] {
        frames = tap.take(run_length);
        return frames.size() == run_length && frame_rate_of(frames) >= fps;
      },
      60s, 1ms);
  return frames;
}

TEST(DesktopCaptureVideo, openh264_frames_decode_at_the_monitor_size_about_thirty_a_second) {
  // The screen source gives frames as the screen changes: a picture that moves faster than the
  // frame rate, so that the capture's own rate is what is measured.
  const ScreenPaint paint(kPaintAtSixty);
  VideoCaptureRun run(kLeftMonitor);
  FrameTap tap = run.subscribe();
  run.set_viewers(1);
  const auto frames = frames_at_rate(tap, 20, 60);
  ASSERT_EQ(frames.size(), 60U);
  EXPECT_GE(frame_rate_of(frames), 20) << "a loose bound: the encoder runs at 30 on an idle machine";
  EXPECT_EQ(active_encoder_name(), "openh264enc");
  // The run at rate may lie past the first keyframe (a loaded machine takes several runs): a fresh
  // viewer asks for one, as a picture-loss report would. The parser repeats the parameter sets with
  // every keyframe, so decoding starts there.
  FrameTap fresh = run.subscribe();
  run.send(desktop_capture_msg::Keyframe{});
  const auto from_keyframe = from_first_keyframe(fresh.take(20));
  ASSERT_FALSE(from_keyframe.empty());
  const Decoded decoded = decode(from_keyframe, kH264Caps, kH264Decoder);
  EXPECT_EQ(decoded.width, 1920);
  EXPECT_EQ(decoded.height, 1080);
  EXPECT_GT(decoded.pictures, 0U);
}

// The queue pad of the latest build, from the capture's hook: the encoder sits behind it.
class GatedEncoderProbe {
 public:
  GatedEncoderProbe() = default;
  GatedEncoderProbe(const GatedEncoderProbe&) = delete;
  GatedEncoderProbe& operator=(const GatedEncoderProbe&) = delete;
  ~GatedEncoderProbe() {
    if (queue_src_) gst_object_unref(queue_src_);
  }

  QueuePadHook hook() {
    return [this](GstPad* pad) {
      std::lock_guard lock(mu_);
      if (queue_src_) gst_object_unref(queue_src_);
      queue_src_ = GST_PAD(gst_object_ref(pad));
    };
  }

  // Whether the encoder has taken the stream's caps (it sets itself up for them as it takes them).
  bool encoder_negotiated() {
    std::lock_guard lock(mu_);
    if (!queue_src_) return false;
    GstPad* encoder_sink = gst_pad_get_peer(queue_src_);
    if (!encoder_sink) return false;
    const bool negotiated = gst_pad_has_current_caps(encoder_sink);
    gst_object_unref(encoder_sink);
    return negotiated;
  }

 private:
  std::mutex mu_;
  GstPad* queue_src_ = nullptr;
};

TEST(DesktopCaptureVideo,
     the_gated_encoder_is_set_up_and_the_first_frame_after_the_viewer_count_leaves_zero_is_a_keyframe) {
  common::LogCapture logs;
  GatedEncoderProbe probe;
  VideoCaptureRun run(kSmallLeft, probe.hook());
  FrameTap tap = run.subscribe();
  // Both rounds start with the pipeline running, gated.
  ASSERT_TRUE(
      testing::eventually([&] { return logs.contains("openh264enc encoder enabled at 30fps", kTarget); }));
  // Nobody watches yet, but the encoder is ready: the first viewer does not wait for it to be set up.
  EXPECT_TRUE(testing::eventually([&] { return probe.encoder_negotiated(); }));
  for (int round = 0; round < 2; ++round) {
    run.set_viewers(1);
    const auto frames = tap.take(5);
    ASSERT_EQ(frames.size(), 5U) << "round " << round;
    EXPECT_TRUE(frames.front().keyframe) << "round " << round;
    run.set_viewers(0);
    ASSERT_TRUE(testing::eventually([&] {
      return capture_test::lines_starting_with(logs, kTarget, "no desktop video viewer: encoding paused") ==
             static_cast<std::size_t>(round + 1);
    }));
    ASSERT_TRUE(tap.drain_until_quiet());
  }
  EXPECT_EQ(
      capture_test::lines_starting_with(logs, kTarget, "desktop video viewer connected: encoding resumed"),
      2U);
}

TEST(DesktopCaptureVideo, encoder_swaps_keep_frames_flowing_in_the_new_codec) {
  struct Case {
    EncoderCase variant;
    std::string caps;
    std::string decoder;
  };
  const std::vector<Case> cases{
      {EncoderConf::kVp9, kVp9Caps, kVp9Decoder},
      {EncoderConf::kAv1Enc, kAv1Caps, kAv1Decoder},
  };
  // As on a GStreamer that can send AV1 to a viewer (1.22 cannot).
  capture_test::ensure_gstreamer();
  ASSERT_TRUE(register_factory_stand_in("rtpav1pay"));
  VideoCaptureRun run(kSmallLeft);
  FrameTap tap = run.subscribe();
  run.set_viewers(1);
  ASSERT_EQ(tap.take(3).size(), 3U);
  for (const Case& c : cases) {
    const EncoderConf conf = encoder_preset(c.variant);
    const auto ack = run.configure(encoder_change(conf));
    ASSERT_TRUE(ack && *ack) << encoder_name(conf) << ": " << (ack && !*ack ? ack->error().text() : "");
    EXPECT_EQ((*ack)->frame_rate, std::optional<std::uint32_t>(30));
    EXPECT_EQ(active_encoder_name(), encoder_name(conf));
    // A fresh viewer asks for a keyframe, as a picture-loss report would.
    FrameTap fresh = run.subscribe();
    run.send(desktop_capture_msg::Keyframe{});
    const auto frames = from_first_keyframe(fresh.take(20));
    ASSERT_FALSE(frames.empty()) << encoder_name(conf) << " sent no keyframe";
    const Decoded decoded = decode(frames, c.caps, c.decoder);
    EXPECT_EQ(decoded.width, 1280) << encoder_name(conf);
    EXPECT_EQ(decoded.height, 720) << encoder_name(conf);
  }
}

// Neither an encoder that is not installed nor one whose frames no connection could send (AV1
// without a payloader, as on GStreamer 1.22) is swapped in.
TEST(DesktopCaptureVideo, an_encoder_without_its_whole_path_is_refused_while_frames_keep_flowing) {
  capture_test::ensure_gstreamer();
  ASSERT_FALSE(gst_registry_check_feature_version(gst_registry_get(), "rtpav1pay", 0, 0, 0));
  VideoCaptureRun run(kSmallLeft);
  FrameTap tap = run.subscribe();
  run.set_viewers(1);
  ASSERT_EQ(tap.take(3).size(), 3U);
  for (const EncoderCase variant : {EncoderConf::kNvh264, EncoderConf::kAv1Enc}) {
    const EncoderConf conf = encoder_preset(variant);
    const auto ack = run.configure(encoder_change(conf));
    ASSERT_TRUE(ack);
    ASSERT_FALSE(*ack);
    EXPECT_EQ(ack->error().text(),
              fmt::format("encoder {} is not available on this machine", encoder_name(conf)));
    EXPECT_EQ(active_encoder_name(), "openh264enc");
    EXPECT_EQ(tap.take(10).size(), 10U);
  }
}

TEST(DesktopCaptureVideo, a_swap_that_fails_after_the_stop_puts_the_old_encoder_back_playing) {
  struct Case {
    EncoderCase variant;
    StandInEncoderSpec stand_in;
    std::string error;
  };
  const std::vector<Case> cases{
      {EncoderConf::kVp9,
       {StandInFault::kWrongOutput, "video/x-h264"},
       "unable to link vp9enc and vp9parse into the pipeline"},
      {EncoderConf::kAv1Enc,
       {StandInFault::kRefusesToStart, "video/x-av1"},
       "element failed to change its state"},
  };
  capture_test::ensure_gstreamer();
  for (const Case& c : cases) {
    ASSERT_TRUE(
        replace_encoder_factory(std::string(encoder_name(encoder_preset(c.variant))).c_str(), c.stand_in));
  }
  ASSERT_TRUE(register_factory_stand_in("rtpav1pay"));
  common::LogCapture logs;
  std::atomic<int> builds{0};
  VideoCaptureRun run(kSmallLeft, [&](GstPad*) { ++builds; });
  FrameTap tap = run.subscribe();
  run.set_viewers(1);
  ASSERT_EQ(tap.take(3).size(), 3U);

  for (std::size_t round = 0; round < cases.size(); ++round) {
    const Case& c = cases[round];
    const EncoderConf conf = encoder_preset(c.variant);
    const auto ack = run.configure(encoder_change(conf));
    ASSERT_TRUE(ack);
    ASSERT_FALSE(*ack) << encoder_name(conf) << " was swapped in";
    EXPECT_EQ(ack->error().text(), c.error);
    EXPECT_EQ(capture_test::lines_starting_with(logs, kTarget, "encoder openh264enc restored"), round + 1);
    EXPECT_EQ(active_encoder_name(), "openh264enc");

    // Still H.264 at the monitor's size, from the same pipeline: no rebuild stood in for the restore.
    FrameTap fresh = run.subscribe();
    run.send(desktop_capture_msg::Keyframe{});
    const auto frames = from_first_keyframe(fresh.take(20));
    ASSERT_FALSE(frames.empty()) << "no keyframe after the failed swap to " << encoder_name(conf);
    const Decoded decoded = decode(frames, kH264Caps, kH264Decoder);
    EXPECT_EQ(decoded.width, 1280) << encoder_name(conf);
    EXPECT_EQ(decoded.height, 720) << encoder_name(conf);
    EXPECT_GT(decoded.pictures, 0U);
  }
  EXPECT_EQ(builds.load(), 1);
}

TEST(DesktopCaptureVideo, a_live_bitrate_change_reaches_the_openh264_output) {
  ScreenPaint noise(kPaintNoise);
  VideoCaptureRun run(kSmallLeft);
  FrameTap tap = run.subscribe();
  run.set_viewers(1);
  ASSERT_EQ(tap.take(3).size(), 3U);

  const auto rate_after = [&](std::uint32_t kbps) {
    run.send(desktop_capture_msg::Bitrate{.target_kbps = kbps, .peak_kbps = kbps * 2});
    tap.drain_until_quiet(1s);
    tap.take(5);  // the rate control settles
    return byte_rate_of(tap.take(12)) * 8 / 1000;
  };
  const double high = rate_after(8000);
  const double low = rate_after(2000);
  EXPECT_GT(high, 4000) << "kbit/s at a target of 8000";
  EXPECT_LT(low, high / 2) << "kbit/s at a target of 2000, after " << high;
  std::cout << "openh264enc on noise: " << high << " kbit/s at 8000, " << low << " kbit/s at 2000\n";
}

TEST(DesktopCaptureVideo, change_monitor_makes_the_next_still_frame_the_other_monitors) {
  // Plain windows, drawn before they are answered: LEFT red, RIGHT blue.
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  auto colours = velkor::testing::XColourWindows::open(
      display, {{.left = 0, .top = 0, .width = 1920, .height = 1080, .rgb = 0xff0000},
                {.left = 1920, .top = 0, .width = 1920, .height = 1080, .rgb = 0x0000ff}});
  ASSERT_TRUE(colours) << colours.error();
  VideoCaptureRun run(kLeftMonitor);
  ASSERT_TRUE(testing::eventually([&] {
    auto frame = next_still(run);
    return frame && middle_is(*frame, 0xff0000);
  })) << "LEFT never turned red";

  run.set_geometry(kRightMonitor);
  const auto ack = run.configure(change_monitor(1));
  ASSERT_TRUE(ack && *ack) << (ack && !*ack ? ack->error().text() : "");
  const auto frame = next_still(run);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(middle_is(*frame, 0x0000ff)) << "not RIGHT's blue";
  EXPECT_EQ(frame->width, 1920U);
  EXPECT_EQ(frame->height, 1080U);
}

TEST(DesktopCaptureVideo, a_viewer_rate_above_sixty_runs_at_sixty) {
  common::LogCapture logs;
  const ScreenPaint paint(kPaintAtSixty);
  VideoCaptureRun run(kSmallLeft);
  FrameTap tap = run.subscribe();
  run.set_viewers(1);
  ASSERT_EQ(tap.take(3).size(), 3U);
  const auto ack = run.configure(set_framerate(10000));
  ASSERT_TRUE(ack && *ack) << (ack && !*ack ? ack->error().text() : "");
  EXPECT_EQ((*ack)->frame_rate, std::optional<std::uint32_t>(60));
  EXPECT_TRUE(logs.contains("10000fps requested, above the highest offered 60fps; applying 60fps", kTarget));
  const auto frames = frames_at_rate(tap, 45, 90);
  EXPECT_GE(frame_rate_of(frames), 45) << "a loose bound on 60 frames a second";
}

// A run streaming to one viewer, whose pipeline builds are counted.
struct CountedBuildsRun {
  CountedBuildsRun()
      : run(kSmallLeft,
            [this](GstPad* pad) {
              ++builds;
              queue = GST_PAD_PARENT(pad);
            }),
        tap(run.subscribe()) {
    run.set_viewers(1);
  }

  // Posts an error on the bus of the last build, from its element `name`, as that element would.
  void post_error(const char* name, GQuark domain, gint code, const char* text) {
    GstObject* pipeline = gst_object_get_parent(GST_OBJECT(queue.load()));
    ASSERT_TRUE(pipeline);
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
    gst_object_unref(pipeline);
    ASSERT_TRUE(element) << name;
    GError* error = g_error_new_literal(domain, code, text);
    gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, "test"));
    g_error_free(error);
    gst_object_unref(element);
  }

  std::atomic<int> builds{0};
  std::atomic<GstElement*> queue{nullptr};
  VideoCaptureRun run;
  FrameTap tap;
};

TEST(DesktopCaptureVideo, an_error_on_the_video_bus_ends_with_frames_flowing_again) {
  common::LogCapture logs;
  CountedBuildsRun counted;
  FrameTap& tap = counted.tap;
  ASSERT_EQ(tap.take(3).size(), 3U);
  ASSERT_EQ(counted.builds.load(), 1);

  counted.post_error("video_queue", GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "injected failure");

  ASSERT_TRUE(testing::eventually([&] { return counted.builds.load() == 2; }))
      << "the pipeline was not rebuilt";
  EXPECT_TRUE(logs.contains("video pipeline error from video_queue: injected failure", kTarget));
  EXPECT_TRUE(testing::eventually([&] {
    return capture_test::lines_starting_with(logs, kTarget, "video pipeline rebuilt with openh264enc") == 1;
  }));
  tap.drain_until_quiet(2s);
  EXPECT_EQ(tap.take(10).size(), 10U);
}

// The screen source's word that its display is gone is no encoder fault: a new build would meet the
// same dead display, so the pipeline goes, none is built again and the task's owner is told.
TEST(DesktopCaptureVideo, a_display_gone_lets_the_pipeline_go_without_rebuilding_it) {
  common::LogCapture logs;
  CountedBuildsRun counted;
  ASSERT_EQ(counted.tap.take(3).size(), 3U);
  // The error the source posts when its X connection is lost (the test's X server stays up for the
  // other tests).
  counted.post_error("video_source", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                     "X server connection lost");

  VideoCaptureRun& run = counted.run;
  ASSERT_TRUE(testing::eventually([&] { return run.display_lost(); })) << "the owner was not told";
  EXPECT_TRUE(logs.contains(
      "the display is gone (error from video_source: X server connection lost); the video pipeline stops "
      "and is not rebuilt",
      kTarget));
  const auto ack = run.configure(set_framerate(30));
  ASSERT_TRUE(ack);
  ASSERT_FALSE(*ack);
  EXPECT_EQ(ack->error().text(), "no video pipeline is running");
  // Past the first rebuild's delay: still the one build.
  EXPECT_FALSE(testing::eventually([&] { return counted.builds.load() > 1; }, 1500ms));
  EXPECT_EQ(capture_test::lines_starting_with(logs, kTarget, "rebuilding the video pipeline"), 0U);
}

}  // namespace
}  // namespace velkor::server::video_test
