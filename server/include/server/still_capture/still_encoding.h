#pragma once

// Screenshots: one raw frame turned into a JPEG or PNG image of a requested size within a byte
// budget. Pure computation, meant for the blocking pool; several calls may run at once.

#include "server/still_capture/still_frame.h"

#include <cstdint>
#include <expected>
#include <vector>

namespace velkor::server {

// The largest image a screenshot may ask for: 7680 × 4320 pixels.
inline constexpr std::uint64_t kMaxStillPixels = 33'177'600;
// Each side of the requested image lies in 1..kMaxStillSide.
inline constexpr std::uint32_t kMaxStillSide = 65'535;

struct EncodedStill {
  // The complete JPEG or PNG file.
  std::vector<std::uint8_t> data;
  std::uint64_t captured_at_unix_ms = 0;
  // The encoded image's size (the requested one).
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The frame's size before scaling.
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
};

// The frame as an image of exactly `width` × `height` (Catmull-Rom resampling when the sizes differ):
// PNG (`png`), or JPEG at `quality` and then 10 points lower at a time down to `min_quality` (both
// clamped to 1..100), until the file fits `max_bytes`. A side of 0 or above kMaxStillSide, or more than
// kMaxStillPixels in all, is kInvalidViewport; a format other than the ten packed RGB ones
// kUnsupportedFormat; a frame whose stride cannot hold a row, or an encoder failure, kEncodeFailed; no fit
// kFrameTooLarge.
std::expected<EncodedStill, StillError> encode_still(const StillFrame& frame, std::uint32_t width,
                                                     std::uint32_t height, bool png, std::uint8_t quality,
                                                     std::uint64_t max_bytes, std::uint8_t min_quality);

}  // namespace velkor::server
