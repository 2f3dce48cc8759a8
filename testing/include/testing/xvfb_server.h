#pragma once

// A private Xvfb for tests that change the screen size, move the pointer deterministically or take
// the X server away: started with a given screen size on a display number it picks itself
// (-displayfd), split into RandR monitors with xrandr, stopped by pid.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/scratch_dir.h"

namespace velkor::testing {

// One RandR monitor of the screen, in root-window pixels.
struct XvfbMonitor {
  std::string name;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  bool primary = false;
};

class XvfbServer {
 public:
  // Starts `Xvfb -displayfd 1 -screen 0 WxHx24 -noreset` with `extra_args` (such as "-extension
  // RANDR") and waits until it names its display.
  static std::expected<std::unique_ptr<XvfbServer>, std::string> start(
      std::int32_t width, std::int32_t height, std::vector<std::string> extra_args = {});
  // The shared test screen's layout: 3840x1080 split into LEFT (primary, 1920x1080+0+0) and RIGHT
  // (1920x1080+1920+0).
  static std::expected<std::unique_ptr<XvfbServer>, std::string> start_left_right();

  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer();

  // ":N", for XOpenDisplay or DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::string log() const;

  // Replaces the server's monitors with these, in this order (the first takes the screen's output,
  // the others none), with `xrandr --setmonitor`.
  std::expected<void, std::string> set_monitors(const std::vector<XvfbMonitor>& monitors);

  // Stops the server by pid (SIGTERM, then SIGKILL). Idempotent.
  void stop();
  // Kills it at once (SIGKILL), as a crashing server would go. Its display number stays taken
  // until this object goes, so no other server answers on it meanwhile: connecting to it is
  // refused, as to a dead server. Fails when the number could not be held (the server is killed
  // all the same), so a test that needs it can say so instead of meeting a parallel test's server.
  std::expected<void, std::string> kill();
  // After kill(): a new server on the same display number and screen, as a display that comes back.
  std::expected<void, std::string> start_again();

 private:
  XvfbServer(ScratchDir dir, ChildProcess process, std::string display, std::vector<std::string> argv)
      : dir_(std::move(dir)),
        process_(std::move(process)),
        display_(std::move(display)),
        argv_(std::move(argv)) {}

  ScratchDir dir_;
  std::optional<ChildProcess> process_;
  std::string display_;
  std::vector<std::string> argv_;  // how it was started, "-displayfd 1" asking for a free number
  std::optional<std::string> reserved_lock_;
  std::vector<int> held_listeners_;  // the killed server's listening sockets, shut down
  // A directory where the killed server's socket file was.
  std::optional<std::string> reserved_socket_dir_;
};

}  // namespace velkor::testing
