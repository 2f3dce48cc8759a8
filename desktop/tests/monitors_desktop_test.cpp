/*
 * Runs monitor enumeration against X servers and hands the resulting list to the lookups for the
 * first monitor, a monitor by index and the display map. The tests cover a shared server with two
 * monitors, a display number without a server, and servers started by the test itself. The lookups
 * take the list as an argument, so one enumeration serves several of them within a test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "desktop/monitors.h"
#include "platform/monitor_source.h"
#include "testing/scoped_env.h"
#include "testing/xvfb_server.h"

namespace velkor::desktop {
namespace {

// The shared test X server: a 3840x1080 screen, LEFT (primary) and RIGHT side by side.
const Monitor kMonitorsTestSharedLeft{
    .width = 1920, .height = 1080, .left = 0, .top = 0, .index = 0, .primary = true};
// Starts where LEFT ends, at x = 1920; the index is the position in the enumerated list.
const Monitor kMonitorsTestSharedRight{
    .width = 1920, .height = 1080, .left = 1920, .top = 0, .index = 1, .primary = false};

TEST(MonitorsTest, TheSharedServersMonitorsInOrderWithThePrimaryFlag) {
  const std::vector<Monitor> monitors = platform::MonitorSource::create()->enumerate();
  // The order matters as much as the content, because the lookups below select by position.
  EXPECT_EQ(monitors, (std::vector<Monitor>{kMonitorsTestSharedLeft, kMonitorsTestSharedRight}));

  const auto first = first_monitor_capture_size(monitors);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, capture_geometry_for(kMonitorsTestSharedLeft));

  const auto right = monitor_capture_size(monitors, 1);
  ASSERT_TRUE(right) << right.error().text();
  EXPECT_EQ(right->second, kMonitorsTestSharedRight);
  EXPECT_EQ(right->first.monitor_left, 1920);
  EXPECT_EQ(right->first.capture_width, 1920);

  // Two monitors make 0 and 1 the valid indices, so 2 is the first one beyond the list.
  const auto beyond = monitor_capture_size(monitors, 2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, MonitorErrorKind::kIndexOutOfRange);
  EXPECT_EQ(beyond.error().text(), "monitor index 2 out of range");

  // Both displays offer the same pair of rates, keyed 0 and 1.
  const std::unordered_map<std::uint32_t, std::uint32_t> rates{{0, 30}, {1, 60}};
  EXPECT_EQ(list_displays(monitors),
            (DisplayMap{{0, DisplayInfo{1920, 1080, rates}}, {1, DisplayInfo{1920, 1080, rates}}}));
}

TEST(MonitorsTest, WithoutADisplayThereAreNoMonitors) {
  // A display number nobody serves.
  const testing::ScopedEnv display("DISPLAY", ":65000");
  // The result of create() is used at once: a missing server shows as an empty list, not as a
  // failed creation.
  const std::vector<Monitor> monitors = platform::MonitorSource::create()->enumerate();
  EXPECT_TRUE(monitors.empty());
  const auto first = first_monitor_capture_size(monitors);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, MonitorErrorKind::kNoMonitors);
  EXPECT_EQ(first.error().text(), "no monitors found");
  // In an empty list even index 0 is out of range, so this lookup reports a different error from
  // the one for the first monitor.
  EXPECT_EQ(monitor_capture_size(monitors, 0).error().text(), "monitor index 0 out of range");
  EXPECT_TRUE(list_displays(monitors).empty());
}

TEST(MonitorsTest, ATallMonitorIsCapturedScaledAndAServerWithoutRandrIsOneMonitor) {
  // The screen has room for both monitors side by side: 1920 + 3840 = 5760 wide, and 2160 high for
  // the taller one.
  auto tall = testing::XvfbServer::start(5760, 2160);
  ASSERT_TRUE(tall) << tall.error();
  const auto set = (*tall)->set_monitors({{.name = "LEFT", .width = 1920, .height = 1080, .primary = true},
                                          {.name = "RIGHT", .width = 3840, .height = 2160, .left = 1920}});
  ASSERT_TRUE(set) << set.error();
  {
    // The layout has to be set before this enumeration. The scale is 2160 / 1080 = 2.0 and the
    // width 3840 / 2160 * 1080 = 1920, already divisible by 8, while the monitor's own size and
    // origin stay in desktop pixels.
    const auto right =
        monitor_capture_size(platform::MonitorSource::create((*tall)->display())->enumerate(), 1);
    ASSERT_TRUE(right) << right.error().text();
    EXPECT_EQ(right->first, (CaptureGeometry{.scale = 2.0,
                                             .capture_width = 1920,
                                             .capture_height = 1080,
                                             .monitor_width = 3840,
                                             .monitor_height = 2160,
                                             .monitor_left = 1920,
                                             .monitor_top = 0,
                                             .monitor_index = 1}));
  }

  // With the extension switched off there are no monitors to ask for, so the whole screen is
  // reported as a single primary one.
  auto plain = testing::XvfbServer::start(1600, 900, {"-extension", "RANDR"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(platform::MonitorSource::create((*plain)->display())->enumerate(),
            (std::vector<Monitor>{{.width = 1600, .height = 900, .primary = true}}));
}

}  // namespace
}  // namespace velkor::desktop
