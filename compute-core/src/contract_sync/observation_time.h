// Observation times of runtime reports: an Instance's `observedAtUnixMs` is the larger of the
// current Unix milliseconds and one more than the last value reported for it, so its reports grow
// strictly even when the wall clock goes back. The stamps come from bump_observed_at.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "disk/disk_usage.h"

namespace velkor::compute_core {

// Instance id -> the last `observedAtUnixMs` reported for it.
using LastObservedAt = std::unordered_map<std::string, std::int64_t>;

}  // namespace velkor::compute_core
