#pragma once

// The steps of still encoding, each on its own: packed 8-bit RGB out of a raw frame, the
// Catmull-Rom resampler, and the JPEG and PNG encoders.

#include "server/still_capture/still_frame.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace velkor::server {

// A packed RGB image, 3 bytes a pixel, rows without padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The frame's pixels as RGB: alpha and padding dropped, rows missing from the data left black.
// kUnsupportedFormat for a format other than the ten packed RGB ones; kEncodeFailed when the stride
// cannot hold a row of the frame's width.
std::expected<RgbImage, StillError> still_frame_to_rgb(const StillFrame& frame);

// `source` resampled to exactly width × height with a separable Catmull-Rom filter (support 2,
// widened when shrinking) over the whole image; nothing for an empty source or target.
std::optional<RgbImage> resize_catmull_rom(const RgbImage& source, std::uint32_t width, std::uint32_t height);

// A baseline JFIF file at `quality` (1..100): chroma halved both ways below 90, kept from 90 on.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, int quality);

// An 8-bit RGB, non-interlaced PNG file with the encoder's default compression and filtering.
std::optional<std::vector<std::uint8_t>> encode_png(const RgbImage& image);

// The JPEG qualities tried, in order, from `quality` down to `min_quality`, both clamped to 1..100.
std::vector<int> jpeg_quality_steps(std::uint8_t quality, std::uint8_t min_quality);

}  // namespace velkor::server
