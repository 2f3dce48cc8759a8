/*
 * Checks the two calculations that join desktop and capture coordinates, on plain values and
 * without a display. capture_geometry_for turns a monitor's size and origin into a geometry;
 * to_capture_pixels then maps desktop points with that geometry's scale and origin. The first test
 * runs a table of sizes through the former, the second feeds its results to the latter, once
 * scaled and once not.
 */
#include <gtest/gtest.h>

#include <vector>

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
    // The negative origin and the index must come through unchanged, whether or not the size is
    // scaled.
    const Monitor monitor{.width = c.width, .height = c.height, .left = -1280, .top = 200, .index = 3};
    const auto geometry = capture_geometry_for(monitor);
    EXPECT_EQ(geometry.capture_width, c.capture_width);
    EXPECT_EQ(geometry.capture_height, c.capture_height);
    // The table's scales are rounded to six decimals, as 1081 / 1080 is to 1.000926, so equality
    // would fail.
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
  // The origin goes first, then the scale: (2020 - 1920) / 2 = 50 and 50 / 2 = 25.
  EXPECT_EQ(to_capture_pixels(right_half, 2020, 50), std::pair(50, 25));
  EXPECT_EQ(to_capture_pixels(right_half, 1000, 51),
            std::pair(-460, 25));  // left of it: negative, toward zero
  const auto plain =
      capture_geometry_for({.width = 1920, .height = 1080, .left = 1920, .top = 100, .index = 1});
  // At scale 1.0 only the origin is subtracted, and points above the monitor are not clamped: 50 -
  // 100 = -50.
  EXPECT_EQ(to_capture_pixels(plain, 2021, 50), std::pair(101, -50));
}

}  // namespace
}  // namespace velkor::desktop
