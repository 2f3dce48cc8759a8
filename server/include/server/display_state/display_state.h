#pragma once
// What every viewer of the served desktop is told about its displays: which one is streamed, at
// which capture size and frame rate, and which displays exist with the rates each offers. Sent as
// JSON on each viewer's `display` data channel.

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::server {

struct DisplayMode {
  std::int32_t index = 0;
  std::int32_t width = 0;  // the display's own size
  std::int32_t height = 0;
  std::vector<std::int32_t> rates;  // ascending, without repeats
  bool operator==(const DisplayMode&) const = default;
};

struct DisplayState {
  std::uint32_t v = 1;
  std::uint32_t index = 0;
  std::int32_t width = 0;  // the capture size
  std::int32_t height = 0;
  std::uint32_t rate = 0;
  std::vector<DisplayMode> sizes;  // ascending by index
  bool operator==(const DisplayState&) const = default;
};

// Compact JSON, keys in the order "v", "index", "width", "height", "rate", "sizes".
std::string to_json(const DisplayState& state);

}  // namespace velkor::server
