#include "still_capture/still_image.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace velkor::server {

namespace {

// One packed RGB layout: bytes per pixel and the offsets of red, green and blue in a pixel.
template <std::size_t Bpp, std::size_t R, std::size_t G, std::size_t B>
class PackedFrameRows final : public RgbRows {
 public:
  explicit PackedFrameRows(const StillFrame& frame)
      : RgbRows(frame.width, frame.height),
        frame_(&frame),
        // Whole rows only: a trailing part shorter than a row is ignored.
        rows_in_data_(std::min<std::uint64_t>(frame.height, frame.data.size() / frame.stride)) {}

  void read_row(std::uint32_t y, std::uint8_t* out) const override {
    if (y >= rows_in_data_) {
      std::memset(out, 0, std::size_t{width()} * 3);
      return;
    }
    const std::uint8_t* in = frame_->data.data() + y * frame_->stride;
    for (std::uint32_t x = 0; x < width(); ++x, in += Bpp, out += 3) {
      out[0] = in[R];
      out[1] = in[G];
      out[2] = in[B];
    }
  }

  static constexpr std::size_t kBytesPerPixel = Bpp;

 private:
  const StillFrame* frame_;
  std::uint64_t rows_in_data_;
};

template <class Rows>
std::expected<std::unique_ptr<RgbRows>, StillError> packed_rows(const StillFrame& frame) {
  const std::uint64_t row_bytes = std::uint64_t{frame.width} * Rows::kBytesPerPixel;
  // A stride shorter than a row would make rows overlap, and the last row would reach past the data.
  if (frame.stride == 0 || frame.stride < row_bytes)
    return std::unexpected(StillError{StillErrorKind::kEncodeFailed});
  return std::make_unique<Rows>(frame);
}

}  // namespace

void RgbImageRows::read_row(std::uint32_t y, std::uint8_t* rgb) const {
  const std::size_t row_bytes = std::size_t{width()} * 3;
  std::memcpy(rgb, image_->pixels.data() + y * row_bytes, row_bytes);
}

std::expected<std::unique_ptr<RgbRows>, StillError> still_frame_rows(const StillFrame& frame) {
  switch (static_cast<GstVideoFormat>(frame.format)) {
    case GST_VIDEO_FORMAT_RGBx:
    case GST_VIDEO_FORMAT_RGBA:
      return packed_rows<PackedFrameRows<4, 0, 1, 2>>(frame);
    case GST_VIDEO_FORMAT_BGRx:
    case GST_VIDEO_FORMAT_BGRA:
      return packed_rows<PackedFrameRows<4, 2, 1, 0>>(frame);
    case GST_VIDEO_FORMAT_xRGB:
    case GST_VIDEO_FORMAT_ARGB:
      return packed_rows<PackedFrameRows<4, 1, 2, 3>>(frame);
    case GST_VIDEO_FORMAT_xBGR:
    case GST_VIDEO_FORMAT_ABGR:
      return packed_rows<PackedFrameRows<4, 3, 2, 1>>(frame);
    case GST_VIDEO_FORMAT_RGB:
      return packed_rows<PackedFrameRows<3, 0, 1, 2>>(frame);
    case GST_VIDEO_FORMAT_BGR:
      return packed_rows<PackedFrameRows<3, 2, 1, 0>>(frame);
    default:
      return std::unexpected(StillError{StillErrorKind::kUnsupportedFormat, frame.format});
  }
}

std::expected<RgbImage, StillError> still_frame_to_rgb(const StillFrame& frame) {
  auto rows = still_frame_rows(frame);
  if (!rows) return std::unexpected(rows.error());
  RgbImage image{frame.width, frame.height,
                 std::vector<std::uint8_t>(std::size_t{frame.width} * frame.height * 3)};
  const std::size_t row_bytes = std::size_t{frame.width} * 3;
  for (std::uint32_t y = 0; y < frame.height; ++y) (*rows)->read_row(y, image.pixels.data() + y * row_bytes);
  return image;
}

}  // namespace velkor::server
