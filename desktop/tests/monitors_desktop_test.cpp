#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <vector>

#include "desktop/monitors.h"
#include "testing/scoped_env.h"
#include "testing/xvfb_server.h"

namespace velkor::desktop {
namespace {

// The shared test X server: a 3840x1080 screen, LEFT (primary) and RIGHT side by side.
const Monitor kMonitorsTestSharedLeft{
    .width = 1920, .height = 1080, .left = 0, .top = 0, .index = 0, .primary = true};
const Monitor kMonitorsTestSharedRight{
    .width = 1920, .height = 1080, .left = 1920, .top = 0, .index = 1, .primary = false};

TEST(MonitorsTest, TheSharedServersMonitorsInOrderWithThePrimaryFlag) {
  EXPECT_EQ(enumerate_monitors(), (std::vector<Monitor>{kMonitorsTestSharedLeft, kMonitorsTestSharedRight}));

  const auto first = first_monitor_capture_size();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, capture_geometry_for(kMonitorsTestSharedLeft));

  const auto right = monitor_capture_size(1);
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(right->second, kMonitorsTestSharedRight);
  EXPECT_EQ(right->first.monitor_left, 1920);
  EXPECT_EQ(right->first.capture_width, 1920);

  const auto beyond = monitor_capture_size(2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "monitor index 2 out of range");

  const std::unordered_map<std::uint32_t, std::uint32_t> rates{{0, 30}, {1, 60}};
  EXPECT_EQ(list_displays(),
            (DisplayMap{{0, DisplayInfo{1920, 1080, rates}}, {1, DisplayInfo{1920, 1080, rates}}}));
}

TEST(MonitorsTest, WithoutADisplayThereAreNoMonitors) {
  // A display number nobody serves.
  const testing::ScopedEnv display("DISPLAY", ":65000");
  EXPECT_TRUE(enumerate_monitors().empty());
  const auto first = first_monitor_capture_size();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "no monitors found");
  EXPECT_EQ(monitor_capture_size(0).error(), "monitor index 0 out of range");
  EXPECT_TRUE(list_displays().empty());
}

TEST(MonitorsTest, ATallMonitorIsCapturedScaledAndAServerWithoutRandrIsOneMonitor) {
  auto tall = testing::XvfbServer::start(5760, 2160);
  ASSERT_TRUE(tall) << tall.error();
  const auto set = (*tall)->set_monitors({{.name = "LEFT", .width = 1920, .height = 1080, .primary = true},
                                          {.name = "RIGHT", .width = 3840, .height = 2160, .left = 1920}});
  ASSERT_TRUE(set) << set.error();
  {
    const testing::ScopedEnv display("DISPLAY", (*tall)->display());
    const auto right = monitor_capture_size(1);
    ASSERT_TRUE(right) << right.error();
    EXPECT_EQ(right->first, (CaptureGeometry{.scale = 2.0,
                                             .capture_width = 1920,
                                             .capture_height = 1080,
                                             .monitor_width = 3840,
                                             .monitor_height = 2160,
                                             .monitor_left = 1920,
                                             .monitor_top = 0,
                                             .monitor_index = 1}));
  }

  auto plain = testing::XvfbServer::start(1600, 900, {"-extension", "RANDR"});
  ASSERT_TRUE(plain) << plain.error();
  const testing::ScopedEnv display("DISPLAY", (*plain)->display());
  EXPECT_EQ(enumerate_monitors(), (std::vector<Monitor>{{.width = 1600, .height = 900, .primary = true}}));
}

// The screen capture grabs the X server around every frame and, inside the grab, takes Xlib's
// process-wide lock (as XSetErrorHandler does). An enumeration meanwhile (a viewer's create reply) must
// wait for the grab without holding that lock, or the capture, the enumeration and the whole display
// stop for good. In a child process, which a deadlock ends by its alarm.
TEST(MonitorsDeathTest, AnEnumerationDuringACaptureGrabInThisProcessEndsWithTheGrab) {
  auto server = testing::XvfbServer::start(1280, 800);
  ASSERT_TRUE(server) << server.error();
  const testing::ScopedEnv display("DISPLAY", (*server)->display());
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ::alarm(10);
        // The display probe, before any capture starts.
        const auto probed = enumerate_monitors();
        Display* capture = XOpenDisplay(nullptr);
        if (capture == nullptr) std::_Exit(2);
        XGrabServer(capture);
        XSync(capture, False);
        auto during = std::async(std::launch::async, [] { return enumerate_monitors(); });
        // Time for the enumeration to reach the grabbed server; it cannot end before the grab does.
        (void)during.wait_for(std::chrono::milliseconds(300));
        XSetErrorHandler(XSetErrorHandler(nullptr));
        XUngrabServer(capture);
        XSync(capture, False);
        const bool same = during.get() == probed && !probed.empty();
        XCloseDisplay(capture);
        std::_Exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velkor::desktop
