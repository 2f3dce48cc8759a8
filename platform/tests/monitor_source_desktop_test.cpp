#include "platform/monitor_source.h"

#include <X11/Xlib.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "testing/xvfb_server.h"

namespace velkor::platform {
namespace {

// The screen capture grabs the X server around every frame and, inside the grab, takes Xlib's
// process-wide lock (as XSetErrorHandler does). An enumeration meanwhile (a viewer's create reply) must
// wait for the grab without holding that lock, or the capture, the enumeration and the whole display
// stop for good. In a child process, which a deadlock ends by its alarm.
TEST(MonitorSourceDeathTest, AnEnumerationDuringACaptureGrabInThisProcessEndsWithTheGrab) {
  auto server = testing::XvfbServer::start(1280, 800);
  ASSERT_TRUE(server) << server.error();
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ::alarm(10);
        auto monitors = MonitorSource::create((*server)->display());
        // The display probe, before any capture starts.
        const auto probed = monitors->enumerate();
        Display* capture = XOpenDisplay((*server)->display().c_str());
        if (capture == nullptr) std::_Exit(2);
        XGrabServer(capture);
        XSync(capture, False);
        auto during = std::async(std::launch::async, [&] { return monitors->enumerate(); });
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

// The kept connection never answers for a server that is gone, with RandR 1.5 and without it (where
// Xlib knows the root window's size and the extension's absence without asking the server).
TEST(MonitorSourceTest, AnEnumerationAfterItsServerWentIsEmpty) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-extension", "RANDR"}}) {
    auto server = testing::XvfbServer::start(640, 480, args);
    ASSERT_TRUE(server) << server.error();
    auto monitors = MonitorSource::create((*server)->display());
    ASSERT_EQ(monitors->enumerate().size(), 1U);
    const auto killed = (*server)->kill();
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_TRUE(monitors->enumerate().empty()) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace velkor::platform
