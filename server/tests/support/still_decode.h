/*
 * Turns PNG or JPEG bytes in memory into tightly packed rows of three bytes per pixel, and gives
 * nullopt when the header or the pixel data can't be decoded.
 */
#pragma once

// Screenshot files decoded back to RGB pixels, for tests that check what an image shows.

#include "still_capture/still_image.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace velkor::server {

inline std::optional<RgbImage> decode_still_png(const std::vector<std::uint8_t>& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
  // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from it: 2x2 pixels in RGB
  // take 12 bytes.
  image.format = PNG_FORMAT_RGB;
  RgbImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

inline std::optional<RgbImage> decode_still_jpeg(const std::vector<std::uint8_t>& file) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  std::optional<RgbImage> out;
  if (tjDecompressHeader3(handle, file.data(), file.size(), &width, &height, &subsampling, &colourspace) ==
      0) {
    // The cast comes first so that the product is computed in size_t, not int; 4x2 pixels give 24
    // bytes, with a row pitch of 12.
    RgbImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                   std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    if (tjDecompress2(handle, file.data(), file.size(), image.pixels.data(), width, width * 3, height,
                      TJPF_RGB, 0) == 0) {
      out = std::move(image);
    }
  }
  // Failed decodes reach this too, so the handle is released on either outcome.
  tjDestroy(handle);
  return out;
}

}  // namespace velkor::server
