// Monitors from RandR 1.5 (XRRGetMonitors), else the root window.
#include "desktop/monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/x11_errors.h"

namespace velkor::desktop {
namespace {

bool has_randr_monitors(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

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
  if (!has_randr_monitors(display)) return root_window_monitor(display);
  int count = 0;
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

// Truncation toward zero, held at the 32-bit limits, NaN giving 0.
std::int32_t saturating_int32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::vector<Monitor> enumerate_monitors() {
  // One connection per display, opened by the first enumeration (the display probe, before any screen
  // capture starts) and kept. The capture (ximagesrc) grabs the X server around every frame and then
  // takes Xlib's process-wide lock, which XOpenDisplay holds while it waits for the server to accept
  // the connection: a display opened here while a capture runs stops both threads, and with the grab
  // held every X client of the desktop, for good. Never freed: it serves until the process ends.
  static std::mutex mutex;
  static platform::XConnection* kept = nullptr;
  static std::string kept_name;
  const std::lock_guard lock(mutex);
  const char* current = XDisplayName(nullptr);
  const std::string name = current != nullptr ? current : "";
  // A connection found lost (its server gone, perhaps replaced by another one of the same number) is
  // opened again, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (kept != nullptr && (kept->lost() || kept_name != name)) {
      delete std::exchange(kept, nullptr);
    }
    if (kept == nullptr) {
      auto opened = platform::XConnection::open();
      if (!opened) return {};
      kept = opened->release();
      kept_name = name;
    }
    auto monitors = enumerate_on(kept->display());
    // Errors of one enumeration (a server without RandR's requests) are not the next one's.
    (void)kept->take_error();
    if (!kept->lost()) return monitors;
  }
  return {};
}

CaptureGeometry capture_geometry_for(const Monitor& monitor) {
  CaptureGeometry geometry{.scale = 1.0,
                           .capture_width = monitor.width,
                           .capture_height = monitor.height,
                           .monitor_width = monitor.width,
                           .monitor_height = monitor.height,
                           .monitor_left = monitor.left,
                           .monitor_top = monitor.top,
                           .monitor_index = monitor.index};
  if (monitor.height > kMaxCaptureHeight) {
    const std::int32_t width =
        saturating_int32(static_cast<double>(monitor.width) / monitor.height * kMaxCaptureHeight);
    geometry.capture_width = width - width % 8;
    geometry.capture_height = kMaxCaptureHeight;
    geometry.scale = static_cast<double>(monitor.height) / kMaxCaptureHeight;
  }
  return geometry;
}

std::pair<std::int32_t, std::int32_t> to_capture_pixels(const CaptureGeometry& geometry, std::int32_t x,
                                                        std::int32_t y) {
  const auto axis = [&](std::int32_t value, std::int32_t origin) {
    const double relative = static_cast<double>(value) - origin;
    return saturating_int32(geometry.scale > 1.0 ? relative / geometry.scale : relative);
  };
  return {axis(x, geometry.monitor_left), axis(y, geometry.monitor_top)};
}

std::expected<CaptureGeometry, std::string> first_monitor_capture_size() {
  const auto monitors = enumerate_monitors();
  if (monitors.empty()) return std::unexpected("no monitors found");
  return capture_geometry_for(monitors.front());
}

std::expected<std::pair<CaptureGeometry, Monitor>, std::string> monitor_capture_size(std::uint32_t index) {
  const auto monitors = enumerate_monitors();
  if (index >= monitors.size())
    return std::unexpected("monitor index " + std::to_string(index) + " out of range");
  return std::pair{capture_geometry_for(monitors[index]), monitors[index]};
}

DisplayMap list_displays() {
  DisplayMap displays;
  for (const auto& monitor : enumerate_monitors()) {
    displays.emplace(monitor.index, DisplayInfo{.width = monitor.width,
                                                .height = monitor.height,
                                                .rates = {{0, kStandardRate}, {1, kHighRate}}});
  }
  return displays;
}

}  // namespace velkor::desktop
