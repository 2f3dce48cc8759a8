#pragma once
// The display state of the served desktop and what it is computed from: one holder per served
// desktop, shared by the session handlers, the display-state watcher and every connection's
// `display` channel (which follows its watch).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/capture_geometry.h"
#include "desktop/monitors.h"
#include "platform/monitor_source.h"
#include "runtime/cancellation.h"
#include "runtime/watch.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/display_state/display_state.h"
#include "server/session_shared/capture_geometry_record.h"
#include "server/session_shared/screen_state.h"
#include "server/still_capture/still_latch.h"

namespace velkor::server {

inline constexpr std::string_view kDisplayStateTarget = "velkor_server::display_state";

// Lists the displays a viewer may choose, in place of those of the monitors (tests).
using DisplayLister = std::function<desktop::DisplayMap()>;
// The frame rate in force while no viewer chose one.
using DefaultFrameRate = std::function<std::uint32_t()>;

struct DisplayStateShared {
  // What every `display` channel follows: nothing until the first publication.
  runtime::WatchSender<std::optional<DisplayState>> state =
      runtime::make_watch(std::optional<DisplayState>{}).first;
  std::shared_ptr<CaptureGeometryRecord> geometry;
  std::shared_ptr<ScreenSelection> screen;
  // The capture source's negotiated frame size; absent when serving runs without desktop capture.
  std::optional<runtime::WatchReceiver<CaptureSize>> negotiated_size;
  // The served desktop's monitors; the source keeps its display connection while the desktop is
  // served. None when serving runs without a desktop: no monitors, no displays.
  std::shared_ptr<platform::MonitorSource> monitors;
  // When set, the displays in place of those of `monitors`.
  DisplayLister list_displays;
  DefaultFrameRate default_frame_rate = [] {
    return default_screen_frame_rate(active_encoder(), encoder_candidates());
  };
};

// The monitors of the served desktop as they are now (none without a source).
std::vector<desktop::Monitor> current_monitors(const DisplayStateShared& shared);

// The displays a viewer may choose now: `list_displays` when set, else those of the monitors.
desktop::DisplayMap current_displays(const DisplayStateShared& shared);

// The display whose size equals the capture's negotiated size (the lowest such index), or nothing
// before the first negotiation or when no display has that size. Enumerates the displays.
std::optional<std::uint32_t> negotiated_capture_size(const DisplayStateShared& shared);

// (display index, frame rate) to report. The index is the selected display's, unless capture's
// negotiated size shows another display is streamed; the rate is the chosen one, else the default
// rate, which is then kept as the chosen one. Waits for the screen lock.
boost::asio::awaitable<std::pair<std::uint32_t, std::uint32_t>> display_state_snapshot(
    DisplayStateShared& shared);

// Recomputes the display state and publishes it unless it equals the published one.
boost::asio::awaitable<void> current_display_state(DisplayStateShared& shared);

// The displays as a viewer is told of them: ascending by index, rates ascending without repeats.
std::vector<DisplayMode> display_modes(const desktop::DisplayMap& displays);

// For every frame size capture negotiates: points the capture geometry at it (keeping the monitor)
// and republishes the display state. Runs until `token` fires or the size's sender goes; ends at
// once without a negotiated-size receiver.
boost::asio::awaitable<void> watch_display_state(std::shared_ptr<DisplayStateShared> shared,
                                                 runtime::CancellationToken token);

}  // namespace velkor::server
