#pragma once

// Where the viewing indicator goes: the lower-right corner of its monitor's work area, 12 logical
// pixels in from the right and bottom edges.

#include <cstdint>

#include "platform/app_shell.h"

namespace velkor::app {

inline constexpr std::int32_t kIndicatorFullWidth = 340;
inline constexpr std::int32_t kIndicatorFullHeight = 56;
inline constexpr std::int32_t kIndicatorCompactSide = 44;
inline constexpr double kIndicatorInset = 12;

struct IndicatorPlacement {
  // The window's footprint in the work area's pixels (width and height times the scale), and its
  // top-left corner.
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const IndicatorPlacement&) const = default;
};

// Inset, width and height are scaled and rounded half away from zero, saturated to 32 bits (not a
// number: 0); the corner is saturated as well.
IndicatorPlacement place_indicator(const platform::MonitorWorkArea& area, std::int32_t width,
                                   std::int32_t height);

// Sizes the indicator window to width by height logical pixels, then moves it into the corner of its
// monitor (else the primary monitor's; with neither it keeps its position).
void place_indicator_window(platform::AppShell& shell, std::int32_t width, std::int32_t height);

}  // namespace velkor::app
