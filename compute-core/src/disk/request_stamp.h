#pragma once

#include <optional>

#include "runtime/clock.h"

namespace velkor::compute_core {

// Whether a request stamped at `stamp` still holds at `now`: at most `lifetime` ago, the limit
// included; a stamp later than `now` (a clock that went back) counts as no time.
inline bool request_in_force(std::optional<runtime::Clock::time_point> stamp, runtime::Clock::time_point now,
                             runtime::Clock::duration lifetime) {
  if (!stamp) return false;
  return *stamp >= now || now - *stamp <= lifetime;
}

}  // namespace velkor::compute_core
