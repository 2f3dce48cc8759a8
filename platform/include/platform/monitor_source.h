#pragma once

// The monitors of this machine's desktop, read on an X connection the source opens at its first
// enumeration and keeps for its life. Opening a connection holds Xlib's process-wide lock while the
// server accepts it, and a screen capture may hold the server meanwhile, taking that lock inside:
// the two would stop each other, and the whole display, for good. So the owner enumerates once (the
// display probe) before any capture starts, and every later enumeration reuses the connection.
// Nothing is cached: a monitor added or removed shows at the next enumeration. Any thread or task
// may call it; enumerations take turns.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace velkor::platform {

// One monitor, in virtual-screen (root window) coordinates.
struct Monitor {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t index = 0;  // position in the enumeration, from 0
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

class MonitorSource {
 public:
  // A source for `display` (DISPLAY as it is now, when empty). Opens nothing yet.
  static std::unique_ptr<MonitorSource> create(std::string_view display = {});

  virtual ~MonitorSource() = default;

  // The RandR 1.5 monitors in the server's order, with its primary flag; without RandR 1.5 the root
  // window as one primary monitor. Empty when the display cannot be opened. A connection found lost
  // (its server gone, perhaps replaced by another of the same number) is opened again, once.
  virtual std::vector<Monitor> enumerate() = 0;
};

}  // namespace velkor::platform
