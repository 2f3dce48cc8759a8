/*
 * Gives out views of PNG images linked into the program as byte arrays, and checks whether a PNG
 * decodes. The views own nothing and point at static data, so they stay valid for the life of the
 * process. png_decodes runs a full decode through libpng's simplified interface and drops the
 * pixels.
 */
#include "tray/tray_icons.h"

#include <png.h>

#include <cstddef>
#include <vector>

namespace velkor::app {
namespace icon_bytes {
// The arrays are declared without a length, so sizeof cannot be used on them and each needs the
// size constant beside it.
extern const unsigned char app_128[];
extern const std::size_t app_128_size;
extern const unsigned char app_32[];
extern const std::size_t app_32_size;
extern const unsigned char app_256[];
extern const std::size_t app_256_size;
extern const unsigned char viewed_128[];
extern const std::size_t viewed_128_size;
extern const unsigned char unreachable_128[];
extern const std::size_t unreachable_128_size;
}  // namespace icon_bytes

namespace {

// Larger images are not ours; refusing them bounds the decode.
constexpr png_uint_32 kMaxIconSide = 1024;

std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::string_view app_icon_png() {
  return bytes(icon_bytes::app_128, icon_bytes::app_128_size);
}
std::string_view app_icon_32_png() {
  return bytes(icon_bytes::app_32, icon_bytes::app_32_size);
}
std::string_view app_icon_256_png() {
  return bytes(icon_bytes::app_256, icon_bytes::app_256_size);
}
std::string_view viewed_icon_png() {
  return bytes(icon_bytes::viewed_128, icon_bytes::viewed_128_size);
}
std::string_view unreachable_icon_png() {
  return bytes(icon_bytes::unreachable_128, icon_bytes::unreachable_128_size);
}

bool png_decodes(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return false;
  // Checked before the pixel buffer is allocated: the largest image accepted takes 1024 * 1024 * 4
  // bytes, which is 4 MiB.
  if (image.width == 0 || image.height == 0 || image.width > kMaxIconSide || image.height > kMaxIconSide) {
    png_image_free(&image);
    return false;
  }
  // Set before PNG_IMAGE_SIZE, which works out the buffer size from the format.
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  const bool decoded = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return decoded;
}

}  // namespace velkor::app
