// Monitors from RandR 1.5 (XRRGetMonitors), else the root window.
#include "platform/monitor_source.h"
#include "platform/x11_errors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velkor::platform {
namespace {

// The extension is queried before its version, and the version must be 1.5 or later: 1.4 fails,
// 1.5 and 2.0 pass.
bool has_randr_monitors(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

// Gives the whole X screen as one primary monitor at the origin, so two 1920x1080 outputs side by
// side come out as a single 3840x1080.
std::vector<Monitor> root_window_monitor(Display* display) {
  const int screen = DefaultScreen(display);
  return {Monitor{.width = DisplayWidth(display, screen),
                  .height = DisplayHeight(display, screen),
                  .left = 0,
                  .top = 0,
                  .index = 0,
                  .primary = true}};
}

std::vector<Monitor> enumerate_on(Display* display) {
  if (!has_randr_monitors(display)) {
    // Xlib answers this from what it learnt at the connection's start: a round trip finds out whether
    // the server is still there to be captured.
    XSync(display, False);
    return root_window_monitor(display);
  }
  int count = 0;
  // True asks for active monitors only. The array is one allocation, freed by the pointer on every
  // return; a null result gives an empty list.
  std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> infos(
      XRRGetMonitors(display, DefaultRootWindow(display), True, &count), &XRRFreeMonitors);
  std::vector<Monitor> monitors;
  if (!infos) return monitors;
  for (int i = 0; i < count; ++i) {
    const auto& info = infos.get()[i];
    monitors.push_back(Monitor{.width = info.width,
                               .height = info.height,
                               .left = info.x,
                               .top = info.y,
                               .index = static_cast<std::uint32_t>(monitors.size()),
                               .primary = info.primary != 0});
  }
  return monitors;
}

// Keeps one X connection between calls and replaces it once it is lost.
class RandrMonitorSource final : public MonitorSource {
 public:
  explicit RandrMonitorSource(std::string display) : display_(std::move(display)) {}

  std::vector<Monitor> enumerate() override {
    // Callers share the one connection, so a whole enumeration, with any reopening, runs under the
    // lock.
    const std::lock_guard lock(mutex_);
    // A kept connection may turn out dead only when requests are sent on it. The first pass then
    // drops its result and the second opens a new connection; if that is lost too, the list is
    // empty.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (connection_ && connection_->lost()) connection_.reset();
      if (!connection_) {
        auto opened = XConnection::open(display_);
        // A display that cannot be opened ends the call without a second try.
        if (!opened) return {};
        connection_ = std::move(*opened);
      }
      auto monitors = enumerate_on(connection_->display());
      // Errors of one enumeration (a server without RandR's requests) are not the next one's.
      (void)connection_->take_error();
      if (!connection_->lost()) return monitors;
    }
    return {};
  }

 private:
  const std::string display_;
  std::mutex mutex_;
  std::unique_ptr<XConnection> connection_;
};

}  // namespace

std::unique_ptr<MonitorSource> MonitorSource::create(std::string_view display) {
  // DISPLAY is read once, here, so later reconnections use the same name even if the environment
  // changes.
  std::string name(display);
  if (name.empty()) {
    const char* current = std::getenv("DISPLAY");
    if (current != nullptr) name = current;
  }
  return std::make_unique<RandrMonitorSource>(std::move(name));
}

}  // namespace velkor::platform
