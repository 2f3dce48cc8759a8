/*
 * Connects the runtime passes to the disk guard and disk usage state that an executor hands out.
 * The contract's switches go in as time stamps, and later calls read those stamps or copy one
 * Instance's figures. The class holds no state of its own: each call asks the executor again, and
 * an executor without the object gives a skipped stamp, false or an empty optional.
 */
#include "daemon/executor_disk_state.h"

#include <string>

#include "compute_core/executor/instance_executor.h"
#include "disk/disk_guard.h"
#include "disk/disk_usage_state.h"

namespace velkor::compute_core {

namespace {

// Looks up one Instance and converts its record, keeping "no record" (empty) apart from a record
// whose figures are zero. The return type comes from an unevaluated decltype, so an empty map is
// never dereferenced.
template <class Map, class Convert>
auto record_of(const Map& map, const std::string& id, Convert convert)
    -> std::optional<decltype(convert(map.begin()->second))> {
  const auto found = map.find(id);
  if (found == map.end()) return std::nullopt;
  return convert(found->second);
}

// The values are given by position, so their order must follow the fields of UsageWalk.
UsageWalk walk_record(const UsageWalk& walk) {
  return {walk.measured, walk.used_bytes, walk.measured_at_unix_ms, walk.measurable};
}

QuotaUsage quota_record(const QuotaUsage& quota) {
  return {quota.readable, quota.used_bytes, quota.measured_at_unix_ms};
}

}  // namespace

// Both stamps take the same `now`. A false switch is passed on too, since for the guard that is
// what clears an earlier request.
void ExecutorDiskState::apply_contract_switches(InstanceExecutor& executor, bool disk_guard, bool disk_usage,
                                                runtime::Clock::time_point now) const {
  if (auto guard = executor.disk_guard()) guard->stamp_request(disk_guard, now);
  if (auto usage = executor.disk_usage_state()) usage->stamp_request(disk_usage, now);
}

// False covers both an executor without a guard and a guard whose request was withdrawn or has
// expired.
bool ExecutorDiskState::disk_guard_in_force(InstanceExecutor& executor,
                                            runtime::Clock::time_point now) const {
  const auto guard = executor.disk_guard();
  return guard && disk_guard_state(*guard, now);
}

std::optional<runtime::Clock::time_point> ExecutorDiskState::disk_usage_requested_at(
    InstanceExecutor& executor) const {
  const auto usage = executor.disk_usage_state();
  if (!usage) return std::nullopt;
  return usage->request_stamp();
}

std::optional<DiskUsageSnapshot> ExecutorDiskState::disk_usage_snapshot(InstanceExecutor& executor,
                                                                        std::string_view instance_id) const {
  const auto usage = executor.disk_usage_state();
  if (!usage) return std::nullopt;
  return disk_usage_snapshot_of(*usage, instance_id);
}

DiskUsageSnapshot disk_usage_snapshot_of(DiskUsageState& state, std::string_view instance_id) {
  // The key string is built once, before the lock is taken, and serves every lookup below.
  const std::string id(instance_id);
  DiskUsageSnapshot snapshot;
  // Read in place under the state's main lock: a copy of the figures would copy every Instance's
  // records for each report entry.
  state.update([&](const DiskUsageFigures& figures) {
    snapshot.counting_only = figures.counting_only;
    snapshot.last_walk_timed_out = figures.last_walk_timed_out;
    snapshot.volume_verdict = figures.volume_verdict;
    snapshot.volume_limit_bytes = figures.volume_limit_bytes;
    snapshot.volume_quota_active = figures.volume_quota_active;
    snapshot.no_volume_limit = figures.no_volume_limit;
    snapshot.layer_verdict = figures.layer_verdict;
    snapshot.layer_quota_active = figures.layer_quota_active;
    snapshot.volume_walk = record_of(figures.volume_walk, id, walk_record);
    snapshot.layer_walk = record_of(figures.layer_walk, id, walk_record);
    snapshot.outside_quota_walk = record_of(figures.outside_quota_walk, id, walk_record);
    snapshot.quota_usage = record_of(figures.quota_usage, id, quota_record);
    snapshot.not_yet_bound = figures.not_yet_bound.contains(id);
    snapshot.layer_limit = record_of(figures.layer_limit, id, [](std::uint64_t bytes) { return bytes; });
  });
  return snapshot;
}

}  // namespace velkor::compute_core
