#pragma once

// One raw desktop frame as the capture source put it out, and the ways a screenshot can fail.

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::server {

// A raw frame, owned by whoever holds it (moved, never shared).
struct StillFrame {
  // The first `height` rows of plane 0, each `stride` bytes long with their padding: exactly
  // stride × height bytes.
  std::vector<std::uint8_t> data;
  // The GstVideoFormat value of the source's caps (BGRx, BGRA, NV12, ...).
  std::int32_t format = 0;
  // Bytes per row of plane 0; above 0 in every frame the latch hands out.
  std::uint64_t stride = 0;
  // Wall-clock time of the copy, milliseconds since the Unix epoch; 0 before the epoch.
  std::uint64_t captured_at_unix_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class StillErrorKind { kNoFrame, kFrameTooLarge, kUnsupportedFormat, kInvalidViewport, kEncodeFailed };

struct StillError {
  StillErrorKind kind;
  // The refused GstVideoFormat value, for kUnsupportedFormat.
  std::int32_t format = 0;

  friend bool operator==(const StillError&, const StillError&) = default;
};

// The error's display text, which the request plane forwards as its message.
std::string still_error_text(const StillError& error);

}  // namespace velkor::server
