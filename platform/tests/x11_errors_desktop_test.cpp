/*
 * Provokes real X protocol errors and the loss of a server, and checks who hears of them: the
 * connection at fault, a registered handler or the log. Requests on a bogus window are the
 * trigger, and each is followed by a sync, because Xlib buffers requests and errors arrive
 * asynchronously. The loss test starts a server of its own, so that killing it leaves the default
 * display running for the connection that must survive.
 */
#include "platform/x11_errors.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/log.h"
#include "testing/xvfb_server.h"

namespace velkor::platform {
namespace {

// A window id no client was given: every request on it fails with BadWindow.
constexpr Window kX11ErrorsTestBogusWindow = 0x1fffffe;

// A failure is recorded without ending the test, so callers must check for null before using the
// result.
std::unique_ptr<XConnection> open_x_connection_or_fail(std::string_view name = {}) {
  auto connection = XConnection::open(name);
  if (!connection) ADD_FAILURE() << connection.error().text();
  return connection ? std::move(*connection) : nullptr;
}

bool x11_errors_log_has(const common::LogCapture& capture, std::string_view part) {
  for (const auto& line : capture.lines())
    if (line.target == kX11LogTarget && line.text.find(part) != std::string::npos) return true;
  return false;
}

TEST(X11ErrorsTest, AnErrorReachesTheHandlerOfItsOwnConnectionOnly) {
  auto failing = open_x_connection_or_fail();
  auto quiet = open_x_connection_or_fail();
  ASSERT_TRUE(failing && quiet);

  XMapWindow(failing->display(), kX11ErrorsTestBogusWindow);
  // Mapping the root window is a valid request, so this connection has traffic but no error to
  // report.
  XMapWindow(quiet->display(), DefaultRootWindow(quiet->display()));
  ASSERT_TRUE(failing->sync());
  ASSERT_TRUE(quiet->sync());

  const auto error = failing->take_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error_code, BadWindow);
  EXPECT_EQ(error->request_code, X_MapWindow);
  EXPECT_EQ(error->resource_id, kX11ErrorsTestBogusWindow);
  EXPECT_NE(error->text.find("BadWindow"), std::string::npos) << error->text;
  EXPECT_FALSE(failing->take_error()) << "taken errors are forgotten";
  EXPECT_FALSE(quiet->take_error());
  EXPECT_FALSE(failing->lost());
}

TEST(X11ErrorsTest, AnErrorOnAnUnregisteredConnectionIsLoggedAndTheProcessGoesOn) {
  install_x_error_dispatcher();
  common::LogCapture capture;
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XMapWindow(display, kX11ErrorsTestBogusWindow);
  XSync(display, False);
  XCloseDisplay(display);
  EXPECT_TRUE(x11_errors_log_has(capture, "X error on a connection nobody registered: BadWindow"));
}

TEST(X11ErrorsTest, ARegistrationEndsWithItsOwnerAndALaterOneReplacesIt) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  int first_errors = 0;
  int second_errors = 0;
  auto first = register_x_display(display, [&](const XProtocolError&) { ++first_errors; }, {});
  XMapWindow(display, kX11ErrorsTestBogusWindow);
  XSync(display, False);
  {
    // Registered while the first is still active, so it takes over the display; it ends with this
    // block.
    const auto second = register_x_display(display, [&](const XProtocolError&) { ++second_errors; }, {});
    // Ending the replaced registration leaves the later one in place.
    first.reset();
    XMapWindow(display, kX11ErrorsTestBogusWindow);
    XSync(display, False);
  }
  common::LogCapture capture;
  // Both registrations are over, so this third error reaches neither counter and goes to the log.
  // The capture starts only now, so the earlier errors cannot satisfy the check.
  XMapWindow(display, kX11ErrorsTestBogusWindow);
  XSync(display, False);
  XCloseDisplay(display);
  EXPECT_EQ(first_errors, 1);
  EXPECT_EQ(second_errors, 1);
  EXPECT_TRUE(x11_errors_log_has(capture, "nobody registered"));
}

TEST(X11ErrorsTest, AKilledServerCostsItsConnectionsNotTheProcess) {
  auto server = testing::XvfbServer::start(640, 480);
  ASSERT_TRUE(server) << server.error();
  auto doomed = open_x_connection_or_fail((*server)->display());
  // Left alone until it is closed: the close is the first to meet the loss.
  auto idle = open_x_connection_or_fail((*server)->display());
  Display* raw = XOpenDisplay((*server)->display().c_str());
  auto elsewhere = open_x_connection_or_fail();
  ASSERT_TRUE(doomed && idle && raw && elsewhere);
  int lost_calls = 0;
  auto registration = register_x_display(raw, {}, [&] { ++lost_calls; });
  // Shows that the connection works before the kill, so the failure afterwards comes from the
  // loss.
  ASSERT_TRUE(doomed->sync());

  (*server)->kill();
  const auto result = doomed->sync();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, XConnectionErrorKind::kLost);
  EXPECT_EQ(result.error().text(), "X server connection lost");
  EXPECT_TRUE(doomed->lost());
  // This only queues a request; the sync makes Xlib talk to the dead server, which calls the loss
  // handler once.
  XNoOp(raw);
  XSync(raw, False);
  EXPECT_EQ(lost_calls, 1);
  // Xlib refuses further requests on the lost connection instead of failing again.
  XNoOp(raw);
  XSync(raw, False);
  EXPECT_EQ(lost_calls, 1);
  // Ended before the display is closed, so the registration does not outlive the Display it was
  // made for.
  registration.reset();
  // Closed on another thread than the one that met the loss, as a task resumed elsewhere would.
  std::thread([&] {
    XCloseDisplay(raw);
    doomed.reset();
  }).join();
  {
    // Captured only after the other two connections to the killed server are closed, so the logged
    // loss must come from closing the idle one.
    common::LogCapture capture;
    idle.reset();
    EXPECT_TRUE(x11_errors_log_has(capture, "X server connection lost"));
    EXPECT_FALSE(x11_errors_log_has(capture, "nobody registered")) << "the loss is its own connection's";
  }

  // Other connections go on.
  XMapWindow(elsewhere->display(), kX11ErrorsTestBogusWindow);
  // The sync succeeds and the error is still delivered, so both paths work after the loss
  // elsewhere.
  ASSERT_TRUE(elsewhere->sync());
  EXPECT_TRUE(elsewhere->take_error());
}

}  // namespace
}  // namespace velkor::platform
