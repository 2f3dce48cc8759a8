/*
 * Works out the size at which a monitor is captured, converts root-window points into capture
 * pixels and lists the displays on offer. The geometry computed for a monitor carries the scale
 * and origin that the point conversion later uses, so both must concern the same monitor.
 */
#include "desktop/monitors.h"

#include <cmath>
#include <limits>

namespace velkor::desktop {
namespace {

// Truncation toward zero, held at the 32-bit limits, NaN giving 0.
std::int32_t saturating_int32(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it, as it is
  // for values out of range.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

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
    // A 3440x1440 monitor gives about 2580, cut to 2576 as a multiple of 8, with 1080 lines and a
    // scale of 1.333.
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
    // Subtracted as doubles, since the difference of two 32-bit values can overflow. With a left
    // edge of 1920 and a scale of 4/3, x = 2320 gives 400 / 1.333 = 300; points left of or above
    // the monitor come out negative.
    const double relative = static_cast<double>(value) - origin;
    return saturating_int32(geometry.scale > 1.0 ? relative / geometry.scale : relative);
  };
  return {axis(x, geometry.monitor_left), axis(y, geometry.monitor_top)};
}

std::string_view kind_text(MonitorErrorKind kind) {
  return kind == MonitorErrorKind::kNoMonitors ? "no monitors found" : "";
}

std::expected<CaptureGeometry, MonitorError> first_monitor_capture_size(std::span<const Monitor> monitors) {
  if (monitors.empty()) return common::fail(MonitorErrorKind::kNoMonitors);
  return capture_geometry_for(monitors.front());
}

std::expected<std::pair<CaptureGeometry, Monitor>, MonitorError> monitor_capture_size(
    std::span<const Monitor> monitors, std::uint32_t index) {
  // The index is a position in the span, so an empty span also ends here, not in kNoMonitors.
  if (index >= monitors.size()) {
    return common::fail(MonitorErrorKind::kIndexOutOfRange,
                        "monitor index " + std::to_string(index) + " out of range");
  }
  return std::pair{capture_geometry_for(monitors[index]), monitors[index]};
}

DisplayMap list_displays(std::span<const Monitor> monitors) {
  DisplayMap displays;
  for (const auto& monitor : monitors) {
    // Keyed by the monitor's own index, with its full size and not the capture size. If two
    // monitors share an index, the first stays.
    displays.emplace(monitor.index, DisplayInfo{.width = monitor.width,
                                                .height = monitor.height,
                                                .rates = {{0, kStandardRate}, {1, kHighRate}}});
  }
  return displays;
}

}  // namespace velkor::desktop
