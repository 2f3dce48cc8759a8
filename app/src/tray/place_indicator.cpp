/*
 * Computes the indicator's corner from a monitor's work area and moves the window there.
 * place_indicator is plain arithmetic on its arguments, while place_indicator_window picks the
 * monitor, sets the scale to 1 and hands the result to the shell.
 */
#include "tray/place_indicator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velkor::app {
namespace {

// Not-a-number is handled first because std::clamp would let it through, and converting it to an
// integer is undefined behaviour.
std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(value, kLow, kHigh));
}

std::int32_t scaled(double value, double scale) {
  return saturate(std::round(value * scale));
}

std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

IndicatorPlacement place_indicator(const platform::MonitorWorkArea& area, std::int32_t width,
                                   std::int32_t height) {
  const std::int32_t inset = scaled(kIndicatorInset, area.scale);
  IndicatorPlacement placement;
  placement.width = scaled(width, area.scale);
  placement.height = scaled(height, area.scale);
  // Summed in 64 bits so that nothing overflows before saturate. With left 0, area width 1920,
  // scale 1 and a pill 340 wide, x is 1920 - 340 - 12 = 1568.
  placement.x = saturate(std::int64_t{area.left} + area.width - placement.width - inset);
  placement.y = saturate(std::int64_t{area.top} + area.height - placement.height - inset);
  return placement;
}

void place_indicator_window(platform::AppShell& shell, std::int32_t width, std::int32_t height) {
  auto area = shell.current_monitor(platform::ShellWindow::kIndicator);
  if (!area) area = shell.primary_monitor();
  shell.set_size(platform::ShellWindow::kIndicator, width, height);
  if (!area) return;
  // GDK gives work areas and positions in logical pixels, the same unit as the size: no scaling.
  area->scale = 1.0;
  const auto placement = place_indicator(*area, width, height);
  shell.move(platform::ShellWindow::kIndicator, placement.x, placement.y);
}

}  // namespace velkor::app
