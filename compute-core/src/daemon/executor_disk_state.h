// How the daemon's runtime passes reach the disk guard and the disk usage state that its executor
// hands out: the contract's switches stamp them, the reconcile pass reads them.
#pragma once

#include "contract_sync/disk_report.h"

namespace velkor::compute_core {

class DiskUsageState;

class ExecutorDiskState final : public DiskStateAccess {
 public:
  void apply_contract_switches(InstanceExecutor& executor, bool disk_guard, bool disk_usage,
                               runtime::Clock::time_point now) const override;
  bool disk_guard_in_force(InstanceExecutor& executor, runtime::Clock::time_point now) const override;
  std::optional<runtime::Clock::time_point> disk_usage_requested_at(
      InstanceExecutor& executor) const override;
  std::optional<DiskUsageSnapshot> disk_usage_snapshot(InstanceExecutor& executor,
                                                       std::string_view instance_id) const override;
};

// What one Instance's report reads of `state`, copied under its main lock.
DiskUsageSnapshot disk_usage_snapshot_of(DiskUsageState& state, std::string_view instance_id);

}  // namespace velkor::compute_core
