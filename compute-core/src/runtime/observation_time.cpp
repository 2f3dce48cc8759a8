/*
 * Gives each instance observation times that strictly increase: with 500 stored and the clock at
 * 400, the next is 501; only at the int64 maximum does a value repeat.
 */
#include "compute_core/runtime/observation_time.h"

#include <algorithm>
#include <limits>

namespace velkor::compute_core {

std::int64_t one_after(std::int64_t last) {
  return last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
}

std::int64_t next_observed_at(LastObservedAt& last_observed_at, const std::string& instance_id,
                              std::int64_t now_unix_ms) {
  auto [slot, fresh] = last_observed_at.try_emplace(instance_id, now_unix_ms);
  if (!fresh) slot->second = std::max(now_unix_ms, one_after(slot->second));
  return slot->second;
}

}  // namespace velkor::compute_core
