#include "platform/screen_source.h"

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::platform {
namespace {

struct CapturedFrame {
  std::string format;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Runs `source ! appsink` until the first buffer and answers the caps it arrived with.
CapturedFrame first_frame_of(GstElement* source) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
  EXPECT_TRUE(gst_element_link(source, sink));
  EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  CapturedFrame frame;
  GstSample* sample = nullptr;
  g_signal_emit_by_name(sink, "try-pull-sample", static_cast<GstClockTime>(10 * GST_SECOND), &sample);
  if (sample) {
    const GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    frame.format = gst_structure_get_string(caps, "format");
    gst_structure_get_int(caps, "width", &frame.width);
    gst_structure_get_int(caps, "height", &frame.height);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return frame;
}

class ScreenSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  std::shared_ptr<ScreenSource> screen_ = ScreenSource::create();
};

TEST_F(ScreenSourceTest, gives_bgrx_frames_of_the_monitor_it_is_aimed_at) {
  // RIGHT of the shared test screen, then a smaller rectangle inside it after re-aiming.
  auto element = screen_->make_element("video_source", ScreenRect{.left = 1920, .top = 0, .width = 1920, .height = 1080});
  ASSERT_TRUE(element) << element.error();
  gst_object_ref_sink(*element);
  gboolean pointer = TRUE;
  gboolean damage = TRUE;
  gboolean timestamps = FALSE;
  g_object_get(*element, "show-pointer", &pointer, "use-damage", &damage, "do-timestamp", &timestamps, nullptr);
  EXPECT_FALSE(pointer);
  EXPECT_FALSE(damage);
  EXPECT_TRUE(timestamps);
  EXPECT_EQ(std::string(GST_OBJECT_NAME(*element)), "video_source");

  auto frame = first_frame_of(*element);
  EXPECT_EQ(frame.format, "BGRx");
  EXPECT_EQ(frame.width, 1920);
  EXPECT_EQ(frame.height, 1080);

  GstElement* again = gst_element_factory_make("ximagesrc", nullptr);
  ASSERT_TRUE(screen_->point_at(again, ScreenRect{.left = 2000, .top = 100, .width = 640, .height = 480}));
  guint startx = 0, starty = 0, endx = 0, endy = 0;
  g_object_get(again, "startx", &startx, "starty", &starty, "endx", &endx, "endy", &endy, nullptr);
  EXPECT_EQ(std::vector<guint>({startx, starty, endx, endy}), std::vector<guint>({2000, 100, 2639, 579}));
  frame = first_frame_of(again);
  EXPECT_EQ(frame.width, 640);
  EXPECT_EQ(frame.height, 480);
  gst_object_unref(*element);
}

TEST_F(ScreenSourceTest, refuses_rectangles_without_area_or_off_the_root_window) {
  const std::vector<ScreenRect> refused{
      {.left = 0, .top = 0, .width = 0, .height = 1080},
      {.left = 0, .top = 0, .width = 1920, .height = -1},
      {.left = -1, .top = 0, .width = 1920, .height = 1080},
      {.left = 0, .top = 2147483600, .width = 10, .height = 100},
  };
  GstElement* element = gst_element_factory_make("ximagesrc", nullptr);
  gst_object_ref_sink(element);
  for (const ScreenRect& rect : refused) {
    EXPECT_FALSE(screen_->make_element("video_source", rect)) << rect.left << "," << rect.top;
    EXPECT_FALSE(screen_->point_at(element, rect)) << rect.left << "," << rect.top;
  }
  gst_object_unref(element);
}

}  // namespace
}  // namespace velkor::platform
