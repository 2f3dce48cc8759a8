// The latency stamp: its code, the probe that paints it into raw frames and the reader that gets it
// back from a decoded picture.

#include "server/desktop_capture/latency_stamp.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <gst/gst.h>
#include <gst/video/video.h>

#include "common/log.h"

namespace velkor::server {
namespace {

// At 100 microseconds per unit a 32-bit time wraps after 2^32 units, a little under five days.
// latency_since relies on unsigned subtraction to bridge that wrap.
constexpr std::uint64_t kMicrosPerUnit = 100;
// A block is judged by its centre, away from edges that coding blurs.
constexpr std::size_t kReadMargin = kLatencyBlock / 4;
constexpr unsigned kReadThreshold = (kLatencyOne + kLatencyZero) / 2;

// Bits are numbered from the most significant bit of the first byte: bit 10 is mask 0x20 of byte
// 1. read_latency_code sets bits in the same order, so the two must change together.
bool code_bit(const LatencyCode& code, std::size_t bit) {
  return ((code[bit / 8] >> (7 - bit % 8)) & 1U) != 0;
}

std::uint8_t check_byte(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4) {
  return static_cast<std::uint8_t>(b1 ^ b2 ^ b3 ^ b4);
}

// Guards both the painter and the reader, which index the plane without further checks. The last
// strip row starts at (kLatencyBlock - 1) * stride and needs no more than one stride, so a plane
// of kLatencyBlock * stride bytes covers it.
bool strip_fits(std::size_t plane_size, std::size_t stride, std::size_t width, std::size_t rows) {
  return width >= kLatencyStripWidth && stride >= kLatencyStripWidth && rows >= kLatencyBlock &&
         plane_size >= kLatencyBlock * stride;
}

bool block_is_one(std::span<const std::uint8_t> luma, std::size_t stride, std::size_t bit) {
  unsigned sum = 0;
  unsigned count = 0;
  for (std::size_t row = kReadMargin; row < kLatencyBlock - kReadMargin; ++row) {
    const std::size_t start = row * stride + bit * kLatencyBlock;
    for (std::size_t column = kReadMargin; column < kLatencyBlock - kReadMargin; ++column) {
      sum += luma[start + column];
      ++count;
    }
  }
  // Comparing the sum with threshold times count avoids the rounding of an averaged value. A block
  // exactly at the threshold reads as zero.
  return sum > kReadThreshold * count;
}

// Paints the stamp into the buffer of every raw frame; every problem leaves the frame as it is.
GstPadProbeReturn stamp_latency(GstPad* pad, GstPadProbeInfo* info, gpointer /*unused*/) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  // The caps are read again for every buffer, so a size or format change in mid-stream is
  // followed.
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) return GST_PAD_PROBE_OK;
  GstVideoInfo video;
  const bool raw = gst_video_info_from_caps(&video, caps);
  gst_caps_unref(caps);
  if (!raw) return GST_PAD_PROBE_OK;
  if (!gst_buffer_is_writable(buffer)) {
    // Another element still holds this buffer: paint a copy and send that on instead.
    buffer = gst_buffer_make_writable(buffer);
    // gst_buffer_make_writable gave up the old reference, so the probe has to carry the new
    // pointer even when a later check returns without painting.
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  }
  if (GST_VIDEO_INFO_WIDTH(&video) <= 0 || GST_VIDEO_INFO_HEIGHT(&video) <= 0 ||
      GST_VIDEO_INFO_N_PLANES(&video) == 0) {
    return GST_PAD_PROBE_OK;
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &video, buffer, GST_MAP_READWRITE)) return GST_PAD_PROBE_OK;
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, 0);
  // A negative stride, which bottom-up pictures can have, would turn into a huge size in the casts
  // below.
  if (stride > 0 && rows > 0) {
    auto* plane = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const auto plane_size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows);
    // The time is taken here, as the buffer passes the pad, so delay added before this point is
    // not measured. A frame too small for the strip goes on unpainted, as the result is ignored.
    paint_latency_code(std::span(plane, plane_size), static_cast<std::size_t>(stride),
                       static_cast<std::size_t>(GST_VIDEO_FRAME_WIDTH(&frame)),
                       static_cast<std::size_t>(rows), latency_code(latency_time_now()));
  }
  gst_video_frame_unmap(&frame);
  return GST_PAD_PROBE_OK;
}

}  // namespace

// For example 1 s and 250,000,000 ns are 1,250,000 microseconds, which gives 12,500 units. Times
// before the epoch become 0, and the final cast keeps only the low 32 bits.
std::uint32_t latency_time_units(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || (seconds == 0 && nanoseconds < 0)) return 0;
  const std::uint64_t micros = static_cast<std::uint64_t>(seconds) * 1'000'000U +
                               static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)) / 1000U;
  return static_cast<std::uint32_t>(micros / kMicrosPerUnit);
}

std::uint32_t latency_time_now() {
  timespec now{};
  // Wall-clock time can be compared between processes, and between machines whose clocks agree. A
  // clock adjustment between stamping and reading shows up in the measured latency.
  clock_gettime(CLOCK_REALTIME, &now);
  return latency_time_units(now.tv_sec, now.tv_nsec);
}

// The time is stored high byte first. 12,500 is 0x000030D4, so the bytes after the marker are 00,
// 00, 30, D4 and the check byte 0x30 ^ 0xD4 = 0xE4.
LatencyCode latency_code(std::uint32_t time_units) {
  const auto b1 = static_cast<std::uint8_t>(time_units >> 24);
  const auto b2 = static_cast<std::uint8_t>(time_units >> 16);
  const auto b3 = static_cast<std::uint8_t>(time_units >> 8);
  const auto b4 = static_cast<std::uint8_t>(time_units);
  return {kLatencyMarker, b1, b2, b3, b4, check_byte(b1, b2, b3, b4)};
}

bool paint_latency_code(std::span<std::uint8_t> plane, std::size_t stride, std::size_t width,
                        std::size_t rows, const LatencyCode& code) {
  if (!strip_fits(plane.size(), stride, width, rows)) return false;
  std::array<std::uint8_t, kLatencyStripWidth> strip;
  for (std::size_t bit = 0; bit < kLatencyCodeBytes * 8; ++bit) {
    std::fill_n(strip.begin() + static_cast<std::ptrdiff_t>(bit * kLatencyBlock), kLatencyBlock,
                code_bit(code, bit) ? kLatencyOne : kLatencyZero);
  }
  // The finished strip is repeated down one block height. Each row starts a stride further on, and
  // pixels to the right of the strip keep their content.
  for (std::size_t row = 0; row < kLatencyBlock; ++row) {
    std::copy(strip.begin(), strip.end(), plane.begin() + static_cast<std::ptrdiff_t>(row * stride));
  }
  return true;
}

std::optional<std::uint32_t> read_latency_code(std::span<const std::uint8_t> luma, std::size_t stride,
                                               std::size_t width, std::size_t rows) {
  if (!strip_fits(luma.size(), stride, width, rows)) return std::nullopt;
  // Starts at zero because the loop only ever sets bits.
  LatencyCode code{};
  for (std::size_t bit = 0; bit < kLatencyCodeBytes * 8; ++bit) {
    if (block_is_one(luma, stride, bit)) code[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
  }
  // Rejects pictures without a stamp and most damaged ones. The XOR catches any single wrong bit
  // in the time, but two errors at the same bit position of different bytes cancel out.
  if (code[0] != kLatencyMarker || code[5] != check_byte(code[1], code[2], code[3], code[4]))
    return std::nullopt;
  return (std::uint32_t{code[1]} << 24) | (std::uint32_t{code[2]} << 16) | (std::uint32_t{code[3]} << 8) |
         std::uint32_t{code[4]};
}

std::chrono::microseconds latency_since(std::uint32_t stamped, std::uint32_t now) {
  // Unsigned subtraction stays right across the wrap: stamped 4,294,967,290 and now 10 give 16
  // units, or 1,600 microseconds. It holds only while the real gap is shorter than one full wrap.
  const std::uint32_t elapsed = now - stamped;
  return std::chrono::microseconds(static_cast<std::int64_t>(elapsed) *
                                   static_cast<std::int64_t>(kMicrosPerUnit));
}

void install_latency_stamp(_GstPad* pad) {
  // The variable only has to exist; its value is not looked at.
  if (pad == nullptr || std::getenv(kLatencyStampVariable) == nullptr) return;
  common::logger(kLatencyStampTarget)->info("latency stamp enabled on pad {}", GST_OBJECT_NAME(pad));
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, stamp_latency, nullptr, nullptr);
}

}  // namespace velkor::server
