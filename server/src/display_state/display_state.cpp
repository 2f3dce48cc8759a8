// The display state: its JSON form, how it is computed from the screen selection, the capture
// geometry and the displays, and its publication to every viewer.

#include "server/display_state/display_state.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/display_state/display_state_shared.h"

namespace velkor::server {
namespace {

// The lowest index among the displays of exactly this size, or nothing when the size is unknown or
// no display has it.
std::optional<std::uint32_t> lowest_display_of_size(const desktop::DisplayMap& displays,
                                                    const CaptureSize& size) {
  if (!size) return std::nullopt;
  std::optional<std::uint32_t> found;
  for (const auto& [index, info] : displays) {
    if (static_cast<std::uint32_t>(info.width) != size->first ||
        static_cast<std::uint32_t>(info.height) != size->second) {
      continue;
    }
    // The indexes are compared explicitly, so the map's order does not matter: if displays 2 and 0
    // are both 1920x1080, the result is 0.
    if (!found || index < *found) found = index;
  }
  return found;
}

// Empty both when there is no source of negotiated sizes and when that source has no size yet;
// callers treat the two alike.
CaptureSize negotiated(const DisplayStateShared& shared) {
  if (!shared.negotiated_size) return std::nullopt;
  return shared.negotiated_size->borrow();
}

// The selected display while it has the negotiated size (several displays may share one size),
// else the display that has it, else the selected display.
std::uint32_t streamed_display(const desktop::DisplayMap& displays, const CaptureSize& size,
                               std::uint32_t selected) {
  if (!size) return selected;
  // With display 1 selected at 2560x1440 and 1920x1080 negotiated, this test fails and the search
  // below picks the lowest display of 1920x1080. If there is none, 1 is still reported.
  if (const auto it = displays.find(selected);
      it != displays.end() && static_cast<std::uint32_t>(it->second.width) == size->first &&
      static_cast<std::uint32_t>(it->second.height) == size->second) {
    return selected;
  }
  return lowest_display_of_size(displays, size).value_or(selected);
}

// The streamed display, then the frame rate. The caller passes the displays in so that it can use
// the same enumeration for the rest of its work, and must keep them alive until this coroutine
// ends.
boost::asio::awaitable<std::pair<std::uint32_t, std::uint32_t>> snapshot_over(
    DisplayStateShared& shared, const desktop::DisplayMap& displays) {
  auto screen = co_await shared.screen->lock();
  const std::uint32_t selected = screen->index;
  // A rate of 0 stands for none chosen yet. The default is stored under the lock, so later readers
  // of the selection find the same rate.
  if (screen->rate == 0) screen->rate = shared.default_frame_rate();
  const std::uint32_t rate = screen->rate;
  // Only the selection needs the lock; the display is worked out from the copied index after it is
  // released.
  screen.unlock();
  co_return std::make_pair(streamed_display(displays, negotiated(shared), selected), rate);
}

// Width and height come from the capture geometry, not from the entry of the display at this
// index.
DisplayState assemble(std::uint32_t index, std::uint32_t rate, const desktop::CaptureGeometry& geometry,
                      const desktop::DisplayMap& displays) {
  DisplayState state;
  state.index = index;
  state.width = geometry.capture_width;
  state.height = geometry.capture_height;
  state.rate = rate;
  state.sizes = display_modes(displays);
  return state;
}

void publish_if_changed(runtime::WatchSender<std::optional<DisplayState>>& watch, DisplayState next) {
  watch.send_if_modified([&](std::optional<DisplayState>& current) {
    // An empty current value differs from any state, so the first one is always stored; after that
    // an equal state is reported as unmodified.
    if (current == next) return false;
    current = std::move(next);
    return true;
  });
}

}  // namespace

std::string to_json(const DisplayState& state) {
  // Made an array explicitly: with no displays it is written as [], where a default JSON value
  // would be null.
  auto sizes = nlohmann::ordered_json::array();
  for (const DisplayMode& mode : state.sizes) {
    sizes.push_back(nlohmann::ordered_json{
        {"index", mode.index}, {"width", mode.width}, {"height", mode.height}, {"rates", mode.rates}});
  }
  // The ordered type writes the keys in the order given here, so equal states give identical text.
  const nlohmann::ordered_json json{{"v", state.v},         {"index", state.index},
                                    {"width", state.width}, {"height", state.height},
                                    {"rate", state.rate},   {"sizes", std::move(sizes)}};
  return json.dump();
}

std::vector<DisplayMode> display_modes(const desktop::DisplayMap& displays) {
  std::vector<DisplayMode> modes;
  modes.reserve(displays.size());
  for (const auto& [index, info] : displays) {
    DisplayMode mode{.index = static_cast<std::int32_t>(index), .width = info.width, .height = info.height};
    for (const auto& [tier, rate] : info.rates) mode.rates.push_back(static_cast<std::int32_t>(rate));
    // Several tiers may hold the same rate, and unique drops only neighbours, so the sort has to
    // come first: 60, 30, 60 becomes 30, 60.
    std::sort(mode.rates.begin(), mode.rates.end());
    mode.rates.erase(std::unique(mode.rates.begin(), mode.rates.end()), mode.rates.end());
    modes.push_back(std::move(mode));
  }
  // Sorting by index gives the same list for the same displays, whatever order the map yields them
  // in.
  std::sort(modes.begin(), modes.end(),
            [](const DisplayMode& a, const DisplayMode& b) { return a.index < b.index; });
  return modes;
}

std::vector<desktop::Monitor> current_monitors(const DisplayStateShared& shared) {
  return shared.monitors ? shared.monitors->enumerate() : std::vector<desktop::Monitor>{};
}

desktop::DisplayMap current_displays(const DisplayStateShared& shared) {
  // A display lister, when set, takes precedence and the monitors are not enumerated at all.
  if (shared.list_displays) return shared.list_displays();
  return desktop::list_displays(current_monitors(shared));
}

// Yields the index of a display, not a size. The displays are listed only once a size has been
// negotiated.
std::optional<std::uint32_t> negotiated_capture_size(const DisplayStateShared& shared) {
  const CaptureSize size = negotiated(shared);
  if (!size) return std::nullopt;
  return lowest_display_of_size(current_displays(shared), size);
}

boost::asio::awaitable<std::pair<std::uint32_t, std::uint32_t>> display_state_snapshot(
    DisplayStateShared& shared) {
  // Held in this coroutine's frame because snapshot_over keeps a reference to it while waiting for
  // the lock.
  const desktop::DisplayMap displays = current_displays(shared);
  co_return co_await snapshot_over(shared, displays);
}

// Callers change the geometry first, as watch_display_state does, since the published width and
// height are read from it here.
boost::asio::awaitable<void> current_display_state(DisplayStateShared& shared) {
  const desktop::CaptureGeometry geometry = shared.geometry->snapshot().geometry;
  // One enumeration serves both the streamed index and the list of modes, so the two cannot
  // disagree within a state.
  const desktop::DisplayMap displays = current_displays(shared);
  const auto snapshot = co_await snapshot_over(shared, displays);
  publish_if_changed(shared.state, assemble(snapshot.first, snapshot.second, geometry, displays));
}

}  // namespace velkor::server
