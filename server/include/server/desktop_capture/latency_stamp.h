#pragma once
// The latency stamp: when VELKOR_LATENCY_STAMP is present (any value), every raw frame leaving the
// queue before the encoder carries the host's wall-clock time as a strip of 48 blocks, 32 x 32 luma
// samples each, in its top-left corner, so that a viewer can measure glass-to-glass latency by
// reading the strip back from the decoded picture.
//
// The code is 6 bytes: the marker, T (wall-clock time in 100 us units since the Unix epoch, low 32
// bits, big-endian) and the XOR of T's four bytes. Bits go from byte 0 to byte 5, most significant
// first; bit i fills columns 32i to 32i+31 of rows 0 to 31 of plane 0 with 235 (1) or 16 (0).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct _GstPad;

namespace velkor::server {

inline constexpr std::string_view kLatencyStampTarget = "velkor_server::latency_stamp";
inline constexpr const char* kLatencyStampVariable = "VELKOR_LATENCY_STAMP";

inline constexpr std::uint8_t kLatencyMarker = 0xA5;
inline constexpr std::size_t kLatencyCodeBytes = 6;
inline constexpr std::size_t kLatencyBlock = 32;  // block side, in samples
inline constexpr std::size_t kLatencyStripWidth = kLatencyCodeBytes * 8 * kLatencyBlock;  // 1536
// Video-range white and black.
inline constexpr std::uint8_t kLatencyOne = 235;
inline constexpr std::uint8_t kLatencyZero = 16;

using LatencyCode = std::array<std::uint8_t, kLatencyCodeBytes>;

// T of a wall-clock reading given as seconds and nanoseconds since the Unix epoch; 0 before it.
std::uint32_t latency_time_units(std::int64_t seconds, std::int64_t nanoseconds);
// T now, from CLOCK_REALTIME.
std::uint32_t latency_time_now();

LatencyCode latency_code(std::uint32_t time_units);

// Paints `code` into plane 0 (`rows` rows of `stride` bytes, `width` samples used per row) when the
// plane holds the whole strip; answers whether it did. Nothing else of the plane changes.
bool paint_latency_code(std::span<std::uint8_t> plane, std::size_t stride, std::size_t width,
                        std::size_t rows, const LatencyCode& code);

// T read back from a decoded picture's luma plane (8-bit samples), tolerant of coding noise: each
// block is judged by the mean of its centre. Nothing when the strip does not fit the plane or its
// marker or check byte do not match.
std::optional<std::uint32_t> read_latency_code(std::span<const std::uint8_t> luma, std::size_t stride,
                                               std::size_t width, std::size_t rows);

// How long before `now` (both T values) a frame was stamped, across T's wrap-around.
std::chrono::microseconds latency_since(std::uint32_t stamped, std::uint32_t now);

// What desktop capture's pipeline build does with the pad of its pre-encoder queue: with
// VELKOR_LATENCY_STAMP present, logs and installs the stamping probe on `pad`; otherwise does nothing.
// Read at every call, so each pipeline build follows the environment.
void install_latency_stamp(_GstPad* pad);

}  // namespace velkor::server
