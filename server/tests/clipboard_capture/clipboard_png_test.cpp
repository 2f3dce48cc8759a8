// The clipboard's PNG files: host pixels encoded and read back, files of every layout decoded to
// RGBA or as stored, and the failures.

#include "clipboard_capture/clipboard_png.h"

#include "clipboard_capture/clipboard_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::server {
namespace {

// Checks encode_rgba_png and decode_png against each other and against files that libpng writes
// through the test helper. Each decode names a byte limit for the decoded pixels and a sample
// mode, either the layout as stored or a conversion to 8-bit RGBA. A result is dereferenced only
// after an ASSERT has shown that it holds a value. Failures are told apart by the too_large flag
// of the error.
TEST(ClipboardPng, EncodedRgbaDecodesToTheSamePixels) {
  const auto pixels = clipboard_test::pattern_rgba(17, 5, 3);
  const auto file = encode_rgba_png(pixels, 17, 5);
  ASSERT_TRUE(file.has_value()) << file.error();
  for (const auto samples : {PngSamples::kAsStored, PngSamples::kRgba8}) {
    // The limit is exactly the decoded size, 17 × 5 × 4 = 340 bytes, so this also needs the limit
    // to be inclusive.
    const auto decoded = decode_png(*file, 17 * 5 * 4, samples);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_TRUE(decoded->is_rgba8());
    EXPECT_EQ(decoded->width, 17u);
    EXPECT_EQ(decoded->height, 5u);
    EXPECT_EQ(decoded->row_bytes, 17u * 4);
    EXPECT_EQ(decoded->pixels, pixels);
  }
  const auto wrong_length = encode_rgba_png(std::vector<std::uint8_t>(10), 17, 5);
  ASSERT_FALSE(wrong_length.has_value());
  EXPECT_EQ(wrong_length.error(), "the pixel buffer is 10 bytes, not 17 × 5 × 4");
}

TEST(ClipboardPng, OtherLayoutsDecodeAsStoredOrConvertedToRgba) {
  // Two pixels: grey 0x10 and 0xf0; RGB (1,2,3) and (4,5,6); grey+alpha 16 bits.
  struct Case {
    const char* name;
    std::string file;
    int color_type;
    int bit_depth;
    std::vector<std::uint8_t> rgba;
  };
  // In the 16-bit row two bytes make one sample, so its eight bytes are two pixels of grey and
  // alpha. The samples are only 0 and 0xffff, which read the same in either byte order and convert
  // to 0 and 0xff.
  const Case cases[] = {
      {"grey",
       clipboard_test::png_file(PNG_FORMAT_GRAY, 2, 1, {0x10, 0xf0}),
       PNG_COLOR_TYPE_GRAY,
       8,
       {0x10, 0x10, 0x10, 0xff, 0xf0, 0xf0, 0xf0, 0xff}},
      {"RGB",
       clipboard_test::png_file(PNG_FORMAT_RGB, 2, 1, {1, 2, 3, 4, 5, 6}),
       PNG_COLOR_TYPE_RGB,
       8,
       {1, 2, 3, 0xff, 4, 5, 6, 0xff}},
      {"16-bit grey and alpha",
       clipboard_test::png_file(PNG_FORMAT_LINEAR_Y_ALPHA, 2, 1, {0xff, 0xff, 0xff, 0xff, 0, 0, 0xff, 0xff}),
       PNG_COLOR_TYPE_GRAY_ALPHA,
       16,
       {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = decode_png(c.file, 1024, PngSamples::kAsStored);
    ASSERT_TRUE(stored.has_value()) << stored.error().text;
    EXPECT_EQ(stored->color_type, c.color_type);
    EXPECT_EQ(stored->bit_depth, c.bit_depth);
    // 16-bit grey and alpha takes 4 bytes a pixel, just like RGBA, so the answer cannot rest on
    // the row size.
    EXPECT_FALSE(stored->is_rgba8());
    const auto rgba = decode_png(c.file, 1024, PngSamples::kRgba8);
    ASSERT_TRUE(rgba.has_value()) << rgba.error().text;
    EXPECT_TRUE(rgba->is_rgba8());
    EXPECT_EQ(rgba->pixels, c.rgba);
  }
}

TEST(ClipboardPng, BrokenAndOversizedFilesFail) {
  const auto file = clipboard_test::png_file(PNG_FORMAT_RGBA, 8, 8);
  // Half a file must fail as damaged, not as too large, even though the limit of 1 MiB is ample.
  const auto truncated = decode_png(file.substr(0, file.size() / 2), 1 << 20, PngSamples::kAsStored);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_FALSE(truncated.error().too_large);
  EXPECT_FALSE(decode_png("not a png at all", 1 << 20, PngSamples::kAsStored).has_value());
  EXPECT_TRUE(decode_png(file, 8 * 8 * 4, PngSamples::kAsStored).has_value());
  // The image needs 8 × 8 × 4 = 256 bytes: a limit of 256 passes above, 255 fails here, and the
  // error still reports the full 256.
  const auto over = decode_png(file, 8 * 8 * 4 - 1, PngSamples::kAsStored);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().too_large);
  EXPECT_EQ(over.error().decoded_size, 8u * 8 * 4);
}

}  // namespace
}  // namespace velkor::server
