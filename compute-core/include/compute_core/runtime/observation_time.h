// Observation times of runtime reports: an Instance's `observedAtUnixMs` is the larger of the
// current Unix milliseconds and one more than the last value reported for it, so its reports grow
// strictly even when the wall clock goes back.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace velkor::compute_core {

// Instance id -> the last `observedAtUnixMs` reported for it.
using LastObservedAt = std::unordered_map<std::string, std::int64_t>;

// `last` + 1, held at the largest signed 64-bit value instead of overflowing.
std::int64_t one_after(std::int64_t last);

// max(now, last + 1) for the Instance (now alone when the map has no entry); stores the answer in
// the map under `instance_id`.
std::int64_t next_observed_at(LastObservedAt& last_observed_at, const std::string& instance_id,
                              std::int64_t now_unix_ms);

}  // namespace velkor::compute_core
