// The screenshot resampler: a separable convolution with the Catmull-Rom cubic, in fixed point. A
// horizontal pass into an 8-bit intermediate image, then a vertical pass that adds whole weighted
// rows, which keeps memory access sequential.
#include "still_capture/still_image.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velkor::server {

namespace {

// Weights carry 14 fractional bits: 255 × 2^14 × the largest sum of absolute weights stays far
// inside 32 bits.
constexpr int kWeightBits = 14;
constexpr double kWeightOne = 1 << kWeightBits;
constexpr double kCatmullRomSupport = 2.0;

double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

// For each output position along one axis: the first source position it reads and its weights.
struct AxisTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::size_t stride = 0;  // weights per output position, zero-padded
  std::vector<std::int32_t> weights;
};

AxisTaps axis_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  // Shrinking widens the kernel so that every source pixel contributes.
  const double filter_scale = std::max(scale, 1.0);
  const double support = kCatmullRomSupport * filter_scale;
  AxisTaps taps;
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out);
  taps.count.resize(out);
  taps.weights.assign(taps.stride * out, 0);
  std::vector<double> exact(taps.stride);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::ceil(center + support)));
    const auto n =
        static_cast<std::size_t>(std::min<std::int64_t>(hi - lo, static_cast<std::int64_t>(taps.stride)));
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      exact[k] =
          catmull_rom((static_cast<double>(lo) + static_cast<double>(k) - center + 0.5) / filter_scale);
      sum += exact[k];
    }
    taps.first[o] = static_cast<std::uint32_t>(lo);
    taps.count[o] = static_cast<std::uint32_t>(n);
    for (std::size_t k = 0; k < n; ++k) {
      taps.weights[o * taps.stride + k] = static_cast<std::int32_t>(std::lround(exact[k] / sum * kWeightOne));
    }
  }
  return taps;
}

std::uint8_t settle(std::int32_t accumulated) {
  return static_cast<std::uint8_t>(
      std::clamp((accumulated + (1 << (kWeightBits - 1))) >> kWeightBits, 0, 255));
}

RgbImage resize_horizontally(const RgbImage& in, std::uint32_t width) {
  const auto taps = axis_taps(in.width, width);
  RgbImage out{width, in.height, std::vector<std::uint8_t>(std::size_t{width} * in.height * 3)};
  for (std::uint32_t y = 0; y < in.height; ++y) {
    const std::uint8_t* row = in.pixels.data() + std::size_t{y} * in.width * 3;
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::int32_t* w = taps.weights.data() + x * taps.stride;
      const std::uint8_t* src = row + std::size_t{taps.first[x]} * 3;
      std::int32_t r = 0, g = 0, b = 0;
      for (std::uint32_t k = 0; k < taps.count[x]; ++k, src += 3) {
        r += src[0] * w[k];
        g += src[1] * w[k];
        b += src[2] * w[k];
      }
      dst[x * 3 + 0] = settle(r);
      dst[x * 3 + 1] = settle(g);
      dst[x * 3 + 2] = settle(b);
    }
  }
  return out;
}

RgbImage resize_vertically(const RgbImage& in, std::uint32_t height) {
  const auto taps = axis_taps(in.height, height);
  const std::size_t row_bytes = std::size_t{in.width} * 3;
  RgbImage out{in.width, height, std::vector<std::uint8_t>(row_bytes * height)};
  std::vector<std::int32_t> sums(row_bytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    const std::int32_t* w = taps.weights.data() + y * taps.stride;
    for (std::uint32_t k = 0; k < taps.count[y]; ++k) {
      const std::uint8_t* src = in.pixels.data() + (std::size_t{taps.first[y]} + k) * row_bytes;
      const std::int32_t weight = w[k];
      for (std::size_t i = 0; i < row_bytes; ++i) sums[i] += src[i] * weight;
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * row_bytes;
    for (std::size_t i = 0; i < row_bytes; ++i) dst[i] = settle(sums[i]);
  }
  return out;
}

}  // namespace

std::optional<RgbImage> resize_catmull_rom(const RgbImage& source, std::uint32_t width,
                                           std::uint32_t height) {
  if (source.width == 0 || source.height == 0 || width == 0 || height == 0) return std::nullopt;
  if (source.pixels.size() != std::size_t{source.width} * source.height * 3) return std::nullopt;
  // The pass that shrinks more goes first, so the second one works on fewer pixels.
  const bool widths_differ = source.width != width;
  const bool heights_differ = source.height != height;
  if (!widths_differ && !heights_differ) return source;
  if (!heights_differ) return resize_horizontally(source, width);
  if (!widths_differ) return resize_vertically(source, height);
  if (std::uint64_t{width} * source.height <= std::uint64_t{source.width} * height) {
    return resize_vertically(resize_horizontally(source, width), height);
  }
  return resize_horizontally(resize_vertically(source, height), width);
}

}  // namespace velkor::server
