// The latency stamp: the bytes of its code, the strip it paints, reading it back from a picture, and
// the probe on a real pad, switched by the environment.

#include "server/desktop_capture/latency_stamp.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/capture_test_support.h"

namespace velkor::server {
namespace {

// Both filler values differ from the two levels the strip is painted with, 235 and 16, so a
// painted sample shows up in plane 0 and in the other planes alike.
constexpr std::uint8_t kStampGray = 0x80;
constexpr std::uint8_t kStampChroma = 0x40;

// Six bytes: the marker 0xA5, the time from its highest byte to its lowest, and the XOR of the
// four time bytes. The marker keeps an all-black strip from passing as time zero, whose other five
// bytes are zero.
TEST(LatencyCode, carries_the_marker_the_time_big_endian_and_its_check_byte) {
  struct Case {
    std::uint32_t time;
    LatencyCode code;
  };
  // For 0x12345678 the check byte builds up as 0x12 ^ 0x34 = 0x26, then ^ 0x56 = 0x70, then ^ 0x78
  // = 0x08. Four equal bytes cancel out, which gives 0x00 for 0xFFFFFFFF.
  const std::vector<Case> cases = {
      {0x01020304, {0xA5, 0x01, 0x02, 0x03, 0x04, 0x04}},
      {0x00000000, {0xA5, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {0xFFFFFFFF, {0xA5, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {0x12345678, {0xA5, 0x12, 0x34, 0x56, 0x78, 0x08}},
  };
  for (const Case& c : cases) EXPECT_EQ(latency_code(c.time), c.code) << std::hex << c.time;
}

// One second is 10000 units, so 32 bits last 429496.7296 seconds, nearly five days, before the
// count starts again at zero.
TEST(LatencyTimeUnits, counts_whole_hundred_microseconds_since_the_epoch_in_32_bits) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::uint32_t units;
  };
  // The row before the epoch is one nanosecond early and must give 0, not the 0xFFFFFFFF that
  // -10000 + 9999 = -1 would leave in 32 bits. In the last row 17000000001234 units are reduced
  // modulo 2^32 to 519443666, which is 0x1EF614D2.
  const std::vector<Case> cases = {
      {0, 0, 0},
      {0, 99'999, 0},
      {0, 100'000, 1},
      {1, 0, 10'000},
      {-1, 999'999'999, 0},       // before the epoch
      {429'496, 729'600'000, 0},  // 2^32 units: wrapped
      {1'700'000'000, 123'456'789, 0x1EF614D2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(latency_time_units(c.seconds, c.nanoseconds), c.units)
        << c.seconds << "s " << c.nanoseconds << "ns";
  }
}

// The difference is taken modulo 2^32: from 0xFFFFFFF0 to 0x10 are 0x20 = 32 units, or 3200
// microseconds. A delay longer than one full wrap cannot be told from a short one.
TEST(LatencySince, measures_across_the_wrap) {
  EXPECT_EQ(latency_since(100, 350), std::chrono::microseconds(25'000));
  EXPECT_EQ(latency_since(0xFFFFFFF0, 0x10), std::chrono::microseconds(3'200));
  EXPECT_EQ(latency_since(7, 7), std::chrono::microseconds(0));
}

// A picture plane in memory, gray at first. Rows start stride bytes apart, which may be more than
// width, so samples are addressed by stride. Copying it copies the samples, so a test can damage a
// copy and keep the original.
struct StampPlane {
  std::size_t stride;
  std::size_t width;
  std::size_t rows;
  std::vector<std::uint8_t> bytes;
  StampPlane(std::size_t stride_, std::size_t width_, std::size_t rows_)
      : stride(stride_), width(width_), rows(rows_), bytes(stride_ * rows_, kStampGray) {}
  std::uint8_t at(std::size_t row, std::size_t column) const { return bytes[row * stride + column]; }
};

TEST(LatencyStrip, fills_the_first_32_rows_of_1536_samples_and_nothing_else) {
  // Six bytes are 48 bits, and 48 blocks of 32 samples make 1536. A plane of 1920 by 40 leaves
  // gray to the right of the strip and below it, where an overrun would show.
  StampPlane plane(1920, 1920, 40);
  ASSERT_TRUE(
      paint_latency_code(plane.bytes, plane.stride, plane.width, plane.rows, latency_code(0x01020304)));

  // 0xA5 from the left.
  const std::vector<std::uint8_t> marker = {235, 16, 235, 16, 16, 235, 16, 235};
  // 0xA5 is 10100101 with the highest bit leftmost, a one painted as 235 and a zero as 16.
  // Checking the first and last column of each block in the first and last row pins the block's
  // edges.
  for (std::size_t bit = 0; bit < marker.size(); ++bit) {
    for (std::size_t row : {0u, 31u}) {
      EXPECT_EQ(plane.at(row, bit * 32), marker[bit]) << "bit " << bit << " row " << row;
      EXPECT_EQ(plane.at(row, bit * 32 + 31), marker[bit]) << "bit " << bit << " row " << row;
    }
  }
  // Block 47 is the last, and its last column is 47 * 32 + 31 = 1535; sample 1536 is therefore the
  // first one past the strip.
  EXPECT_EQ(plane.at(0, 47 * 32 + 31), 16);  // check byte 0x04 ends in 0
  EXPECT_EQ(plane.at(0, 1536), kStampGray);
  EXPECT_EQ(plane.at(31, 1919), kStampGray);
  EXPECT_EQ(plane.at(32, 0), kStampGray);
  EXPECT_EQ(read_latency_code(plane.bytes, plane.stride, plane.width, plane.rows), 0x01020304u);
}

// Painting is all or nothing: a refused plane keeps every byte, and the reader applies the same
// limits instead of reading past the end.
TEST(LatencyStrip, is_left_out_of_planes_too_small_for_it) {
  struct Case {
    const char* name;
    std::size_t stride, width, rows, size;
  };
  // The last plane is one byte short of 32 full strides. The strip itself would end at byte 31 *
  // 1920 + 1536 = 61056 of 61439, but the plane is refused all the same.
  const std::vector<Case> cases = {
      {"1280 wide", 1280, 1280, 720, 1280 * 720},
      {"1535 wide", 1536, 1535, 720, 1536 * 720},
      {"stride below the strip", 1535, 1536, 720, 1535 * 720},
      {"31 rows", 1920, 1920, 31, 1920 * 31},
      {"plane shorter than 32 rows", 1920, 1920, 32, 1920 * 32 - 1},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes(c.size, kStampGray);
    EXPECT_FALSE(paint_latency_code(bytes, c.stride, c.width, c.rows, latency_code(1))) << c.name;
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(c.size, kStampGray)) << c.name;
    EXPECT_EQ(read_latency_code(bytes, c.stride, c.width, c.rows), std::nullopt) << c.name;
  }
}

TEST(LatencyStripReader, reads_through_coding_noise_and_refuses_what_is_no_stamp) {
  StampPlane plane(1600, 1600, 32);
  ASSERT_TRUE(
      paint_latency_code(plane.bytes, plane.stride, plane.width, plane.rows, latency_code(0xCAFE1234)));
  auto noisy = plane;
  for (std::size_t i = 0; i < noisy.bytes.size(); ++i) {
    // Repeatable noise without a random seed: 101 is prime and does not divide 7919, so any 101
    // samples in a row get each offset once and the noise averages out to zero.
    const int offset = static_cast<int>(i * 7919 % 101) - 50;  // -50..50, spread over the plane
    // Without the clamp 235 + 50 = 285 would wrap to 29 in a byte and turn a one into a dark
    // sample. With it, ones stay at 185 or above and zeros at 66 or below.
    noisy.bytes[i] = static_cast<std::uint8_t>(std::clamp(noisy.bytes[i] + offset, 0, 255));
  }
  EXPECT_EQ(read_latency_code(noisy.bytes, noisy.stride, noisy.width, noisy.rows), 0xCAFE1234u);

  auto flipped = plane;  // one bit of T turned over: the check byte no longer matches
  for (std::size_t row = 0; row < 32; ++row) {
    // Bits 0 to 7 are the marker, so block 20 lies in the second time byte and turns 0xFE into
    // 0xF6. The whole block is inverted, so the bit reads as a clear wrong value and not as noise.
    for (std::size_t column = 20 * 32; column < 21 * 32; ++column) {
      auto& sample = flipped.bytes[row * flipped.stride + column];
      sample = sample == kLatencyOne ? kLatencyZero : kLatencyOne;
    }
  }
  EXPECT_EQ(read_latency_code(flipped.bytes, flipped.stride, flipped.width, flipped.rows), std::nullopt);

  // Uniform gray looks the same in each block, so it cannot spell the marker's mix of ones and
  // zeros.
  const StampPlane gray(1600, 1600, 32);
  EXPECT_EQ(read_latency_code(gray.bytes, gray.stride, gray.width, gray.rows), std::nullopt);
}

// Sets VELKOR_LATENCY_STAMP (or removes it) for one test and restores it after.
class StampVariable {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer from getenv.
  // An empty value and no value are different cases here, hence the optional. Create this object
  // before a StampedAppSrc, whose constructor installs the hook.
  explicit StampVariable(std::optional<std::string> value) {
    if (const char* old = std::getenv(kLatencyStampVariable)) old_ = old;
    if (value) {
      setenv(kLatencyStampVariable, value->c_str(), 1);
    } else {
      unsetenv(kLatencyStampVariable);
    }
  }
  ~StampVariable() {
    if (old_) {
      setenv(kLatencyStampVariable, old_->c_str(), 1);
    } else {
      unsetenv(kLatencyStampVariable);
    }
  }
  // A copy would restore the variable a second time, possibly over a value set in between.
  StampVariable(const StampVariable&) = delete;
  StampVariable& operator=(const StampVariable&) = delete;

 private:
  std::optional<std::string> old_;
};

// appsrc ! appsink with the latency-stamp hook given appsrc's output pad, playing.
class StampedAppSrc {
 public:
  // The caps are set and the hook is installed before the pipeline plays, so the first frame
  // pushed already meets both.
  explicit StampedAppSrc(const GstVideoInfo& info) {
    capture_test::ensure_gstreamer();
    // sync=false lets the sink hand frames over at once instead of waiting for their presentation
    // time.
    pipeline_ =
        gst_parse_launch("appsrc name=stamp_src format=time ! appsink name=stamp_sink sync=false", nullptr);
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "stamp_src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "stamp_sink");
    GstCaps* caps = gst_video_info_to_caps(&info);
    g_object_set(src_, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstPad* pad = gst_element_get_static_pad(src_, "src");
    install_latency_stamp(pad);
    gst_object_unref(pad);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~StampedAppSrc() {
    // The pipeline has to reach NULL before its last reference goes, as elements must not be
    // destroyed while running. src_ and sink_ are references of their own from gst_bin_get_by_name
    // and are released separately.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(sink_);
    gst_object_unref(src_);
    gst_object_unref(pipeline_);
  }
  StampedAppSrc(const StampedAppSrc&) = delete;
  StampedAppSrc& operator=(const StampedAppSrc&) = delete;

  // Pushes `buffer` (taking it) and answers the buffer that reached the sink (owned by the caller).
  GstBuffer* pass(GstBuffer* buffer) {
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), buffer), GST_FLOW_OK);
    // The time limit turns a lost frame into a test failure instead of an endless wait.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 30 * GST_SECOND);
    if (sample == nullptr) {
      ADD_FAILURE() << "no frame reached the sink";
      return nullptr;
    }
    // The sample owns its buffer, so the caller's reference must be taken before the sample is
    // released.
    GstBuffer* out = gst_buffer_ref(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    return out;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
};

// GStreamer works out strides, plane offsets and total size, which can include padding: I420 at a
// width of 1535 gets a luma stride of 1536.
GstVideoInfo stamp_video_info(GstVideoFormat format, int width, int height) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, format, static_cast<guint>(width), static_cast<guint>(height));
  return info;
}

// A frame whose plane 0 is gray and whose other planes hold kStampChroma.
GstBuffer* stamp_frame(const GstVideoInfo& info) {
  std::vector<std::uint8_t> bytes(GST_VIDEO_INFO_SIZE(&info), kStampChroma);
  // Plane 0 ends at its offset plus stride times its height, row padding included; for 1920x1080
  // that is 2073600 bytes. What follows keeps the chroma filler.
  const std::size_t plane0_end = GST_VIDEO_INFO_PLANE_OFFSET(&info, 0) +
                                 static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)) *
                                     static_cast<std::size_t>(GST_VIDEO_INFO_COMP_HEIGHT(&info, 0));
  std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(plane0_end), kStampGray);
  // The buffer gets its own copy of the bytes, so the vector may go out of scope here.
  return gst_buffer_new_memdup(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> buffer_bytes(GstBuffer* buffer) {
  GstMapInfo map;
  // A failed mapping gives an empty vector, which stamp_in reports as no stamp. The bytes are
  // copied because map.data is valid only until the unmap.
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return {};
  std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  return bytes;
}

// T read back from plane 0 of a frame.
std::optional<std::uint32_t> stamp_in(const GstVideoInfo& info, GstBuffer* buffer) {
  const std::vector<std::uint8_t> bytes = buffer_bytes(buffer);
  const std::size_t stride = static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
  const std::size_t rows = static_cast<std::size_t>(GST_VIDEO_INFO_COMP_HEIGHT(&info, 0));
  // span::first must not be asked for more bytes than there are, so a short frame ends here.
  if (bytes.size() < stride * rows) return std::nullopt;
  return read_latency_code(std::span(bytes).first(stride * rows), stride,
                           static_cast<std::size_t>(GST_VIDEO_INFO_WIDTH(&info)), rows);
}

// The frame with the strip area of plane 0 painted back to gray: what the stamp must not touch.
std::vector<std::uint8_t> outside_the_strip(const GstVideoInfo& info, GstBuffer* buffer) {
  std::vector<std::uint8_t> bytes = buffer_bytes(buffer);
  const std::size_t stride = static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
  // The fill is not limited by the frame size, so call this only for frames at least 1536 wide and
  // 32 high, as the stamped cases are.
  for (std::size_t row = 0; row < kLatencyBlock; ++row) {
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(row * stride), kLatencyStripWidth, kStampGray);
  }
  return bytes;
}

TEST(LatencyStampProbe, stamps_raw_frames_wide_and_tall_enough_with_the_wall_clock) {
  StampVariable on("1");
  struct Case {
    GstVideoFormat format;
    int width, height;
    bool stamped;
  };
  // Both formats keep luma in plane 0 but lay out chroma differently, so a strip that ran into it
  // would show in either. 1536x32 is the smallest frame that gets a stamp; 1535 and 31 each fall
  // short by one.
  const std::vector<Case> cases = {
      {GST_VIDEO_FORMAT_I420, 1920, 1080, true}, {GST_VIDEO_FORMAT_NV12, 1920, 1080, true},
      {GST_VIDEO_FORMAT_I420, 1536, 32, true},   {GST_VIDEO_FORMAT_I420, 1280, 720, false},
      {GST_VIDEO_FORMAT_I420, 1535, 720, false}, {GST_VIDEO_FORMAT_NV12, 1920, 31, false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(gst_video_format_to_string(c.format)) + " " +
                             std::to_string(c.width) + "x" + std::to_string(c.height);
    const GstVideoInfo info = stamp_video_info(c.format, c.width, c.height);
    StampedAppSrc source(info);
    GstBuffer* in = stamp_frame(info);
    // pass gives the buffer away, so its bytes are copied first. The clock readings on both sides
    // of the call are the limits within which the stamp must fall.
    const std::vector<std::uint8_t> before = buffer_bytes(in);
    const std::uint32_t earliest = latency_time_now();
    GstBuffer* out = source.pass(in);
    const std::uint32_t latest = latency_time_now();
    ASSERT_NE(out, nullptr) << name;

    if (c.stamped) {
      const auto stamp = stamp_in(info, out);
      ASSERT_TRUE(stamp.has_value()) << name;
      EXPECT_GE(*stamp, earliest) << name;
      EXPECT_LE(*stamp, latest) << name;
      EXPECT_EQ(outside_the_strip(info, out), before) << name << ": the stamp touched more than its strip";
    } else {
      EXPECT_EQ(buffer_bytes(out), before) << name;
    }
    gst_buffer_unref(out);
  }
}

TEST(LatencyStampProbe, paints_a_copy_of_a_shared_frame) {
  StampVariable on("");
  const GstVideoInfo info = stamp_video_info(GST_VIDEO_FORMAT_I420, 1920, 1080);
  StampedAppSrc source(info);
  GstBuffer* in = stamp_frame(info);
  const std::vector<std::uint8_t> before = buffer_bytes(in);
  // The second reference makes the buffer read-only by GStreamer's rules, so the hook has to paint
  // a copy. It also keeps the frame alive for the comparison after pass has given the first
  // reference away.
  gst_buffer_ref(in);  // another holder of the frame
  GstBuffer* out = source.pass(in);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out, in);
  EXPECT_TRUE(stamp_in(info, out).has_value());
  EXPECT_EQ(buffer_bytes(in), before) << "the shared frame was painted";
  gst_buffer_unref(out);
  gst_buffer_unref(in);
}

TEST(LatencyStampProbe, is_installed_only_while_the_variable_is_present) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool stamped;
  };
  // Presence decides, not content: an empty value still switches the stamp on.
  const std::vector<Case> cases = {{"empty value", std::string(), true}, {"absent", std::nullopt, false}};
  for (const Case& c : cases) {
    // The capture is opened before the pipeline is built, so that a line logged while the hook is
    // installed is caught.
    common::LogCapture log;
    StampVariable variable(c.value);
    const GstVideoInfo info = stamp_video_info(GST_VIDEO_FORMAT_I420, 1920, 1080);
    StampedAppSrc source(info);
    GstBuffer* in = stamp_frame(info);
    const std::vector<std::uint8_t> before = buffer_bytes(in);
    GstBuffer* out = source.pass(in);
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_EQ(stamp_in(info, out).has_value(), c.stamped) << c.name;
    if (!c.stamped) {
      EXPECT_EQ(buffer_bytes(out), before) << c.name;
    }
    EXPECT_EQ(log.contains("latency stamp enabled on pad src", kLatencyStampTarget), c.stamped) << c.name;
    // An empty prefix matches any line of this target, so the count shows that the enabling line
    // is the only one and that the frame itself logged nothing.
    EXPECT_EQ(capture_test::lines_starting_with(log, kLatencyStampTarget, ""), c.stamped ? 1u : 0u) << c.name;
    gst_buffer_unref(out);
  }
}

}  // namespace
}  // namespace velkor::server
