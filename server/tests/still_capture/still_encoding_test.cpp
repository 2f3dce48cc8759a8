// Screenshot encoding: what is refused and why, the conversion of the ten packed formats, the
// resampler, the JPEG quality steps, and images that decode back to what went in.

#include "server/still_capture/still_encoding.h"
#include "still_capture/still_image.h"
#include "support/still_decode.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace velkor::server {
namespace {

// A frame of `width` × `height` 4-byte pixels, each pixel's bytes `pixel`, rows padded to `stride`.
StillFrame uniform_still_frame(GstVideoFormat format, std::uint32_t width, std::uint32_t height,
                               std::vector<std::uint8_t> pixel, std::uint64_t stride = 0) {
  StillFrame frame;
  frame.format = format;
  frame.width = width;
  frame.height = height;
  // A stride of 0 means rows without padding: 2 pixels of 4 bytes give 8. The stride is in bytes
  // and may exceed the row, as in 3 * 4 + 5 = 17.
  frame.stride = stride ? stride : width * pixel.size();
  frame.captured_at_unix_ms = 1'700'000'000'123;
  // The filler stays only in the row padding, since the loops below overwrite every pixel. A
  // converter that reads past a row's end would then show 0xEE in its output.
  frame.data.assign(frame.stride * height, 0xEE);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::copy(pixel.begin(), pixel.end(),
                frame.data.begin() + static_cast<std::ptrdiff_t>(y * frame.stride + x * pixel.size()));
    }
  }
  return frame;
}

int jpeg_subsampling(const std::vector<std::uint8_t>& file) {
  tjhandle handle = tjInitDecompress();
  // The subsampling starts at -1, which equals neither of the values the tests expect, so a header
  // that yields nothing fails the comparison.
  int width = 0, height = 0, subsampling = -1, colourspace = 0;
  tjDecompressHeader3(handle, file.data(), file.size(), &width, &height, &subsampling, &colourspace);
  tjDestroy(handle);
  return subsampling;
}

TEST(StillEncoding, refusals_come_in_the_order_size_then_format_then_stride) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    GstVideoFormat format;
    std::uint64_t stride;
    std::string text;
  };
  // Several rows break more than one rule, which is what proves the order: the first has a zero
  // width and a planar format, and the BGRx size cases also carry a zero stride. The pixel bound
  // is 7680 * 4320 = 33,177,600; 7681 * 4320 is 33,181,920 and 65535 * 507 is 33,226,245, both
  // over it with sides that are allowed. The planar luma row sits exactly on the bound, so it
  // passes the size check and fails on its format.
  const Case cases[] = {
      {"zero width", 0, 10, GST_VIDEO_FORMAT_NV12, 0, "invalid viewport"},
      {"zero height", 10, 0, GST_VIDEO_FORMAT_BGRx, 0, "invalid viewport"},
      {"side above 65535", 65536, 1, GST_VIDEO_FORMAT_BGRx, 0, "invalid viewport"},
      {"more pixels than 7680 x 4320", 7681, 4320, GST_VIDEO_FORMAT_BGRx, 0, "invalid viewport"},
      {"long thin strip over the pixel bound", 65535, 507, GST_VIDEO_FORMAT_BGRx, 0, "invalid viewport"},
      {"planar luma", 7680, 4320, GST_VIDEO_FORMAT_NV12, 0, "unsupported capture pixel format: Nv12"},
      {"planar yuv", 16, 16, GST_VIDEO_FORMAT_I420, 0, "unsupported capture pixel format: I420"},
      {"stride below a row", 16, 16, GST_VIDEO_FORMAT_BGRx, 4 * 4 - 1, "image encode failed"},
      {"zero stride", 16, 16, GST_VIDEO_FORMAT_RGB, 0, "image encode failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame is 4 pixels wide whatever target size the case asks for, so a BGRx row needs 16
    // bytes and the case with 4 * 4 - 1 = 15 is one short.
    auto frame = uniform_still_frame(GST_VIDEO_FORMAT_BGRx, 4, 2, {1, 2, 3, 4});
    frame.format = c.format;
    // Planar cases keep the valid stride of 16, so their stride column has no effect.
    if (c.format != GST_VIDEO_FORMAT_NV12 && c.format != GST_VIDEO_FORMAT_I420) frame.stride = c.stride;
    // After the target size come the PNG flag, the starting JPEG quality, the byte budget and the
    // lowest quality.
    auto still = encode_still(frame, c.width, c.height, true, 80, 1'000'000, 10);
    ASSERT_FALSE(still.has_value());
    EXPECT_EQ(still_error_text(still.error()), c.text);
  }
}

TEST(StillEncoding, the_ten_packed_formats_give_their_red_green_and_blue) {
  struct Case {
    GstVideoFormat format;
    std::vector<std::uint8_t> pixel;
  };
  // Red 10, green 20, blue 30 in each format's own places; 99 is alpha or padding.
  const Case cases[] = {
      {GST_VIDEO_FORMAT_RGBx, {10, 20, 30, 99}}, {GST_VIDEO_FORMAT_BGRx, {30, 20, 10, 99}},
      {GST_VIDEO_FORMAT_xRGB, {99, 10, 20, 30}}, {GST_VIDEO_FORMAT_xBGR, {99, 30, 20, 10}},
      {GST_VIDEO_FORMAT_RGBA, {10, 20, 30, 99}}, {GST_VIDEO_FORMAT_BGRA, {30, 20, 10, 99}},
      {GST_VIDEO_FORMAT_ARGB, {99, 10, 20, 30}}, {GST_VIDEO_FORMAT_ABGR, {99, 30, 20, 10}},
      {GST_VIDEO_FORMAT_RGB, {10, 20, 30}},      {GST_VIDEO_FORMAT_BGR, {30, 20, 10}},
  };
  // The stride is 17 bytes for the four-byte formats and 14 for the three-byte ones. The result
  // has no padding: 3 * 2 pixels of 3 bytes make 18, and a 99 or 0xEE among them would mean a
  // wrong offset or a row step that ignores the stride.
  for (const auto& c : cases) {
    SCOPED_TRACE(gst_video_format_to_string(c.format));
    // Padded rows: the padding bytes must not leak into the image.
    auto rgb = still_frame_to_rgb(uniform_still_frame(c.format, 3, 2, c.pixel, 3 * c.pixel.size() + 5));
    ASSERT_TRUE(rgb.has_value());
    EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t>{10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20,
                                                      30, 10, 20, 30}));
  }
}

TEST(StillEncoding, rows_missing_from_the_data_stay_black) {
  // The stride is 8, so the full frame holds 24 bytes and the cut one 11.
  auto frame = uniform_still_frame(GST_VIDEO_FORMAT_BGRx, 2, 3, {30, 20, 10, 0});
  // One whole row and a part of the next.
  frame.data.resize(frame.stride + 3);
  auto rgb = still_frame_to_rgb(frame);
  ASSERT_TRUE(rgb.has_value());
  // The second row's 3 bytes hold a whole blue, green and red, yet that row stays black: a row is
  // converted only when it is complete. The image keeps its full height, with 6 coloured bytes and
  // 12 zeros.
  EXPECT_EQ(rgb->pixels,
            (std::vector<std::uint8_t>{10, 20, 30, 10, 20, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StillEncoding, jpeg_qualities_step_down_by_ten_to_the_lowest) {
  struct Case {
    int quality, min_quality;
    std::vector<int> steps;
  };
  // The lowest quality is always the last step, even off the grid of tens: 75, 65, 55, then 50
  // because 45 would fall below it. Values are held to 1..100, so 0 becomes 1 and 255 becomes 100.
  // A lowest quality above the start, as in 40 and 60, leaves the start as the only step, and
  // equal values are not listed twice.
  const Case cases[] = {
      {100, 1, {100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 1}},
      {75, 50, {75, 65, 55, 50}},
      {40, 60, {40}},
      {0, 0, {1}},
      {5, 0, {5, 1}},
      {255, 95, {100, 95}},
      {50, 50, {50}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        jpeg_quality_steps(static_cast<std::uint8_t>(c.quality), static_cast<std::uint8_t>(c.min_quality)),
        c.steps)
        << c.quality << " down to " << c.min_quality;
  }
}

// A frame with detail, so that JPEG sizes fall with the quality.
StillFrame noisy_still_frame(std::uint32_t width, std::uint32_t height) {
  auto frame = uniform_still_frame(GST_VIDEO_FORMAT_BGRx, width, height, {0, 0, 0, 0});
  // The fixed seed gives the same bytes on every run, so the JPEG sizes compared in the tests
  // don't vary. The state wraps at 32 bits by unsigned arithmetic, and the byte is taken from bits
  // 16 to 23 because the low bits of such a generator repeat quickly.
  std::uint32_t state = 12345;
  for (auto& byte : frame.data) {
    state = state * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return frame;
}

TEST(StillEncoding, jpeg_takes_the_first_quality_that_fits_the_budget) {
  const auto frame = noisy_still_frame(64, 48);
  const auto rgb = still_frame_to_rgb(frame);
  ASSERT_TRUE(rgb.has_value());
  // The budget of the third step of 75 → 50 lets 55 through and nothing before it.
  const auto at55 = encode_jpeg(*rgb, 55);
  const auto at65 = encode_jpeg(*rgb, 65);
  ASSERT_TRUE(at55 && at65);
  // The next check rests on this: if 65 were no larger than 55, it would fit the same budget and
  // be chosen first.
  ASSERT_LT(at55->size(), at65->size());
  // The budget equals the size at 55 exactly, so this also shows that the limit is inclusive. The
  // steps tried are 75, 65 and 55; 50 is never reached.
  auto still = encode_still(frame, 64, 48, false, 75, at55->size(), 50);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->data, *at55);

  // A budget of 0 fits no file, so both formats must report the size as the reason.
  for (const bool png : {true, false}) {
    auto too_small = encode_still(frame, 64, 48, png, 75, 0, 50);
    ASSERT_FALSE(too_small.has_value());
    EXPECT_EQ(too_small.error().kind, StillErrorKind::kFrameTooLarge) << png;
  }
  // The last step that still does not fit ends it.
  auto too_small = encode_still(frame, 64, 48, false, 40, at55->size() / 4, 60);
  // Starting at 40 with 60 as the lowest gives the single step 40, so one encode over budget is
  // enough to end the search.
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error().kind, StillErrorKind::kFrameTooLarge);
}

TEST(StillEncoding, chroma_is_halved_below_quality_90_only) {
  const auto rgb = still_frame_to_rgb(noisy_still_frame(32, 32));
  ASSERT_TRUE(rgb.has_value());
  // 89 and 90 lie on either side of the switch: 4:2:0 halves the colour planes in both directions,
  // while 4:4:4 keeps them whole, and 90 itself already counts as whole.
  EXPECT_EQ(jpeg_subsampling(*encode_jpeg(*rgb, 89)), TJSAMP_420);
  EXPECT_EQ(jpeg_subsampling(*encode_jpeg(*rgb, 90)), TJSAMP_444);
}

TEST(StillEncoding, a_png_at_the_frames_size_decodes_to_its_exact_pixels) {
  auto frame = uniform_still_frame(GST_VIDEO_FORMAT_BGRA, 1920, 1080, {30, 20, 10, 255});
  // A distinct first pixel: the image starts with the frame's bytes 2, 1, 0.
  frame.data[0] = 1;
  frame.data[1] = 2;
  frame.data[2] = 3;
  // Quality 0 must not touch a PNG. The raw image is 1920 * 1080 * 3 = 6,220,800 bytes, so the
  // budget of 100,000,000 leaves ample room.
  auto still = encode_still(frame, 1920, 1080, true, 0, 100'000'000, 0);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->captured_at_unix_ms, 1'700'000'000'123u);
  EXPECT_EQ(still->width, 1920u);
  EXPECT_EQ(still->source_width, 1920u);
  auto decoded = decode_still_png(still->data);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->width, 1920u);
  ASSERT_EQ(decoded->height, 1080u);
  EXPECT_EQ(decoded->pixels, still_frame_to_rgb(frame)->pixels);
  // The comparison above uses the same converter on both sides and would miss a swapped channel
  // order; these literal values catch it. BGRA bytes 1, 2, 3 must come out as 3, 2, 1.
  EXPECT_EQ(std::vector<std::uint8_t>(decoded->pixels.begin(), decoded->pixels.begin() + 6),
            (std::vector<std::uint8_t>{3, 2, 1, 10, 20, 30}));
}

// The left half red, the right half blue.
StillFrame split_still_frame(std::uint32_t width, std::uint32_t height) {
  // In BGRx order this is red. The loop then sets blue and clears red from column width / 2 on,
  // and green stays 0 throughout.
  auto frame = uniform_still_frame(GST_VIDEO_FORMAT_BGRx, width, height, {0, 0, 255, 0});
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = width / 2; x < width; ++x) {
      auto* p = frame.data.data() + y * frame.stride + x * 4;
      p[0] = 255;
      p[2] = 0;
    }
  }
  return frame;
}

TEST(StillEncoding, scaled_images_decode_at_the_target_size_with_the_frames_colours) {
  struct Case {
    std::uint32_t width, height;
    bool png;
  };
  // From a 640x360 frame these cover shrinking, doubling, and a target with another aspect ratio,
  // which is filled by stretching each axis on its own.
  const Case cases[] = {{160, 90, true}, {1280, 720, true}, {97, 300, false}, {1280, 720, false}};
  const auto frame = split_still_frame(640, 360);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.png ? " png" : " jpeg"));
    // The start and the lowest quality are both 95, so there is a single JPEG step, and it is high
    // enough to keep full chroma.
    auto still = encode_still(frame, c.width, c.height, c.png, 95, 100'000'000, 95);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->source_width, 640u);
    EXPECT_EQ(still->source_height, 360u);
    auto decoded = c.png ? decode_still_png(still->data) : decode_still_jpeg(still->data);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->width, c.width);
    ASSERT_EQ(decoded->height, c.height);
    // Away from the edge between the halves, each half keeps its colour (JPEG within a small error).
    const int tolerance = c.png ? 0 : 8;
    // The samples lie on the middle row, an eighth of the width in from either side. At 160x90
    // that is row 45, columns 20 and 140, well clear of the edge at column 80; the first byte is
    // at (45 * 160 + 20) * 3 = 21660.
    const auto* left = decoded->pixels.data() + (c.height / 2 * c.width + c.width / 8) * 3;
    const auto* right = decoded->pixels.data() + (c.height / 2 * c.width + c.width * 7 / 8) * 3;
    EXPECT_NEAR(left[0], 255, tolerance);
    EXPECT_NEAR(left[2], 0, tolerance);
    EXPECT_NEAR(right[0], 0, tolerance);
    EXPECT_NEAR(right[2], 255, tolerance);
  }
}

TEST(StillEncoding, the_resampler_keeps_flat_areas_and_ramps) {
  // A horizontal ramp 0..255 shrunk and grown: flat columns stay flat, the ramp keeps rising.
  RgbImage ramp{256, 8, std::vector<std::uint8_t>(256 * 8 * 3)};
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      for (int c = 0; c < 3; ++c) ramp.pixels[(y * 256 + x) * 3 + c] = static_cast<std::uint8_t>(x);
    }
  }
  // 37 shrinks the ramp, 256 keeps its width and 700 grows it, while the height always goes from 8
  // to 3.
  for (const std::uint32_t width : {37u, 256u, 700u}) {
    auto scaled = resize_catmull_rom(ramp, width, 3);
    ASSERT_TRUE(scaled.has_value());
    ASSERT_EQ(scaled->pixels.size(), width * 3u * 3u);
    for (std::uint32_t x = 1; x + 1 < width; ++x) {
      // One level of slack allows for small dips; anything more would mean the ramp falls.
      EXPECT_LE(scaled->pixels[(x - 1) * 3], scaled->pixels[x * 3] + 1) << width << " at " << x;
      // Every row of the ramp is the same, so every output row is too.
      EXPECT_EQ(scaled->pixels[x * 3], scaled->pixels[(2 * width + x) * 3]);
    }
  }
  // The same down the columns, which the resampler makes row by row.
  RgbImage column_ramp{8, 256, std::vector<std::uint8_t>(8 * 256 * 3)};
  for (std::uint32_t y = 0; y < 256; ++y) {
    std::fill_n(column_ramp.pixels.begin() + y * 8 * 3, 8 * 3, static_cast<std::uint8_t>(y));
  }
  // 255 is one row less than the source, so nearly every output row falls between two source rows.
  for (const std::uint32_t height : {37u, 255u, 700u}) {
    auto scaled = resize_catmull_rom(column_ramp, 3, height);
    ASSERT_TRUE(scaled.has_value());
    ASSERT_EQ(scaled->pixels.size(), height * 3u * 3u);
    for (std::uint32_t y = 1; y + 1 < height; ++y) {
      // The output is 3 pixels wide, so a row takes 9 bytes and y * 9 is its first red value.
      EXPECT_LE(scaled->pixels[(y - 1) * 9], scaled->pixels[y * 9] + 1) << height << " at " << y;
      // Offset 8 is the blue of the row's last pixel, so this compares across both columns and
      // channels.
      EXPECT_EQ(scaled->pixels[y * 9], scaled->pixels[y * 9 + 8]);
    }
    // The ends must stay close to 0 and 255. Treating the area beyond the image as black would
    // darken the last row and fail the second check.
    EXPECT_LT(scaled->pixels[0], 8);
    EXPECT_GT(scaled->pixels[(height - 1) * 9], 247);
  }
  // An image without pixels and a target side of 0 give no result instead of an empty image.
  EXPECT_FALSE(resize_catmull_rom(RgbImage{}, 4, 4).has_value());
  EXPECT_FALSE(resize_catmull_rom(ramp, 0, 4).has_value());
}

}  // namespace
}  // namespace velkor::server
