// The program itself, on an X server of its own, driven from outside as a person would: it shows its
// window, enrols this machine by clicks on the real window against the simulated platform (a real
// keyring, nats-server and the daemon), keeps one instance per user, hides what is closed and quits
// from its tray.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/current_test.h"
#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/process.h"
#include "testing/scratch_dir.h"
#include "testing/secret_service.h"
#include "testing/sim_platform.h"
#include "testing/sni_watcher.h"
#include "testing/x_tools.h"
#include "testing/xvfb_server.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kAppWait = 60s;
// Where the setup screen's two buttons are in the main window (560 by 700 at the screen's corner, no
// window manager to move it): Continue on the first step, Join on the last.
constexpr std::int32_t kButtonX = 279;
constexpr std::int32_t kContinueY = 249;
constexpr std::int32_t kJoinY = 387;
// A point of either button away from its text.
constexpr std::int32_t kButtonFillX = 120;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path xdg(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::filesystem::path() : std::filesystem::path(value);
}

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = XvfbServer::start(1280, 800);
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::move(*x);
    auto bus = DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    // The keyring's scratch home points HOME and the XDG folders at private directories.
    auto keyring = SecretService::start(*bus_);
    ASSERT_TRUE(keyring) << keyring.error();
    keyring_ = std::move(*keyring);
    auto nats =
        NatsServer::start({.mode = NatsAuthMode::kOperatorJwt, .keep_files_when = current_test_failed});
    ASSERT_TRUE(nats) << nats.error();
    nats_ = std::move(*nats);
    state_.nats = nats_.get();
    auto sim = PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    {
      std::lock_guard lock(state_.mutex);
      state_.api_origin = sim_->origin();
    }
    register_default_platform_routes(*sim_, state_);

    // The desktop's page opener, recording instead of starting a browser.
    auto tools = ScratchDir::create("opener");
    ASSERT_TRUE(tools) << tools.error();
    tools_ = std::move(*tools);
    const auto opener = tools_->path() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                          << (tools_->path() / "opened.txt").string() << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }

  std::expected<ChildProcess, std::string> launch(std::vector<std::string> arguments,
                                                  const std::string& log_name) {
    arguments.insert(arguments.begin(), VELKOR_DESKTOP_PATH);
    const char* path = std::getenv("PATH");
    return ChildProcess::start(
        {.argv = arguments,
         .env = {{"DISPLAY", xvfb_->display()},
                 {"PATH", tools_->path().string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"VELKOR_API_ORIGIN", sim_->origin()},
                 // The release check stays on loopback, where nothing answers.
                 {"VELKOR_UPDATER_ENDPOINT", "https://127.0.0.1:9/client/updater/{{target}}/latest.json"}},
         .log_file = xdg("XDG_STATE_HOME") / log_name});
  }

  // The window of that title, once it exists.
  std::string window(const std::string& title) {
    std::string found;
    eventually(
        [&] {
          const auto windows = x_windows_named(xvfb_->display(), title);
          if (!windows.empty()) found = windows.front();
          return !found.empty();
        },
        kAppWait, 200ms);
    return found;
  }

  bool viewable(const std::string& window) {
    const auto info = x_window_info(xvfb_->display(), window);
    return info && info->viewable;
  }

  // The interface's accent colour (the primary buttons' fill) at this point of the screen.
  bool accent_at(std::int32_t x, std::int32_t y) {
    const auto pixel = x_pixel(xvfb_->display(), x, y);
    return pixel && pixel->blue > pixel->red + 60 && pixel->green > pixel->red + 40;
  }

  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<DbusSession> bus_;
  std::unique_ptr<SecretService> keyring_;
  std::unique_ptr<NatsServer> nats_;
  SimPlatformState state_;
  std::unique_ptr<PlatformSimulator> sim_;
  std::optional<ScratchDir> tools_;
};

TEST_F(ApplicationTest, ShowsSetupEnrolsByClicksAndQuitsFromTheTray) {
  auto watcher = SniWatcher::start(xdg("XDG_STATE_HOME") / "sni-watcher.log");
  ASSERT_TRUE(watcher) << watcher.error();
  auto app = launch({}, "app.out");
  ASSERT_TRUE(app) << app.error();

  const auto main = window("Velkor");
  ASSERT_FALSE(main.empty()) << app->read_log();
  ASSERT_TRUE(
      eventually([&] { return viewable(main) && accent_at(kButtonFillX, kContinueY); }, kAppWait, 200ms))
      << app->read_log();
  const auto shot = xdg("XDG_STATE_HOME") / "setup.png";
  ASSERT_TRUE(x_screenshot(xvfb_->display(), shot));
  EXPECT_GT(std::filesystem::file_size(shot), 0u);
  // The indicator exists from the start but is not shown while nobody views this desktop.
  const auto indicator = window("Being viewed");
  ASSERT_FALSE(indicator.empty());
  EXPECT_FALSE(viewable(indicator));

  ASSERT_TRUE(x_click(xvfb_->display(), kButtonX, kContinueY));
  const auto opened = tools_->path() / "opened.txt";
  ASSERT_TRUE(eventually([&] { return !read_file(opened).empty(); }, kAppWait, 100ms)) << app->read_log();
  EXPECT_TRUE(read_file(opened).starts_with(sim_->origin())) << read_file(opened);

  // The simulator approves at the first poll; then the workspaces are offered and Join is armed.
  ASSERT_TRUE(eventually([&] { return accent_at(kButtonFillX, kJoinY); }, kAppWait, 200ms))
      << app->read_log();
  ASSERT_TRUE(x_click(xvfb_->display(), kButtonX, kJoinY));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(state_.mutex);
        return state_.computes.size() == 1;
      },
      kAppWait, 200ms))
      << app->read_log();
  ASSERT_TRUE(
      eventually([&] { return app->read_log().find("connection epoch established") != std::string::npos; },
                 kAppWait, 200ms))
      << app->read_log();
  const auto state_file = xdg("XDG_DATA_HOME") / "com.velkor.desktop" / "compute-state.json";
  EXPECT_TRUE(std::filesystem::exists(state_file));

  // Running: the tray's Settings is armed; Quit stops the daemon and ends the program with 0.
  ASSERT_TRUE((*watcher)->ask("wait-item").value_or("").starts_with("item "));
  const auto settings_armed = [&] {
    const auto rows = (*watcher)->layout();
    return std::find(rows.begin(), rows.end(), "standard 1 Settings") != rows.end();
  };
  ASSERT_TRUE(eventually(settings_armed, kAppWait, 200ms));
  ASSERT_TRUE((*watcher)->ask("click Quit").value_or("").starts_with("clicked "));
  const auto exit = app->wait_for_exit(kAppWait);
  ASSERT_TRUE(exit) << app->read_log();
  EXPECT_EQ(exit->code, 0) << exit->describe();

  // What the program logged, in its log file too, carries no machine seed.
  const auto log = read_file(xdg("XDG_STATE_HOME") / "com.velkor.desktop" / "logs" / "Velkor.log");
  EXPECT_NE(log.find("[velkor_compute_core::daemon][INFO]"), std::string::npos);
  EXPECT_FALSE(std::regex_search(log + app->read_log(), std::regex("S[UAO][A-Z2-7]{56}")));
}

TEST_F(ApplicationTest, KeepsOneInstanceLaunchedAtLoginHiddenAndHidesAClosedWindow) {
  auto app = launch({"--autostart"}, "first.out");
  ASSERT_TRUE(app) << app.error();
  const auto main = window("Velkor");
  ASSERT_FALSE(main.empty()) << app->read_log();
  ASSERT_FALSE(window("Being viewed").empty()) << app->read_log();
  // Both windows exist once setup has run; a main window about to be shown would be within moments.
  EXPECT_FALSE(eventually([&] { return viewable(main); }, 3s, 100ms));

  const auto second = [&](std::vector<std::string> arguments, const std::string& log) {
    auto other = launch(std::move(arguments), log);
    EXPECT_TRUE(other) << other.error();
    if (!other) return std::optional<ExitStatus>();
    return other->wait_for_exit(kAppWait);
  };
  const auto hidden_again = second({"--autostart"}, "second.out");
  ASSERT_TRUE(hidden_again);
  EXPECT_EQ(hidden_again->code, 0);
  EXPECT_FALSE(viewable(main));
  // Only the whole argument counts.
  const auto shown = second({"--Autostart"}, "third.out");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->code, 0);
  ASSERT_TRUE(eventually([&] { return viewable(main); }, kAppWait, 100ms));

  // Closing only hides: the program and its window live on, and a later launch shows it again.
  ASSERT_TRUE(x_request_close(xvfb_->display(), main));
  ASSERT_TRUE(eventually([&] { return !viewable(main); }, kAppWait, 100ms));
  EXPECT_TRUE(app->running());
  const auto again = second({}, "fourth.out");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 0);
  EXPECT_TRUE(eventually([&] { return viewable(main); }, kAppWait, 100ms));
  EXPECT_TRUE(app->running());
}

}  // namespace
}  // namespace velkor::testing
