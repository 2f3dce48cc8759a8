#include <gtest/gtest.h>

#include <vector>

#include "desktop/cursor_image.h"
#include "desktop/monitors.h"

namespace velkor::desktop {
namespace {

struct CaptureRuleCase {
  std::int32_t width;
  std::int32_t height;
  std::int32_t capture_width;
  std::int32_t capture_height;
  double scale;
};

TEST(CaptureGeometryTest, TheCaptureSizeRuleKeepsAtMost1080LinesAndAWidthDivisibleBy8WhenScaled) {
  const std::vector<CaptureRuleCase> cases = {
      {1366, 768, 1366, 768, 1.0},         // low monitors keep their own width, even off the 8 grid
      {1920, 1080, 1920, 1080, 1.0},       //
      {1920, 1081, 1912, 1080, 1.000926},  // 1918.22 truncated, then down to the 8 grid
      {1920, 1200, 1728, 1080, 1.111111},  //
      {2560, 1440, 1920, 1080, 1.333333},  //
      {3440, 1440, 2576, 1080, 1.333333},  // 2580 down to the 8 grid
      {3840, 2160, 1920, 1080, 2.0},       //
      {5120, 1440, 3840, 1080, 1.333333},  //
      {1440, 2560, 600, 1080, 2.370370},   // portrait: 607.5 truncated, then down to the grid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const Monitor monitor{.width = c.width, .height = c.height, .left = -1280, .top = 200, .index = 3};
    const auto geometry = capture_geometry_for(monitor);
    EXPECT_EQ(geometry.capture_width, c.capture_width);
    EXPECT_EQ(geometry.capture_height, c.capture_height);
    EXPECT_NEAR(geometry.scale, c.scale, 1e-6);
    EXPECT_EQ(geometry.monitor_width, c.width);
    EXPECT_EQ(geometry.monitor_height, c.height);
    EXPECT_EQ(geometry.monitor_left, -1280);
    EXPECT_EQ(geometry.monitor_top, 200);
    EXPECT_EQ(geometry.monitor_index, 3u);
  }
}

TEST(CaptureGeometryTest, ADesktopPointMapsToCapturePixelsOfTheMonitor) {
  const auto right_half =
      capture_geometry_for({.width = 3840, .height = 2160, .left = 1920, .top = 0, .index = 1});
  EXPECT_EQ(to_capture_pixels(right_half, 2020, 50), std::pair(50, 25));
  EXPECT_EQ(to_capture_pixels(right_half, 1000, 51),
            std::pair(-460, 25));  // left of it: negative, toward zero
  const auto plain =
      capture_geometry_for({.width = 1920, .height = 1080, .left = 1920, .top = 100, .index = 1});
  EXPECT_EQ(to_capture_pixels(plain, 2021, 50), std::pair(101, -50));
}

struct UnpremultiplyCase {
  unsigned long argb;
  std::vector<std::uint8_t> rgba;
};

TEST(CursorImageTest, PremultipliedArgbBecomesStraightRgba) {
  const std::vector<UnpremultiplyCase> cases = {
      {0xff123456UL, {0x12, 0x34, 0x56, 0xff}},   // opaque: unchanged
      {0x80402010UL, {128, 64, 32, 0x80}},        // half alpha: colours doubled, rounded
      {0x01010000UL, {255, 0, 0, 1}},             // lowest alpha
      {0x00000000UL, {0, 0, 0, 0}},               // transparent
      {0x00ffffffUL, {0, 0, 0, 0}},               // transparent with stray colour: no colour kept
      {0x10ff0000UL, {255, 0, 0, 0x10}},          // colour above alpha: held at 255
      {0xdeadbeefff00ff00UL, {0, 255, 0, 0xff}},  // the high half of the 64-bit word is not pixel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.argb);
    const std::vector<unsigned long> pixels{c.argb};
    EXPECT_EQ(premultiplied_argb_to_rgba(pixels), c.rgba);
  }
  const std::vector<unsigned long> row{0xff0000ffUL, 0x80000080UL};
  EXPECT_EQ(premultiplied_argb_to_rgba(row), (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 0, 255, 128}));
}

}  // namespace
}  // namespace velkor::desktop
