/*
 * Turns a captured raw frame into a JPEG or PNG of the requested size that fits a byte budget. The
 * viewport is checked first, then the frame is converted to RGB, resampled if its size differs,
 * and encoded. JPEG retries at falling quality until it fits, whereas PNG gets a single attempt.
 * Each failing stage returns at once with its own error kind.
 */
#include "server/still_capture/still_encoding.h"

#include "still_capture/still_image.h"

namespace velkor::server {

namespace {

std::unexpected<StillError> still_failure(StillErrorKind kind) {
  return std::unexpected(StillError{kind});
}

// Limits each side as well as the area, so two sides that are allowed alone can still be refused
// together. The product is taken in 64 bits so that it cannot wrap.
bool viewport_is_valid(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= kMaxStillSide && height >= 1 && height <= kMaxStillSide &&
         std::uint64_t{width} * height <= kMaxStillPixels;
}

std::expected<std::vector<std::uint8_t>, StillError> fit_jpeg(const RgbImage& image, std::uint8_t quality,
                                                              std::uint64_t max_bytes,
                                                              std::uint8_t min_quality) {
  // Each attempt encodes from scratch; the first that fits the budget wins.
  for (const int q : jpeg_quality_steps(quality, min_quality)) {
    auto jpeg = encode_jpeg(image, q);
    if (!jpeg) return still_failure(StillErrorKind::kEncodeFailed);
    // A file of exactly `max_bytes` still fits. An encoder failure ends the search at once,
    // without trying lower qualities.
    if (jpeg->size() <= max_bytes) return std::move(*jpeg);
  }
  return still_failure(StillErrorKind::kFrameTooLarge);
}

}  // namespace

std::expected<EncodedStill, StillError> encode_still(const StillFrame& frame, std::uint32_t width,
                                                     std::uint32_t height, bool png, std::uint8_t quality,
                                                     std::uint64_t max_bytes, std::uint8_t min_quality) {
  if (!viewport_is_valid(width, height)) return still_failure(StillErrorKind::kInvalidViewport);
  auto rgb = still_frame_to_rgb(frame);
  if (!rgb) return std::unexpected(rgb.error());
  if (rgb->width != width || rgb->height != height) {
    auto scaled = resize_catmull_rom(*rgb, width, height);
    if (!scaled) return still_failure(StillErrorKind::kEncodeFailed);
    rgb = std::move(*scaled);
  }
  EncodedStill still;
  if (png) {
    auto file = encode_png(*rgb);
    if (!file) return still_failure(StillErrorKind::kEncodeFailed);
    if (file->size() > max_bytes) return still_failure(StillErrorKind::kFrameTooLarge);
    still.data = std::move(*file);
  } else {
    auto file = fit_jpeg(*rgb, quality, max_bytes, min_quality);
    if (!file) return std::unexpected(file.error());
    still.data = std::move(*file);
  }
  still.captured_at_unix_ms = frame.captured_at_unix_ms;
  still.width = width;
  still.height = height;
  // Reports the frame's own size, next to the size actually encoded above.
  still.source_width = frame.width;
  still.source_height = frame.height;
  return still;
}

}  // namespace velkor::server
