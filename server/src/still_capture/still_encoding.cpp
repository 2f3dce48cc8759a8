#include "server/still_capture/still_encoding.h"

#include "still_capture/still_image.h"

#include <optional>

namespace velkor::server {

namespace {

std::unexpected<StillError> still_failure(StillErrorKind kind) {
  return std::unexpected(StillError{kind});
}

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
    if (jpeg->size() <= max_bytes) return std::move(*jpeg);
  }
  return still_failure(StillErrorKind::kFrameTooLarge);
}

}  // namespace

std::expected<EncodedStill, StillError> encode_still(const StillFrame& frame, std::uint32_t width,
                                                     std::uint32_t height, bool png, std::uint8_t quality,
                                                     std::uint64_t max_bytes, std::uint8_t min_quality) {
  if (!viewport_is_valid(width, height)) return still_failure(StillErrorKind::kInvalidViewport);
  auto rows = still_frame_rows(frame);
  if (!rows) return std::unexpected(rows.error());
  std::optional<RgbImage> image;
  if (frame.width != width || frame.height != height) {
    image = resize_catmull_rom(**rows, width, height);
    if (!image) return still_failure(StillErrorKind::kEncodeFailed);
  }
  EncodedStill still;
  if (png) {
    // At the frame's size the PNG rows come straight from the frame.
    auto file = image ? encode_png(RgbImageRows(*image)) : encode_png(**rows);
    if (!file) return still_failure(StillErrorKind::kEncodeFailed);
    if (file->size() > max_bytes) return still_failure(StillErrorKind::kFrameTooLarge);
    still.data = std::move(*file);
  } else {
    if (!image) {
      auto whole = still_frame_to_rgb(frame);
      if (!whole) return std::unexpected(whole.error());
      image = std::move(*whole);
    }
    auto file = fit_jpeg(*image, quality, max_bytes, min_quality);
    if (!file) return std::unexpected(file.error());
    still.data = std::move(*file);
  }
  still.captured_at_unix_ms = frame.captured_at_unix_ms;
  still.width = width;
  still.height = height;
  still.source_width = frame.width;
  still.source_height = frame.height;
  return still;
}

}  // namespace velkor::server
