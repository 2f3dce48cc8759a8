/*
 * Decodes PNG files from memory into rows of pixels and encodes RGBA pixels into a PNG held in a
 * string, using libpng. Both directions create the libpng structures, attach an in-memory reader
 * or writer, and then make the calls that can fail inside small helpers. Those helpers turn
 * libpng's jump on error into a false return, with the message waiting in an ErrorSink. Decoding
 * reads the header first, so that the size limit is applied before the pixel buffer is allocated.
 */
#include "clipboard_capture/clipboard_png.h"

#include <png.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace velkor::server {
namespace {

// libpng reports errors by longjmp: its message is kept here first.
struct ErrorSink {
  char message[256] = "";
};

// libpng requires that an error handler does not return. The message is copied, cut to 255
// characters if longer, and control then jumps to the setjmp of the helper that is running.
void on_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are dropped, so a file that only causes warnings still decodes.
void on_png_warning(png_structp, png_const_charp) {}

struct MemorySource {
  const unsigned char* data;
  std::size_t size;
  std::size_t offset;
};

void read_from_memory(png_structp png, png_bytep out, std::size_t count) {
  auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
  // The offset never passes the size, so the subtraction cannot wrap, whereas adding count to the
  // offset could. With 100 bytes and an offset of 96, a request for 8 finds 4 left and fails.
  // png_error does not return, so the copy below is not reached.
  if (source->size - source->offset < count) png_error(png, "the PNG file is truncated");
  std::memcpy(out, source->data + source->offset, count);
  source->offset += count;
}

void write_to_string(png_structp png, png_bytep data, std::size_t count) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), count);
}

// Given a null flush function, libpng would fall back to its own, which expects a FILE where the
// string pointer is.
void flush_nothing(png_structp) {}

// The frames below may be left by longjmp, so they hold no object with a destructor.

bool read_header(png_structp png, png_infop info, PngSamples samples) {
  // Each helper sets its own jump target, because jumping into a function that has already
  // returned is undefined.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  if (samples == PngSamples::kRgba8) {
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    // Affects only images that have no alpha channel by now; existing transparency is kept.
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  // Makes the info structure describe the converted samples, which decode_png reads next. A
  // palette image 10 pixels wide then reports 40 bytes per row for kRgba8.
  png_read_update_info(png, info);
  return true;
}

bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

bool write_rgba(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// libpng's reading or writing structures with their info structure, destroyed together.
template <bool kWrite>
class PngStructs {
 public:
  // libpng keeps the sink pointer, so the sink has to outlive this object; both callers declare it
  // first.
  explicit PngStructs(ErrorSink* sink)
      : png_(kWrite ? png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_png_error, on_png_warning)
                    : png_create_read_struct(PNG_LIBPNG_VER_STRING, sink, on_png_error, on_png_warning)),
        info_(png_ ? png_create_info_struct(png_) : nullptr) {}
  // Also covers a half-finished construction: the destroy functions accept null pointers, so
  // whichever structure was created is released.
  ~PngStructs() {
    if constexpr (kWrite) {
      png_destroy_write_struct(&png_, &info_);
    } else {
      png_destroy_read_struct(&png_, &info_, nullptr);
    }
  }
  PngStructs(const PngStructs&) = delete;
  PngStructs& operator=(const PngStructs&) = delete;
  bool ok() const { return png_ && info_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_;
  png_infop info_;
};

// Points each row into the one contiguous buffer, so the result is valid only while that buffer is
// neither moved nor resized. The const_cast serves encoding, where libpng takes non-const rows but
// only reads them.
template <class Pixel>
std::vector<png_bytep> row_pointers(Pixel* pixels, std::size_t row_bytes, std::uint32_t height) {
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows[y] =
        const_cast<png_bytep>(reinterpret_cast<const unsigned char*>(pixels) + std::size_t{y} * row_bytes);
  }
  return rows;
}

}  // namespace

std::expected<DecodedPng, PngDecodeError> decode_png(std::string_view file, std::size_t max_decoded_bytes,
                                                     PngSamples samples) {
  ErrorSink sink;
  PngStructs<false> structs(&sink);
  if (!structs.ok()) return std::unexpected(PngDecodeError{false, 0, "out of memory"});
  MemorySource source{reinterpret_cast<const unsigned char*>(file.data()), file.size(), 0};
  png_set_read_fn(structs.png(), &source, read_from_memory);
  if (!read_header(structs.png(), structs.info(), samples)) {
    return std::unexpected(PngDecodeError{false, 0, sink.message});
  }
  DecodedPng image;
  image.width = png_get_image_width(structs.png(), structs.info());
  image.height = png_get_image_height(structs.png(), structs.info());
  image.color_type = png_get_color_type(structs.png(), structs.info());
  image.bit_depth = png_get_bit_depth(structs.png(), structs.info());
  image.row_bytes = png_get_rowbytes(structs.png(), structs.info());
  std::uint64_t size = 0;
  // For example, 4096 × 4096 RGBA pixels have rows of 16384 bytes and need 67108864 bytes in
  // total.
  if (__builtin_mul_overflow(std::uint64_t{image.row_bytes}, std::uint64_t{image.height}, &size)) {
    return std::unexpected(PngDecodeError{true, 0, "the image's decoded size overflows"});
  }
  if (size > max_decoded_bytes) {
    return std::unexpected(
        PngDecodeError{true, size, fmt::format("the image would decode to {} bytes", size)});
  }
  image.pixels.assign(static_cast<std::size_t>(size), 0);
  auto rows = row_pointers(image.pixels.data(), image.row_bytes, image.height);
  if (!read_rows(structs.png(), rows.data())) return std::unexpected(PngDecodeError{false, 0, sink.message});
  return image;
}

std::expected<std::string, std::string> encode_rgba_png(std::span<const std::uint8_t> rgba,
                                                        std::uint32_t width, std::uint32_t height) {
  std::uint64_t expected_size = 0;
  // Width times 4 always fits in 64 bits, so only the product with the height can overflow. An
  // image of 2 × 3 pixels must bring exactly 24 bytes; the check keeps the row pointers inside the
  // buffer.
  if (__builtin_mul_overflow(std::uint64_t{width} * 4, std::uint64_t{height}, &expected_size) ||
      rgba.size() != expected_size) {
    return std::unexpected(
        fmt::format("the pixel buffer is {} bytes, not {} × {} × 4", rgba.size(), width, height));
  }
  ErrorSink sink;
  PngStructs<true> structs(&sink);
  if (!structs.ok()) return std::unexpected(std::string("out of memory"));
  std::string file;
  png_set_write_fn(structs.png(), &file, write_to_string, flush_nothing);
  auto rows = row_pointers(rgba.data(), std::size_t{width} * 4, height);
  if (!write_rgba(structs.png(), structs.info(), width, height, rows.data())) {
    return std::unexpected(std::string(sink.message));
  }
  return file;
}

}  // namespace velkor::server
