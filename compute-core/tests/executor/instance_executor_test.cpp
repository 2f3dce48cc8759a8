/*
 * Checks the two pieces an executor gets ready-made: the change notifier and the interface's
 * default operations. The notifier hands out one stream per subscriber, keeps at most one unread
 * signal in each, and closes them all together. For the defaults, a minimal executor implements
 * just the required operations with empty answers, so whatever else it returns comes from the
 * interface itself. Its coroutine operations are driven to completion on a small runtime.
 */
#include "compute_core/executor/instance_executor.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/runtime_harness.h"
#include "support/scripted_executor.h"

namespace velkor::compute_core {
namespace {

using test_support::run_task;
using test_support::ScriptedExecutor;

TEST(ChangeNotifier, SignalsCoalescePerStreamAndCloseEndsEveryStream) {
  ChangeNotifier notifier;
  auto first = notifier.subscribe();
  auto second = notifier.subscribe();
  notifier.notify();
  notifier.notify();
  // Reading takes the pending signal away, so the second read finds the stream empty. The other
  // stream keeps its own signal, untouched by this reader.
  EXPECT_TRUE(first.try_recv());
  EXPECT_EQ(first.try_recv().error(), runtime::TryRecvError::kEmpty) << "two changes, one signal";
  EXPECT_TRUE(second.try_recv());

  {
    auto dropped = notifier.subscribe();
  }
  notifier.notify();  // a stream whose reader is gone is let go
  notifier.close();
  EXPECT_TRUE(first.try_recv()) << "a signal sent before the end is still read";
  EXPECT_EQ(first.try_recv().error(), runtime::TryRecvError::kClosed);
  // Subscribing after the close is allowed and gives a stream that has already ended, so a late
  // reader stops instead of waiting for a signal that can't come.
  EXPECT_EQ(notifier.subscribe().try_recv().error(), runtime::TryRecvError::kClosed);
}

// Only the operations without a default body; the rest are the interface's.
class MinimalExecutor final : public InstanceExecutor {
 public:
  explicit MinimalExecutor(bool workloads) : workloads_(workloads) {}
  // With workloads_ true this accepts entries that have a workload and turns down those without;
  // with false it is the other way round. No executor of this class serves both kinds.
  bool serves(bool without_workload) const override { return without_workload != workloads_; }
  Task<std::vector<Capability>> capabilities() override { co_return std::vector<Capability>{{"kind", "1"}}; }
  Task<std::expected<InstanceObservation, InstanceError>> reconcile_instance(const RuntimeContractEntry&) override {
    co_return InstanceObservation::Absent{};
  }
  bool needs_apply(const InstanceObservation&, const RuntimeContractEntry&) const override { return false; }
  std::shared_ptr<StartProgressTable> shared_state() const override { return nullptr; }
  Task<Outcome> start_instance(const RuntimeContractEntry&, std::optional<CreateContext>,
                               const InstanceObservation&) override {
    co_return Outcome{};
  }
  Task<Outcome> stop_instance(std::string) override { co_return Outcome{}; }
  std::optional<DeskRuntimeView> runtime_pins(const RuntimeContractEntry&) const override { return std::nullopt; }
  Task<Ids> list_managed_instances() override { co_return std::vector<std::string>{}; }
  Task<Outcome> remove_instance(std::string) override { co_return Outcome{}; }
  ChangeStream changes() override { return notifier_.subscribe(); }
  std::optional<RuntimeFillState> runtime_fill_state() const override { return std::nullopt; }
  std::shared_ptr<DiskGuard> disk_guard() const override { return nullptr; }
  std::shared_ptr<DiskUsageState> disk_usage_state() const override { return nullptr; }

 private:
  bool workloads_;
  ChangeNotifier notifier_;
};

// The two executors differ just in workloads_, which nothing but serves reads. Their different
// engine capabilities therefore show that the default asks serves, and passes on capabilities()
// for the workload executor alone.
TEST(InstanceExecutorDefaults, EngineCapabilitiesOnlyForWorkloadExecutorsAndNeutralAnswers) {
  runtime::Runtime rt{1, 1};
  MinimalExecutor workloads(true);
  MinimalExecutor host(false);
  EXPECT_EQ(run_task(rt, workloads.engine_capabilities()), (std::vector<Capability>{{"kind", "1"}}));
  EXPECT_TRUE(run_task(rt, host.engine_capabilities()).empty());
  EXPECT_EQ(run_task(rt, host.converge_networks({})), NetworkConvergence{}) << "present, nothing wrong";
  // Looking up an instance finds nothing by default, while a restart reports success without doing
  // anything. An executor that can do either has to override it.
  EXPECT_FALSE(run_task(rt, host.inspect_instance({})));
  EXPECT_TRUE(run_task(rt, host.restart_instance("i")));
  EXPECT_EQ(run_task(rt, host.remove_archived_volumes("i")), std::vector<std::string>{});
}

}  // namespace
}  // namespace velkor::compute_core
