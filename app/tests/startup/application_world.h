#pragma once
// The world the program itself is driven in from outside, as a person would: an X server of its own
// (1280 by 800, no window manager), a private bus with gnome-keyring (whose scratch home points HOME and
// the XDG folders at private directories), nats-server in JWT mode, the simulated platform and a
// recording page opener on PATH. The program's windows are found by title and read by their pixels.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/current_test.h"
#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/platform_world.h"
#include "testing/process.h"
#include "testing/scratch_dir.h"
#include "testing/secret_service.h"
#include "testing/sim_platform.h"
#include "testing/x_tools.h"
#include "testing/xvfb_server.h"

namespace velkor::testing {

inline constexpr auto kAppWait = std::chrono::seconds(60);
inline constexpr std::int32_t kScreenWidth = 1280;
inline constexpr std::int32_t kScreenHeight = 800;
// Where the setup screen's two buttons are in the main window (560 by 700 at the screen's corner, no
// window manager to move it): Continue on the first step, Join on the last.
inline constexpr std::int32_t kButtonX = 279;
inline constexpr std::int32_t kContinueY = 249;
inline constexpr std::int32_t kJoinY = 387;
// A point of either button away from its text.
inline constexpr std::int32_t kButtonFillX = 120;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::filesystem::path xdg(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::filesystem::path() : std::filesystem::path(value);
}

class ApplicationWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    auto x = XvfbServer::start(screen_width_, screen_height_);
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::move(*x);
    auto bus = DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    auto keyring = SecretService::start(*bus_);
    ASSERT_TRUE(keyring) << keyring.error();
    keyring_ = std::move(*keyring);
    const auto world =
        world_.start({.routes = {register_default_platform_routes}, .keep_files_when = current_test_failed});
    ASSERT_TRUE(world) << world.error();

    // The desktop's page opener, recording instead of starting a browser.
    auto tools = ScratchDir::create("opener");
    ASSERT_TRUE(tools) << tools.error();
    tools_ = std::move(*tools);
    const auto opener = tools_->path() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_record().string() << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }

  // The environment every launch of the program gets: this X server, the opener, the simulator.
  std::map<std::string, std::string> program_env() const {
    const char* path = std::getenv("PATH");
    return {{"DISPLAY", xvfb_->display()},
            {"PATH", tools_->path().string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"VELKOR_API_ORIGIN", sim_->origin()}};
  }

  // The pages the program asked the desktop to open, one per line.
  std::filesystem::path opened_record() const { return tools_->path() / "opened.txt"; }

  static std::filesystem::path log_path() {
    return xdg("XDG_STATE_HOME") / "com.velkor.desktop" / "logs" / "Velkor.log";
  }

  // The window of that title, once it exists.
  std::string window(const std::string& title) {
    using namespace std::chrono_literals;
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

  std::optional<XWindowInfo> info(const std::string& window) {
    auto found = x_window_info(xvfb_->display(), window);
    if (!found) return std::nullopt;
    return *found;
  }

  bool viewable(const std::string& window) {
    const auto found = info(window);
    return found && found->viewable;
  }

  // The interface's accent colour (the primary buttons' fill) at this point of the screen.
  bool accent_at(std::int32_t x, std::int32_t y) {
    const auto pixel = x_pixel(xvfb_->display(), x, y);
    return pixel && pixel->blue > pixel->red + 60 && pixel->green > pixel->red + 40;
  }

  // The setup screen painted, Continue clicked, then Join once the simulator approved the sign-in and
  // the workspaces are offered; true once the platform holds the new machine.
  bool enrol_by_clicks(ChildProcess& app) {
    using namespace std::chrono_literals;
    if (!eventually([&] { return accent_at(kButtonFillX, kContinueY); }, kAppWait, 200ms)) {
      ADD_FAILURE() << "the setup screen was not painted\n" << app.read_log();
      return false;
    }
    if (!x_click(xvfb_->display(), kButtonX, kContinueY)) return false;
    if (!eventually([&] { return accent_at(kButtonFillX, kJoinY); }, kAppWait, 200ms)) {
      ADD_FAILURE() << "Join was never armed\n" << app.read_log();
      return false;
    }
    if (!x_click(xvfb_->display(), kButtonX, kJoinY)) return false;
    const bool enrolled = eventually(
        [&] {
          std::lock_guard lock(state_.mutex);
          return state_.computes.size() == 1;
        },
        kAppWait, 200ms);
    if (!enrolled) ADD_FAILURE() << "the platform holds no new machine\n" << app.read_log();
    return enrolled;
  }

  // The screen's size; a derived world may change it before SetUp.
  std::int32_t screen_width_ = kScreenWidth;
  std::int32_t screen_height_ = kScreenHeight;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<DbusSession> bus_;
  std::unique_ptr<SecretService> keyring_;
  // The simulated platform; its parts under the names the tests use.
  PlatformWorld world_;
  std::unique_ptr<NatsServer>& nats_ = world_.nats;
  SimPlatformState& state_ = world_.state;
  std::unique_ptr<PlatformSimulator>& sim_ = world_.sim;
  std::optional<ScratchDir> tools_;
};

}  // namespace velkor::testing
