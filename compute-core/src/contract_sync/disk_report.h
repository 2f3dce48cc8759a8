// The disk figures of one Instance's runtime report, built from what the executor's disk usage
// state holds, and how a runtime pass reaches the disk guard and disk usage state at all.
//
// The shared states themselves (`DiskGuard`, `DiskUsageState`) belong to the disk module; a pass
// reaches them only through `DiskStateAccess`, which the daemon implements over that module and
// tests script. The report is built from `DiskUsageSnapshot`, a plain copy of the members one
// Instance's report reads, taken under the state's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "contract_sync/runtime_report.h"
#include "disk/disk_usage_state.h"
#include "runtime/clock.h"

namespace velkor::compute_core {

class InstanceExecutor;

// How long a contract's request for disk usage (or for the disk guard) stays in force.
inline constexpr std::chrono::seconds kDiskRequestLifetime{600};

// The verdicts and the walk and quota records are the disk usage state's own.

// What one Instance's report reads of the disk usage state.
struct DiskUsageSnapshot {
  // Usage is counted, limits not enforced.
  bool counting_only = false;
  // The last usage walk did not finish in time.
  bool last_walk_timed_out = false;
  VolumeVerdict volume_verdict = VolumeVerdict::kLimitsOff;
  // For an enforceable verdict.
  std::uint64_t volume_limit_bytes = 0;
  bool volume_quota_active = false;
  // Used with an undetermined verdict.
  bool no_volume_limit = false;
  LayerVerdict layer_verdict = LayerVerdict::kUndetermined;
  bool layer_quota_active = false;

  // The Instance's records.
  std::optional<UsageWalk> volume_walk;
  std::optional<UsageWalk> layer_walk;
  std::optional<UsageWalk> outside_quota_walk;
  std::optional<QuotaUsage> quota_usage;
  bool not_yet_bound = false;
  std::optional<std::uint64_t> layer_limit;
};

// The `disk` member of one report: a `volumes` figure always, a `layer` figure when the Instance has
// a layer walk record.
InstanceDiskReport build_instance_disk_report(const DiskUsageSnapshot& snapshot);

// Whether a request stamped at `stamp` is in force at `now`: at most 600 s old, 600 s exactly
// included; a stamp later than `now` counts as no time.
bool disk_request_in_force(std::optional<runtime::Clock::time_point> stamp, runtime::Clock::time_point now);

// How a runtime pass reads and stamps the executor's disk guard and disk usage state. Each call
// takes the states' locks for one short synchronous step; an executor that hands out no state
// makes the call do nothing (or answer none).
class DiskStateAccess {
 public:
  virtual ~DiskStateAccess() = default;

  // A contract was read: sets the disk guard's request stamp to `now` when `disk_guard` is true or
  // clears it, then (after releasing the guard's lock) increases its change counter by one; sets or
  // clears the disk usage state's request stamp the same way from `disk_usage`.
  virtual void apply_contract_switches(InstanceExecutor& executor, bool disk_guard, bool disk_usage,
                                       runtime::Clock::time_point now) const = 0;
  // Whether the executor has a disk guard and it is in force.
  virtual bool disk_guard_in_force(InstanceExecutor& executor, runtime::Clock::time_point now) const = 0;
  // The disk usage state's request stamp; none without a state or with the stamp clear.
  virtual std::optional<runtime::Clock::time_point> disk_usage_requested_at(
      InstanceExecutor& executor) const = 0;
  // The members one Instance's report reads, under the state's main lock; none without a state.
  virtual std::optional<DiskUsageSnapshot> disk_usage_snapshot(InstanceExecutor& executor,
                                                               std::string_view instance_id) const = 0;
};

// For a daemon without a disk module: no guard, no usage state.
class NoDiskState final : public DiskStateAccess {
 public:
  void apply_contract_switches(InstanceExecutor&, bool, bool, runtime::Clock::time_point) const override {}
  bool disk_guard_in_force(InstanceExecutor&, runtime::Clock::time_point) const override { return false; }
  std::optional<runtime::Clock::time_point> disk_usage_requested_at(InstanceExecutor&) const override {
    return std::nullopt;
  }
  std::optional<DiskUsageSnapshot> disk_usage_snapshot(InstanceExecutor&, std::string_view) const override {
    return std::nullopt;
  }
};

}  // namespace velkor::compute_core
