#pragma once
// The monitors of this desktop and the size at which one of them is captured and encoded.

#include <cstdint>
#include <unordered_map>

#include "platform/monitor_source.h"

namespace velkor::desktop {

// One monitor, in virtual-screen (root window) coordinates, as the platform enumerates it.
using platform::Monitor;

// The capture size of one monitor and the mapping between capture pixels and the desktop: a capture
// point (x, y) lies at (monitor_left + x * scale, monitor_top + y * scale).
struct CaptureGeometry {
  double scale = 1.0;  // monitor pixels per capture pixel, both axes
  std::int32_t capture_width = 0;
  std::int32_t capture_height = 0;
  std::int32_t monitor_width = 0;
  std::int32_t monitor_height = 0;
  std::int32_t monitor_left = 0;
  std::int32_t monitor_top = 0;
  std::uint32_t monitor_index = 0;
  bool operator==(const CaptureGeometry&) const = default;
};

// One display a viewer may choose, with the frame rates offered for it by rate tier.
struct DisplayInfo {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::unordered_map<std::uint32_t, std::uint32_t> rates;
  bool operator==(const DisplayInfo&) const = default;
};

// Displays keyed by monitor index.
using DisplayMap = std::unordered_map<std::uint32_t, DisplayInfo>;

}  // namespace velkor::desktop
