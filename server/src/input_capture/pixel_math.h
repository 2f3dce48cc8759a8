#pragma once

// Saturating conversions of pixel coordinates: positions come from outside (viewers, request-plane
// clients) and must never overflow on their way to the screen.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velkor::server::input_detail {

// Truncated toward zero and held in the signed 32-bit range; not-a-number is 0.
inline std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::clamp(value,
                                              static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

inline std::uint32_t saturate_u32(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::uint32_t>(
      std::clamp(value, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

inline std::int32_t add_origin(std::int32_t value, std::int32_t origin) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{value} + origin,
                                                            std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace velkor::server::input_detail
