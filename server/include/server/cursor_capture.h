#pragma once
// The host's pointer for viewers: its image, hotspot and position, read ten times a second and
// broadcast to every subscribed viewer connection; a viewer that has just joined asks for the latest
// one at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/capture_geometry.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"

namespace velkor::server {

struct CursorData {
  std::uint64_t id = 0;  // the X server's serial of the cursor image; unchanged shape, unchanged id
  std::int32_t hotx = 0;
  std::int32_t hoty = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The pointer in capture pixels relative to the captured monitor's top-left corner; negative or
  // beyond the capture size when it is on another monitor.
  std::int32_t x = 0;
  std::int32_t y = 0;
  // width x height pixels in monitor pixels, R G B A, rows top to bottom; clones share them.
  std::shared_ptr<const std::vector<std::uint8_t>> colors;
};

// "CursorData { id: .., hotx: .., hoty: .., width: .., height: .., x: .., y: .., colors: N bytes }".
std::string describe(const CursorData& cursor);
// "None" or "Some(<describe>)".
std::string describe(const std::optional<CursorData>& cursor);

// The reply slot of one "latest cursor" request: nothing before the first capture.
using CursorRequest = runtime::OneshotSender<std::optional<CursorData>>;

inline constexpr std::size_t kCursorBroadcastCapacity = 8;
inline constexpr std::size_t kCursorRequestCapacity = 1;
inline constexpr auto kCursorCapturePeriod = std::chrono::milliseconds(100);

// The cursor task of a served desktop, on the X display of DISPLAY: captures on every tick while
// anyone subscribes (the first at once; while nobody does it sleeps until someone subscribes), maps
// the pointer with the current geometry and sends the
// last captured cursor to the subscribers; answers requests between ticks, reading the cursor afresh
// when ticks went by without a subscriber. Holds `requests_tx` so that the request
// channel stays open. Returns when `token` fires.
boost::asio::awaitable<void> run_cursor_capture(
    runtime::BroadcastSender<CursorData> cursors, runtime::Sender<CursorRequest> requests_tx,
    runtime::Receiver<CursorRequest> requests, runtime::WatchReceiver<desktop::CaptureGeometry> geometry,
    runtime::CancellationToken token,
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>());

// The latest cursor from the cursor task, for a viewer that has just opened its cursor channel;
// nothing when the task is gone or has captured nothing yet.
boost::asio::awaitable<std::optional<CursorData>> request_latest_cursor(
    runtime::Sender<CursorRequest> requests);

}  // namespace velkor::server
