#pragma once
// The size at which each monitor is captured, and the displays a viewer may choose, from the
// monitors a `platform::MonitorSource` enumerates (its owner keeps the source, and its connection).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "desktop/capture_geometry.h"

namespace velkor::desktop {

// Lines of the capture of a monitor taller than this; lower monitors are captured at their size.
inline constexpr std::int32_t kMaxCaptureHeight = 1080;
// The frame rates offered for every display, by rate tier.
inline constexpr std::uint32_t kStandardRate = 30;
inline constexpr std::uint32_t kHighRate = 60;

// The capture-size rule: a monitor up to kMaxCaptureHeight lines high is captured at its size;
// a higher one at kMaxCaptureHeight lines, its width scaled alike and rounded down to a multiple
// of 8, with `scale` = height / kMaxCaptureHeight.
CaptureGeometry capture_geometry_for(const Monitor& monitor);

// A root-window point in capture pixels of `geometry`: relative to the monitor's top-left corner,
// divided by `scale` when that is above 1 (truncated toward zero, held at the 32-bit limits).
std::pair<std::int32_t, std::int32_t> to_capture_pixels(const CaptureGeometry& geometry, std::int32_t x,
                                                        std::int32_t y);

// No monitor at all ("no monitors found"), or none at the index asked for (the detail is the whole
// sentence, "monitor index {} out of range").
enum class MonitorErrorKind { kNoMonitors, kIndexOutOfRange };
std::string_view kind_text(MonitorErrorKind kind);
using MonitorError = common::Error<MonitorErrorKind>;

// The first monitor's geometry (even when another is primary); "no monitors found".
std::expected<CaptureGeometry, MonitorError> first_monitor_capture_size(std::span<const Monitor> monitors);

// The geometry and monitor at `index`; "monitor index {} out of range".
std::expected<std::pair<CaptureGeometry, Monitor>, MonitorError> monitor_capture_size(
    std::span<const Monitor> monitors, std::uint32_t index);

// Every monitor by index, with its size and the rates {0: kStandardRate, 1: kHighRate}.
DisplayMap list_displays(std::span<const Monitor> monitors);

}  // namespace velkor::desktop
