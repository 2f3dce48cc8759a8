#pragma once

// The steps of still encoding, each on its own: packed 8-bit RGB out of a raw frame, the
// Catmull-Rom resampler, and the JPEG and PNG encoders.

#include "server/still_capture/still_frame.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace velkor::server {

// A packed RGB image, 3 bytes a pixel, rows without padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// An image read one RGB row at a time, so that no step needs a whole copy of a large frame (fresh
// memory of a few megabytes costs more in page faults than the arithmetic done on it).
class RgbRows {
 public:
  RgbRows(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  virtual ~RgbRows() = default;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Writes row `y` (below height()) as width() × 3 bytes to `rgb`.
  virtual void read_row(std::uint32_t y, std::uint8_t* rgb) const = 0;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
};

// The rows of an RgbImage, which must outlive the reader.
class RgbImageRows final : public RgbRows {
 public:
  explicit RgbImageRows(const RgbImage& image) : RgbRows(image.width, image.height), image_(&image) {}
  void read_row(std::uint32_t y, std::uint8_t* rgb) const override;

 private:
  const RgbImage* image_;
};

// The frame's rows as RGB: alpha and padding dropped, rows missing from the data black. The frame
// must outlive the reader. kUnsupportedFormat for a format other than the ten packed RGB ones;
// kEncodeFailed when the stride cannot hold a row of the frame's width.
std::expected<std::unique_ptr<RgbRows>, StillError> still_frame_rows(const StillFrame& frame);

// The whole frame as one RGB image, with the errors of still_frame_rows.
std::expected<RgbImage, StillError> still_frame_to_rgb(const StillFrame& frame);

// `source` resampled to exactly width × height with a separable Catmull-Rom filter (support 2,
// widened when shrinking) over the whole image; nothing for an empty source or target.
std::optional<RgbImage> resize_catmull_rom(const RgbRows& source, std::uint32_t width, std::uint32_t height);
std::optional<RgbImage> resize_catmull_rom(const RgbImage& source, std::uint32_t width, std::uint32_t height);

// A baseline JFIF file at `quality` (1..100): chroma halved both ways below 90, kept from 90 on.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, int quality);

// An 8-bit RGB, non-interlaced PNG file with the encoder's default compression and filtering.
std::optional<std::vector<std::uint8_t>> encode_png(const RgbRows& image);

// The JPEG qualities tried, in order, from `quality` down to `min_quality`, both clamped to 1..100.
std::vector<int> jpeg_quality_steps(std::uint8_t quality, std::uint8_t min_quality);

}  // namespace velkor::server
