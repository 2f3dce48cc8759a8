/*
 * Decides whether per-Instance usage is still wanted, from a copy of the stamp taken under its
 * lock.
 */
#include "disk/disk_usage_state.h"

#include "disk/request_stamp.h"

namespace velkor::compute_core {

bool disk_usage_requested(const DiskUsageState& state, runtime::Clock::time_point now) {
  return request_in_force(state.request_stamp(), now, kDiskUsageRequestLifetime);
}

}  // namespace velkor::compute_core
