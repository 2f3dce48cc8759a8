#pragma once

// PNG files of the clipboard: a viewer's image is decoded as it is stored (to be refused unless it
// is 8-bit RGBA), a host image is decoded to 8-bit RGBA, and host pixels are encoded as 8-bit RGBA.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::server {

enum class PngSamples {
  // As the file stores them: its own colour type and bit depth, no transformation.
  kAsStored,
  // Converted to 8-bit RGBA (palette expanded, grey to RGB, 16 bits cut to 8, opaque alpha added).
  kRgba8,
};

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // PNG's own codes (IHDR) of the decoded samples: colour type 6 and depth 8 are RGBA.
  int color_type = 0;
  int bit_depth = 0;
  // Rows top to bottom, each `row_bytes` long.
  std::size_t row_bytes = 0;
  std::vector<std::uint8_t> pixels;

  bool is_rgba8() const { return color_type == 6 && bit_depth == 8; }
};

struct PngDecodeError {
  // Set when the image would decode to more than the limit: the size it would need (0 when that
  // size does not even fit in 64 bits).
  bool too_large = false;
  std::uint64_t decoded_size = 0;
  std::string text;
};

// Decodes the first frame of `file`; the decoded size (bytes per row × height) may not exceed
// `max_decoded_bytes`, and an overflow of that product is a failed decode.
std::expected<DecodedPng, PngDecodeError> decode_png(std::string_view file, std::size_t max_decoded_bytes,
                                                     PngSamples samples);

// Encodes `rgba` (width × height × 4 bytes, rows top to bottom) as an 8-bit RGBA PNG with the
// encoder's default compression and filtering.
std::expected<std::string, std::string> encode_rgba_png(std::span<const std::uint8_t> rgba,
                                                        std::uint32_t width, std::uint32_t height);

}  // namespace velkor::server
