#pragma once
// The monitors of the X display, the size at which each is captured, and the displays a viewer may
// choose. Nothing is cached: every call opens its own X connection (DISPLAY) and enumerates anew,
// so a monitor added or removed shows at the next call. Any thread or task may call them at once.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "desktop/capture_geometry.h"

namespace velkor::desktop {

// Lines of the capture of a monitor taller than this; lower monitors are captured at their size.
inline constexpr std::int32_t kMaxCaptureHeight = 1080;
// The frame rates offered for every display, by rate tier.
inline constexpr std::uint32_t kStandardRate = 30;
inline constexpr std::uint32_t kHighRate = 60;

// The RandR 1.5 monitors in the server's order, with its primary flag; without RandR 1.5 the root
// window as one primary monitor. Empty when the display cannot be opened.
std::vector<Monitor> enumerate_monitors();

// The capture-size rule: a monitor up to kMaxCaptureHeight lines high is captured at its size;
// a higher one at kMaxCaptureHeight lines, its width scaled alike and rounded down to a multiple
// of 8, with `scale` = height / kMaxCaptureHeight.
CaptureGeometry capture_geometry_for(const Monitor& monitor);

// The first enumerated monitor's geometry (even when another is primary); "no monitors found".
std::expected<CaptureGeometry, std::string> first_monitor_capture_size();

// The geometry and monitor at `index` of a fresh enumeration; "monitor index {} out of range".
std::expected<std::pair<CaptureGeometry, Monitor>, std::string> monitor_capture_size(std::uint32_t index);

// Every monitor by index, with its size and the rates {0: kStandardRate, 1: kHighRate}.
DisplayMap list_displays();

}  // namespace velkor::desktop
