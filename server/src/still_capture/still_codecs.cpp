// JPEG through TurboJPEG, PNG through libpng, both into memory.
#include "still_capture/still_image.h"

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <memory>
#include <new>

namespace velkor::server {

namespace {

// From this quality on, chroma keeps its full resolution.
constexpr int kFullChromaQuality = 90;

struct TurboJpegDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};
// The output buffer is allocated by TurboJPEG, so it has to go back through the library's own free
// function.
struct TurboJpegFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

struct PngSink {
  std::vector<std::uint8_t>* bytes;
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->bytes->insert(sink->bytes->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}

void png_flush_nothing(png_structp) {}

// libpng reports through longjmp; the warnings of a write to memory say nothing worth a log line.
void png_fail(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void png_ignore_warning(png_structp, png_const_charp) {}

// Only plain pointers live in this frame, so leaving it by longjmp skips no destructor.
bool write_png_rows(png_structp png, png_infop info, const RgbImage& image, PngSink* sink) {
  // The direct call returns 0 and goes on; a libpng error jumps back here with 1 and ends the
  // write as false. The png and info structs remain the caller's to destroy either way.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, sink, png_append, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Widened before multiplying, so the row offsets below are computed in size_t. A 1920-pixel row
  // takes 5760 bytes, and `pixels` must hold that many for each of the image's rows.
  const std::size_t row_bytes = std::size_t{image.width} * 3;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.pixels.data() + y * row_bytes);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, int quality) {
  std::unique_ptr<void, TurboJpegDestroy> handle(tjInitCompress());
  if (!handle) return std::nullopt;
  // A null buffer with size 0 makes TurboJPEG allocate the output itself.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int subsampling = quality < kFullChromaQuality ? TJSAMP_420 : TJSAMP_444;
  const int failed = tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width),
                                 static_cast<int>(image.width * 3), static_cast<int>(image.height), TJPF_RGB,
                                 &out, &size, subsampling, quality, 0);
  // Takes ownership before the result is checked, so a buffer left by a failed compression is
  // freed too.
  std::unique_ptr<unsigned char, TurboJpegFree> owned(out);
  if (failed != 0 || !out) return std::nullopt;
  return std::vector<std::uint8_t>(out, out + size);
}

std::optional<std::vector<std::uint8_t>> encode_png(const RgbImage& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  PngSink sink{&bytes};
  // `bytes` and `sink` live in this frame, not in the one that calls setjmp, so they are still
  // intact and destroyed normally after an error jump.
  const bool written = write_png_rows(png, info, image, &sink);
  png_destroy_write_struct(&png, &info);
  if (!written) return std::nullopt;
  return bytes;
}

// Goes down by 10 and ends exactly on the lower bound: 85 with a minimum of 60 gives 85, 75, 65,
// 60. A minimum at or above the starting quality gives just that one step, so the list is never
// empty.
std::vector<int> jpeg_quality_steps(std::uint8_t quality, std::uint8_t min_quality) {
  int q = std::clamp<int>(quality, 1, 100);
  const int lowest = std::clamp<int>(min_quality, 1, 100);
  std::vector<int> steps{q};
  while (q > lowest) {
    q = std::max(std::max(q - 10, 0), lowest);
    steps.push_back(q);
  }
  return steps;
}

}  // namespace velkor::server
