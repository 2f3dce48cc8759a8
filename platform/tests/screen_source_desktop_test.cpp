#include "platform/screen_source.h"

#include <X11/Xlib.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/xvfb_server.h"

namespace velkor::platform {
namespace {

using std::chrono::milliseconds;

struct CapturedFrame {
  std::string format;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// `source ! appsink`, playing, whose frames the test pulls.
class SourcePipeline {
 public:
  explicit SourcePipeline(GstElement* source)
      : pipeline_(gst_pipeline_new(nullptr)), sink_(gst_element_factory_make("appsink", nullptr)) {
    g_object_set(sink_, "sync", FALSE, "max-buffers", 200U, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), source, sink_, nullptr);
    EXPECT_TRUE(gst_element_link(source, sink_));
    started_ = gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  SourcePipeline(const SourcePipeline&) = delete;
  SourcePipeline& operator=(const SourcePipeline&) = delete;
  ~SourcePipeline() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  bool started() const { return started_; }

  CapturedFrame first_frame() {
    CapturedFrame frame;
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink_, "try-pull-sample", static_cast<GstClockTime>(10 * GST_SECOND), &sample);
    if (sample) {
      const GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      frame.format = gst_structure_get_string(caps, "format");
      gst_structure_get_int(caps, "width", &frame.width);
      gst_structure_get_int(caps, "height", &frame.height);
      gst_sample_unref(sample);
    }
    return frame;
  }

  // The frames that arrive while `during` runs and for `settle` after it, each with its first pixel
  // (BGRx as one little-endian word).
  template <class F>
  std::vector<std::uint32_t> frames_while(F during, milliseconds settle = milliseconds(300)) {
    during();
    std::this_thread::sleep_for(settle);
    std::vector<std::uint32_t> pixels;
    for (GstSample* sample = nullptr;; sample = nullptr) {
      g_signal_emit_by_name(sink_, "try-pull-sample", static_cast<GstClockTime>(0), &sample);
      if (!sample) break;
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        pixels.push_back(map.size >= 4 ? static_cast<std::uint32_t>(map.data[0]) | (map.data[1] << 8) |
                                             (map.data[2] << 16)
                                       : 0);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    return pixels;
  }

  // The first error the pipeline reports within `wait`, or "".
  std::string error_within(milliseconds wait) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, static_cast<GstClockTime>(wait.count()) * GST_MSECOND, GST_MESSAGE_ERROR);
    std::string text;
    last_error_display_gone_ = is_display_gone(message);
    if (message) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      text = error ? error->message : "an error without a text";
      if (error) g_error_free(error);
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    return text;
  }
  // Whether the error `error_within` found says the display is gone.
  bool last_error_display_gone() const { return last_error_display_gone_; }

 private:
  bool last_error_display_gone_ = false;
  GstElement* pipeline_;
  GstElement* sink_;
  bool started_ = false;
};

// Paints rectangles of the root window from a connection of the test's own, as any application's
// drawing would damage the screen.
class Painter {
 public:
  explicit Painter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  ~Painter() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void fill(int x, int y, unsigned width, unsigned height, unsigned long pixel) {
    const Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    XSetForeground(display_, gc, pixel);
    XFillRectangle(display_, root, gc, x, y, width, height);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }
  // The screen's top left `width` by `height` pixels as BGRx rows side by side.
  std::vector<std::uint8_t> read(unsigned width, unsigned height) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, width, height, AllPlanes, ZPixmap);
    std::vector<std::uint8_t> pixels;
    if (image == nullptr) return pixels;
    for (unsigned y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) + y * image->bytes_per_line;
      pixels.insert(pixels.end(), row, row + width * 4);
    }
    XDestroyImage(image);
    return pixels;
  }

 private:
  Display* display_;
};

class ScreenSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  std::shared_ptr<ScreenSource> screen_ = ScreenSource::create();
};

TEST_F(ScreenSourceTest, gives_bgrx_frames_of_the_monitor_it_is_aimed_at) {
  // RIGHT of the shared test screen, then a smaller rectangle inside it after re-aiming.
  auto element = screen_->make_element("video_source",
                                       ScreenRect{.left = 1920, .top = 0, .width = 1920, .height = 1080});
  ASSERT_TRUE(element) << element.error().text();
  EXPECT_EQ(std::string(GST_OBJECT_NAME(*element)), "video_source");
  {
    SourcePipeline pipeline(*element);
    const auto frame = pipeline.first_frame();
    EXPECT_EQ(frame.format, "BGRx");
    EXPECT_EQ(frame.width, 1920);
    EXPECT_EQ(frame.height, 1080);
  }
  auto again =
      screen_->make_element("video_source", ScreenRect{.left = 0, .top = 0, .width = 16, .height = 16});
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(screen_->point_at(*again, ScreenRect{.left = 2000, .top = 100, .width = 640, .height = 480}));
  SourcePipeline pipeline(*again);
  const auto frame = pipeline.first_frame();
  EXPECT_EQ(frame.width, 640);
  EXPECT_EQ(frame.height, 480);
}

TEST_F(ScreenSourceTest, refuses_rectangles_without_area_or_off_the_root_window) {
  const std::vector<ScreenRect> refused{
      {.left = 0, .top = 0, .width = 0, .height = 1080},
      {.left = 0, .top = 0, .width = 1920, .height = -1},
      {.left = -1, .top = 0, .width = 1920, .height = 1080},
      {.left = 0, .top = 2147483600, .width = 10, .height = 100},
  };
  auto element =
      screen_->make_element("video_source", ScreenRect{.left = 0, .top = 0, .width = 16, .height = 16});
  ASSERT_TRUE(element) << element.error().text();
  gst_object_ref_sink(*element);
  for (const ScreenRect& rect : refused) {
    EXPECT_FALSE(screen_->make_element("video_source", rect)) << rect.left << "," << rect.top;
    EXPECT_FALSE(screen_->point_at(*element, rect)) << rect.left << "," << rect.top;
  }
  // Another element is not this source's to aim.
  GstElement* other = gst_element_factory_make("videotestsrc", nullptr);
  gst_object_ref_sink(other);
  EXPECT_FALSE(screen_->point_at(other, ScreenRect{.left = 0, .top = 0, .width = 16, .height = 16}));
  gst_object_unref(other);
  // A rectangle past the screen's edge fails when the element starts, with a reason.
  auto beyond = screen_->make_element("video_source",
                                      ScreenRect{.left = 3000, .top = 0, .width = 1920, .height = 1080});
  ASSERT_TRUE(beyond);
  SourcePipeline pipeline(*beyond);
  EXPECT_FALSE(pipeline.started());
  EXPECT_NE(pipeline.error_within(milliseconds(5000)).find("outside the X screen"), std::string::npos);
  EXPECT_FALSE(pipeline.last_error_display_gone()) << "the display is there";
  gst_object_unref(*element);
}

// The source follows the screen: a still one costs a frame a second, drawing inside the rectangle
// gives frames as it goes, drawing beside it gives none, and a frame is given when asked for.
TEST_F(ScreenSourceTest, gives_frames_when_its_rectangle_changes_or_when_asked) {
  auto server = testing::XvfbServer::start(1280, 720);
  ASSERT_TRUE(server) << server.error();
  const testing::ScopedEnv display("DISPLAY", (*server)->display());
  Painter painter((*server)->display());
  ASSERT_TRUE(painter.ok());
  auto element =
      screen_->make_element("video_source", ScreenRect{.left = 0, .top = 0, .width = 640, .height = 720});
  ASSERT_TRUE(element) << element.error().text();
  gst_object_ref(*element);
  SourcePipeline pipeline(*element);
  ASSERT_EQ(pipeline.first_frame().width, 640);

  const auto paint_every_50ms = [&](int x, int count) {
    return [&painter, x, count] {
      for (int i = 0; i < count; ++i) {
        painter.fill(x, 100, 100, 100, (i % 2) ? 0xff0000 : 0x00ff00);
        std::this_thread::sleep_for(milliseconds(50));
      }
    };
  };
  // Two and a half seconds each: a still screen repeats its frame twice or three times in that
  // time, where a capture at the frame rate would give 75 frames.
  const auto still = pipeline.frames_while([] { std::this_thread::sleep_for(milliseconds(2200)); });
  EXPECT_LE(still.size(), 5u);
  const auto beside = pipeline.frames_while(paint_every_50ms(800, 44));
  EXPECT_LE(beside.size(), 5u);
  const auto inside = pipeline.frames_while(paint_every_50ms(0, 44));
  EXPECT_GE(inside.size(), 12u);

  // The top left pixel, painted white: the next frame asked for shows it.
  painter.fill(0, 0, 10, 10, 0xffffff);
  (void)pipeline.frames_while([] {});
  const auto asked = pipeline.frames_while([&] {
    for (int i = 0; i < 15; ++i) {
      g_signal_emit_by_name(*element, kRequestFrameSignal);
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  EXPECT_GE(asked.size(), 10u);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), 0xffffffu);
  gst_object_unref(*element);
}

// The source's X connection is the agent's own: a lost server ends the stream with an error, not
// the process.
TEST_F(ScreenSourceTest, a_lost_x_server_ends_the_stream_with_an_error_not_the_process) {
  auto server = testing::XvfbServer::start(640, 480);
  ASSERT_TRUE(server) << server.error();
  const testing::ScopedEnv display("DISPLAY", (*server)->display());
  auto element =
      screen_->make_element("video_source", ScreenRect{.left = 0, .top = 0, .width = 640, .height = 480});
  ASSERT_TRUE(element) << element.error().text();
  SourcePipeline pipeline(*element);
  ASSERT_EQ(pipeline.first_frame().width, 640);
  ASSERT_TRUE((*server)->kill());
  EXPECT_EQ(pipeline.error_within(milliseconds(10000)), "X server connection lost");
  EXPECT_TRUE(pipeline.last_error_display_gone());
}

// The pictures an appsink holds, by time stamp.
std::map<GstClockTime, GstSample*> take_samples(GstElement* sink) {
  std::map<GstClockTime, GstSample*> samples;
  for (GstSample* sample = nullptr;; sample = nullptr) {
    g_signal_emit_by_name(sink, "try-pull-sample", static_cast<GstClockTime>(0), &sample);
    if (!sample) break;
    samples[GST_BUFFER_PTS(gst_sample_get_buffer(sample))] = sample;
  }
  return samples;
}

// The planes of `sample` (I420) as one tight block, row by row.
std::vector<std::uint8_t> tight_planes(GstSample* sample) {
  GstVideoInfo info;
  gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
  GstVideoFrame frame;
  std::vector<std::uint8_t> bytes;
  if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return bytes;
  for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
    const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    const auto width = static_cast<std::size_t>(GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane));
    for (int row = 0; row < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane); ++row) {
      const auto* start = data + static_cast<std::size_t>(row) * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
      bytes.insert(bytes.end(), start, start + width);
    }
  }
  gst_video_frame_unmap(&frame);
  return bytes;
}

// `raw` (BGRx) converted whole, as I420 of `like`'s colours.
std::vector<std::uint8_t> converted_whole(GstSample* raw, GstSample* like) {
  GstVideoInfo in;
  GstVideoInfo out;
  gst_video_info_from_caps(&in, gst_sample_get_caps(raw));
  gst_video_info_from_caps(&out, gst_sample_get_caps(like));
  GstBuffer* target = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&out), nullptr);
  GstVideoFrame from;
  GstVideoFrame to;
  gst_video_frame_map(&from, &in, gst_sample_get_buffer(raw), GST_MAP_READ);
  gst_video_frame_map(&to, &out, target, GST_MAP_WRITE);
  GstVideoConverter* converter = gst_video_converter_new(&in, &out, nullptr);
  gst_video_converter_frame(converter, &from, &to);
  gst_video_converter_free(converter);
  gst_video_frame_unmap(&to);
  gst_video_frame_unmap(&from);
  GstSample* sample = gst_sample_new(target, gst_sample_get_caps(like), nullptr, nullptr);
  gst_buffer_unref(target);
  auto bytes = tight_planes(sample);
  gst_sample_unref(sample);
  return bytes;
}

// Each picture the converter gives is the whole conversion of the frame the source gave at that
// moment, though it redid only what changed: after small parts painted at odd places, after half the
// screen, and after frames dropped on the way (their changes never reached it). Every frame is held
// by the test, so the source and the converter also show that a frame held downstream keeps its
// picture while the next one is made.
TEST_F(ScreenSourceTest, the_converter_redoes_what_changed_and_gives_what_a_whole_conversion_gives) {
  // High definition: its chroma samples are sited on the left pixel of each pair, so the filter
  // reads neighbours across the edge of a part.
  auto server = testing::XvfbServer::start(1280, 720);
  ASSERT_TRUE(server) << server.error();
  const testing::ScopedEnv display("DISPLAY", (*server)->display());
  Painter painter((*server)->display());
  ASSERT_TRUE(painter.ok());
  auto source =
      screen_->make_element("video_source", ScreenRect{.left = 0, .top = 0, .width = 1280, .height = 720});
  ASSERT_TRUE(source) << source.error().text();
  auto converter = screen_->make_converter("screen_convert");
  ASSERT_TRUE(converter) << converter.error().text();
  // source ! tee ! appsink (BGRx), tee ! converter ! I420 ! appsink, frames dropped on the way in while
  // `dropping` is set, as a closed viewer gate drops them.
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* tee = gst_element_factory_make("tee", nullptr);
  GstElement* raw = gst_element_factory_make("appsink", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* yuv = gst_element_factory_make("appsink", nullptr);
  GstCaps* i420 = gst_caps_from_string("video/x-raw,format=I420");
  g_object_set(filter, "caps", i420, nullptr);
  gst_caps_unref(i420);
  // Not waiting to preroll: both sinks are fed by one thread, which the first would hold.
  for (GstElement* sink : {raw, yuv})
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 0U, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), *source, tee, raw, *converter, filter, yuv, nullptr);
  ASSERT_TRUE(gst_element_link_many(*source, tee, raw, nullptr));
  ASSERT_TRUE(gst_element_link_many(tee, *converter, filter, yuv, nullptr));
  std::atomic<bool> dropping{false};
  GstPad* way_in = gst_element_get_static_pad(*converter, "sink");
  gst_pad_add_probe(
      way_in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer flag) {
        return static_cast<std::atomic<bool>*>(flag)->load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
      },
      &dropping, nullptr);
  gst_object_unref(way_in);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  const auto paint_parts = [&](int count, int seed) {
    for (int i = 0; i < count; ++i) {
      const int step = seed + i * 37;
      painter.fill((step * 53) % 1240 + 1, (step * 29) % 680 + 1, static_cast<unsigned>(3 + step % 31),
                   static_cast<unsigned>(5 + step % 17), static_cast<unsigned long>(step) * 0x10305u);
      std::this_thread::sleep_for(milliseconds(40));
    }
  };
  std::this_thread::sleep_for(milliseconds(300));
  paint_parts(12, 1);
  painter.fill(0, 0, 1280, 400, 0x336699);
  std::this_thread::sleep_for(milliseconds(100));
  paint_parts(6, 2);
  dropping = true;
  paint_parts(6, 3);
  dropping = false;
  paint_parts(8, 4);
  std::this_thread::sleep_for(milliseconds(300));

  auto raw_frames = take_samples(raw);
  auto yuv_frames = take_samples(yuv);
  // The last frame is the screen as it is, every part painted so far in it.
  ASSERT_FALSE(raw_frames.empty());
  {
    GstMapInfo map;
    GstBuffer* last = gst_sample_get_buffer(raw_frames.rbegin()->second);
    ASSERT_TRUE(gst_buffer_map(last, &map, GST_MAP_READ));
    const bool same = std::vector<std::uint8_t>(map.data, map.data + map.size) == painter.read(1280, 720);
    gst_buffer_unmap(last, &map);
    EXPECT_TRUE(same);
  }
  EXPECT_GE(yuv_frames.size(), 20u);
  std::size_t compared = 0;
  for (const auto& [pts, picture] : yuv_frames) {
    const auto frame = raw_frames.find(pts);
    if (frame == raw_frames.end()) continue;
    ++compared;
    EXPECT_TRUE(tight_planes(picture) == converted_whole(frame->second, picture)) << "the picture at " << pts;
  }
  EXPECT_EQ(compared, yuv_frames.size());
  // Frames were dropped before the converter: the source gave more than the converter did.
  EXPECT_GT(raw_frames.size(), yuv_frames.size());
  // The frames held show the screen at their own moments, not all the last one.
  std::set<std::vector<std::uint8_t>> pictures;
  for (const auto& [pts, picture] : yuv_frames) pictures.insert(tight_planes(picture));
  EXPECT_GE(pictures.size(), 20u);
  for (auto* frames : {&raw_frames, &yuv_frames}) {
    for (auto& [pts, sample] : *frames) gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

// Whole frames go from the X server straight into memory of their own: a frame held downstream keeps
// its picture while later ones are taken, more of them than the source has such memory for, and
// after the capture has ended and let go of the X server.
TEST_F(ScreenSourceTest, held_whole_frames_keep_their_pictures_after_the_capture_ends) {
  auto server = testing::XvfbServer::start(640, 480);
  ASSERT_TRUE(server) << server.error();
  const testing::ScopedEnv display("DISPLAY", (*server)->display());
  Painter painter((*server)->display());
  ASSERT_TRUE(painter.ok());
  auto source =
      screen_->make_element("video_source", ScreenRect{.left = 0, .top = 0, .width = 640, .height = 480});
  ASSERT_TRUE(source) << source.error().text();
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "max-buffers", 0U, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), *source, sink, nullptr);
  ASSERT_TRUE(gst_element_link(*source, sink));
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // The whole screen in a grey of its own each time: shade i + 1 of 12.
  constexpr int kPaints = 12;
  std::this_thread::sleep_for(milliseconds(300));
  for (int i = 0; i < kPaints; ++i) {
    painter.fill(0, 0, 640, 480, static_cast<unsigned long>(i + 1) * 0x111111u);
    std::this_thread::sleep_for(milliseconds(80));
  }
  std::this_thread::sleep_for(milliseconds(300));
  auto frames = take_samples(sink);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);

  // Each frame is one shade from corner to corner, the shades in the order they were painted.
  std::vector<int> shades;
  for (auto& [pts, sample] : frames) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    ASSERT_EQ(map.size, 640u * 480u * 4u);
    std::uint32_t first = 0;
    std::memcpy(&first, map.data, sizeof first);
    first &= 0xffffffu;
    bool even = true;
    for (gsize at = 0; at < map.size && even; at += 4) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, map.data + at, sizeof pixel);
      even = (pixel & 0xffffffu) == first;
    }
    gst_buffer_unmap(buffer, &map);
    EXPECT_TRUE(even) << "the frame at " << pts << " is not one shade";
    EXPECT_EQ(first % 0x111111u, 0u) << std::hex << first;
    shades.push_back(static_cast<int>(first / 0x111111u));
    gst_sample_unref(sample);
  }
  EXPECT_TRUE(std::is_sorted(shades.begin(), shades.end()));
  // More frames held than the source has segments for, though a starved source may miss a shade.
  EXPECT_GE(std::set<int>(shades.begin(), shades.end()).size(), static_cast<std::size_t>(kPaints / 2));
  ASSERT_FALSE(shades.empty());
  EXPECT_EQ(shades.back(), kPaints);
}

}  // namespace
}  // namespace velkor::platform
