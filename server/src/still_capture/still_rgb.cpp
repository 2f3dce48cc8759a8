#include "still_capture/still_image.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cstddef>

namespace velkor::server {

namespace {

// One packed RGB layout: bytes per pixel and the offsets of red, green and blue in a pixel.
template <std::size_t Bpp, std::size_t R, std::size_t G, std::size_t B>
struct PackedLayout {
  static constexpr std::size_t kBytesPerPixel = Bpp;
  static void row_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x, in += Bpp, out += 3) {
      out[0] = in[R];
      out[1] = in[G];
      out[2] = in[B];
    }
  }
};

template <class Layout>
std::expected<RgbImage, StillError> convert_packed(const StillFrame& frame) {
  const std::uint64_t row_bytes = std::uint64_t{frame.width} * Layout::kBytesPerPixel;
  // A stride shorter than a row would make rows overlap, and the last row would reach past the data.
  if (frame.stride == 0 || frame.stride < row_bytes)
    return std::unexpected(StillError{StillErrorKind::kEncodeFailed});
  RgbImage image{frame.width, frame.height, {}};
  image.pixels.assign(std::size_t{frame.width} * frame.height * 3, 0);
  // Whole rows only; a trailing part shorter than a row is ignored, missing rows stay black.
  const std::uint64_t rows = std::min<std::uint64_t>(frame.height, frame.data.size() / frame.stride);
  for (std::uint64_t y = 0; y < rows; ++y) {
    Layout::row_to_rgb(frame.data.data() + y * frame.stride, image.pixels.data() + y * frame.width * 3,
                       frame.width);
  }
  return image;
}

}  // namespace

std::expected<RgbImage, StillError> still_frame_to_rgb(const StillFrame& frame) {
  switch (static_cast<GstVideoFormat>(frame.format)) {
    case GST_VIDEO_FORMAT_RGBx:
    case GST_VIDEO_FORMAT_RGBA:
      return convert_packed<PackedLayout<4, 0, 1, 2>>(frame);
    case GST_VIDEO_FORMAT_BGRx:
    case GST_VIDEO_FORMAT_BGRA:
      return convert_packed<PackedLayout<4, 2, 1, 0>>(frame);
    case GST_VIDEO_FORMAT_xRGB:
    case GST_VIDEO_FORMAT_ARGB:
      return convert_packed<PackedLayout<4, 1, 2, 3>>(frame);
    case GST_VIDEO_FORMAT_xBGR:
    case GST_VIDEO_FORMAT_ABGR:
      return convert_packed<PackedLayout<4, 3, 2, 1>>(frame);
    case GST_VIDEO_FORMAT_RGB:
      return convert_packed<PackedLayout<3, 0, 1, 2>>(frame);
    case GST_VIDEO_FORMAT_BGR:
      return convert_packed<PackedLayout<3, 2, 1, 0>>(frame);
    default:
      return std::unexpected(StillError{StillErrorKind::kUnsupportedFormat, frame.format});
  }
}

}  // namespace velkor::server
