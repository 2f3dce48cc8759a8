// How the daemon's runtime passes reach the disk module through the executor: the contract's switches
// stamp the real guard and usage state, and each report entry reads a copy of its own Instance's
// figures.
#include "daemon/executor_disk_state.h"

#include <gtest/gtest.h>

#include <memory>

#include "disk/disk_guard.h"
#include "support/scripted_executor.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;

// A fixed instant, so each age below is plain arithmetic on it and no result depends on the real
// clock.
const runtime::Clock::time_point kSwitchedAt = runtime::Clock::time_point(1000h);

TEST(ExecutorDiskState, AnExecutorWithoutDiskStatesAnswersNone) {
  test_support::ScriptedExecutor executor;
  const ExecutorDiskState disk;
  // Both switches are on, so the empty answers below come from the missing states and not from a
  // switch left off. With nothing to stamp, the call has to pass without effect.
  disk.apply_contract_switches(executor, true, true, kSwitchedAt);
  EXPECT_FALSE(disk.disk_guard_in_force(executor, kSwitchedAt));
  EXPECT_FALSE(disk.disk_usage_requested_at(executor));
  EXPECT_FALSE(disk.disk_usage_snapshot(executor, "i-1"));
}

TEST(ExecutorDiskState, ContractSwitchesStampTheGuardAndTheUsageState) {
  test_support::ScriptedExecutor executor;
  // The test keeps its own pointers to the same two objects the executor holds, so it can read the
  // stamps directly as well as through the executor.
  auto guard = std::make_shared<DiskGuard>();
  auto usage = std::make_shared<DiskUsageState>();
  executor.set_disk_guard(guard);
  executor.set_disk_usage_state(usage);
  const ExecutorDiskState disk;

  // Only the guard's switch is on. The usage state stays unstamped, which shows that the two
  // switches act independently.
  disk.apply_contract_switches(executor, true, false, kSwitchedAt);
  EXPECT_EQ(guard->request_stamp(), kSwitchedAt);
  EXPECT_EQ(guard->change_count(), 1u);
  EXPECT_FALSE(disk.disk_usage_requested_at(executor));
  EXPECT_TRUE(disk.disk_guard_in_force(executor, kSwitchedAt + 600s)) << "600 s exactly still counts";
  EXPECT_FALSE(disk.disk_guard_in_force(executor, kSwitchedAt + 601s));

  // The switches trade places 10 s later. The old guard stamp would be just 10 s old and well
  // inside its 600 s, so the guard can only be out of force because the stamp was cleared.
  disk.apply_contract_switches(executor, false, true, kSwitchedAt + 10s);
  EXPECT_FALSE(guard->request_stamp());
  EXPECT_EQ(guard->change_count(), 2u) << "a cleared stamp is a change too";
  EXPECT_FALSE(disk.disk_guard_in_force(executor, kSwitchedAt + 10s));
  EXPECT_EQ(disk.disk_usage_requested_at(executor), kSwitchedAt + 10s);
}

TEST(ExecutorDiskState, ASnapshotHoldsTheSharedVerdictsAndOnlyItsOwnInstancesRecords) {
  test_support::ScriptedExecutor executor;
  auto usage = std::make_shared<DiskUsageState>();
  executor.set_disk_usage_state(usage);
  // Each Instance gets a different subset of records with different numbers: i-1 has no layer
  // records and i-2 has no quota record or unbound mark. A figure taken from the wrong Instance
  // therefore shows up as a wrong value or as one that should be empty.
  usage->update([](DiskUsageFigures& f) {
    f.counting_only = true;
    f.volume_verdict = VolumeVerdict::kEnforceable;
    f.volume_limit_bytes = 10'000;
    f.volume_quota_active = true;
    f.layer_verdict = LayerVerdict::kUnlimited;
    f.volume_walk["i-1"] = {true, 1'000, 111, true};
    f.volume_walk["i-2"] = {true, 2'000, 222, true};
    f.layer_walk["i-2"] = {true, 3'000, 333, true};
    f.quota_usage["i-1"] = {true, 900, 112};
    f.not_yet_bound.insert("i-1");
    f.layer_limit["i-2"] = 5'000;
  });
  const ExecutorDiskState disk;

  const auto one = disk.disk_usage_snapshot(executor, "i-1");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->counting_only);
  EXPECT_EQ(one->volume_verdict, VolumeVerdict::kEnforceable);
  EXPECT_EQ(one->volume_limit_bytes, 10'000u);
  EXPECT_TRUE(one->volume_quota_active);
  EXPECT_EQ(one->layer_verdict, LayerVerdict::kUnlimited);
  EXPECT_EQ(one->volume_walk, (UsageWalk{true, 1'000, 111, true}));
  // The layer map does have an entry, but it belongs to i-2. Absence must read as empty, not as a
  // zero or as the neighbour's 3'000.
  EXPECT_FALSE(one->layer_walk);
  EXPECT_EQ(one->quota_usage, (QuotaUsage{true, 900, 112}));
  EXPECT_TRUE(one->not_yet_bound);
  EXPECT_FALSE(one->layer_limit);

  const auto two = disk.disk_usage_snapshot(executor, "i-2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->volume_walk, (UsageWalk{true, 2'000, 222, true}));
  EXPECT_EQ(two->layer_walk, (UsageWalk{true, 3'000, 333, true}));
  EXPECT_FALSE(two->quota_usage);
  EXPECT_FALSE(two->not_yet_bound);
  EXPECT_EQ(two->layer_limit, 5'000u);

  // An unknown Instance still gets a snapshot because the usage state exists; just its own records
  // are empty. No snapshot at all is the answer when the executor has no usage state.
  const auto unknown = disk.disk_usage_snapshot(executor, "i-9");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->volume_walk || unknown->layer_walk || unknown->quota_usage || unknown->layer_limit);
}

}  // namespace
}  // namespace velkor::compute_core
