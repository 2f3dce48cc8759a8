// The composite executor: where each operation goes, how answers combine, and the late container
// member (built once, by one factory run, even for concurrent callers; its notices reach a change
// stream made before it existed).
#include "compute_core/composite/composite_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "support/runtime_harness.h"
#include "support/scripted_executor.h"

namespace velkor::compute_core {
namespace {

using test_support::eventually;
using test_support::run_task;
using test_support::ScriptedExecutor;
using Call = ScriptedExecutor::Call;

RuntimeContractEntry host_entry(std::string id) {
  RuntimeContractEntry entry;
  entry.instance_id = std::move(id);
  return entry;
}

RuntimeContractEntry workload_entry(std::string id) {
  RuntimeContractEntry entry = host_entry(std::move(id));
  entry.workload = WorkloadSpawn{"reg/app:1", std::nullopt};
  return entry;
}

// Whether the composite observes the entry as unavailable (the observation itself cannot travel
// through a future: it has no empty value).
boost::asio::awaitable<bool> observes_unavailable(std::shared_ptr<CompositeExecutor> composite,
                                                  RuntimeContractEntry entry) {
  auto observed = co_await composite->reconcile_instance(entry);
  co_return observed&&* observed == InstanceObservation(InstanceObservation::Unavailable{});
}

const std::vector<Capability> kHostCapabilities{{"desktop_capture", "1"}};
const std::vector<Capability> kEngineCapabilities{{"container_runtime", "1"}, {"isolated_networks", "1"}};

class CompositeTest : public ::testing::Test {
 protected:
  // Builds the composite over host access, with a factory that answers from `engine_` (none while it
  // is empty) and counts its runs.
  std::shared_ptr<CompositeExecutor> make() {
    LateMemberFactory factory = [this]() -> boost::asio::awaitable<std::shared_ptr<InstanceExecutor>> {
      ++factory_runs_;
      co_return engine_;
    };
    return std::make_shared<CompositeExecutor>(std::vector<std::shared_ptr<InstanceExecutor>>{host_}, factory,
                                               rt_.executor());
  }

  runtime::Runtime rt_{2, 4};
  std::shared_ptr<ScriptedExecutor> host_ = std::make_shared<ScriptedExecutor>(ScriptedExecutor::Options{
      .serves_workloads = false, .serves_host_access = true, .capabilities = kHostCapabilities});
  std::shared_ptr<ScriptedExecutor> container_ = std::make_shared<ScriptedExecutor>(ScriptedExecutor::Options{
      .serves_workloads = true, .serves_host_access = false, .capabilities = kEngineCapabilities});
  std::shared_ptr<InstanceExecutor> engine_;
  std::atomic<int> factory_runs_{0};
};

TEST_F(CompositeTest, WithoutAnEngineWorkloadEntriesAreServedByNoMember) {
  auto composite = make();
  EXPECT_EQ(run_task(rt_, composite->capabilities()), kHostCapabilities);
  EXPECT_TRUE(run_task(rt_, composite->engine_capabilities()).empty());
  EXPECT_EQ(factory_runs_, 2) << "each capability query tries again";

  const auto workload = workload_entry("i-2");
  EXPECT_TRUE(run_task(rt_, observes_unavailable(composite, workload)));
  const InstanceObservation absent = InstanceObservation::Absent{};
  const auto started = run_task(rt_, composite->start_instance(workload, std::nullopt, absent));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (InstanceError{"no executor serves instance i-2", std::nullopt}));
  EXPECT_FALSE(composite->runtime_pins(workload));
  EXPECT_FALSE(run_task(rt_, composite->inspect_instance(workload)));
  EXPECT_FALSE(composite->needs_apply(absent, workload));
  EXPECT_EQ(composite->shared_state(), nullptr);
  EXPECT_FALSE(composite->serves(false));
  EXPECT_TRUE(composite->serves(true));

  // An entry without a workload always goes to host access.
  const auto host = host_entry("i-1");
  ASSERT_TRUE(run_task(rt_, composite->start_instance(host, std::nullopt, absent)));
  EXPECT_EQ(host_->count("start_instance", "i-1"), 1u);
  EXPECT_EQ(host_->count("start_instance", "i-2"), 0u);
}

TEST_F(CompositeTest, AnEngineThatAnswersLaterBecomesTheWorkloadMemberForGood) {
  auto composite = make();
  auto stream = composite->changes();  // made before the container member exists
  EXPECT_TRUE(run_task(rt_, composite->engine_capabilities()).empty());

  engine_ = container_;
  EXPECT_EQ(run_task(rt_, composite->engine_capabilities()), kEngineCapabilities);
  std::vector<Capability> all = kHostCapabilities;
  all.insert(all.end(), kEngineCapabilities.begin(), kEngineCapabilities.end());
  EXPECT_EQ(run_task(rt_, composite->capabilities()), all);
  EXPECT_EQ(factory_runs_, 2) << "the factory is not asked once a member serves workloads";
  EXPECT_EQ(composite->late_member(), container_);

  const InstanceObservation absent = InstanceObservation::Absent{};
  ASSERT_TRUE(run_task(rt_, composite->start_instance(workload_entry("i-2"), std::nullopt, absent)));
  ASSERT_TRUE(run_task(rt_, composite->start_instance(host_entry("i-1"), std::nullopt, absent)));
  EXPECT_EQ(container_->count("start_instance", "i-2"), 1u);
  EXPECT_EQ(container_->count("start_instance", "i-1"), 0u);
  EXPECT_EQ(host_->count("start_instance", "i-1"), 1u);
  EXPECT_TRUE(composite->needs_apply(absent, workload_entry("i-3"))) << "asked of the workload member";

  // Both members' notices reach the stream.
  container_->signal_change();
  EXPECT_TRUE(eventually([&] { return stream.try_recv().has_value(); }));
  host_->signal_change();
  EXPECT_TRUE(eventually([&] { return stream.try_recv().has_value(); }));
}

// An engine that went away ends the container member's stream; the next caller of `changes` hears
// the member again, without losing the members that kept theirs.
TEST_F(CompositeTest, AMemberWhoseStreamEndedIsHeardAgainByTheNextCaller) {
  engine_ = container_;
  auto composite = make();
  (void)run_task(rt_, composite->capabilities());
  auto first = composite->changes();
  container_->end_changes();
  ASSERT_TRUE(eventually([&] { return first.try_recv().has_value(); })) << "the end is a signal of its own";
  host_->signal_change();
  ASSERT_TRUE(eventually([&] { return first.try_recv().has_value(); })) << "host access is still heard";

  container_->signal_change();  // nobody follows the container member now
  auto second = composite->changes();
  // The member is followed again once the new subscription's task has asked it: a notice sent
  // before that has nobody to reach, so one is sent until one arrives.
  EXPECT_TRUE(eventually([&] {
    container_->signal_change();
    return second.try_recv().has_value();
  }));
  host_->signal_change();
  EXPECT_TRUE(eventually([&] { return second.try_recv().has_value(); }));
}

TEST_F(CompositeTest, OperationsOnEveryMemberCombineTheirAnswers) {
  engine_ = container_;
  auto composite = make();
  (void)run_task(rt_, composite->capabilities());

  // Every member is asked even after a failure; the first failure in member order stands.
  host_->fail_stop("i-1", {"host refused", std::nullopt});
  container_->fail_stop("i-1", {"engine refused", RuntimeErrorReason::kStartFailed});
  const auto stopped = run_task(rt_, composite->stop_instance("i-1"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().detail, "host refused");
  EXPECT_EQ(container_->count("stop_instance", "i-1"), 1u);

  container_->set_declared_volumes("i-9", {"velkor-data-i-9"});
  host_->fail_archived_volumes("i-9", "records unreadable");
  const auto removed = run_task(rt_, composite->remove_archived_volumes("i-9"));
  ASSERT_FALSE(removed) << "one failure fails the whole removal";
  EXPECT_EQ(removed.error().text(), "records unreadable");
  EXPECT_EQ(container_->count("remove_archived_volumes", "i-9"), 1u);

  container_->queue_convergence(NetworkConvergence{{"i-2"}, {"i-3"}});
  host_->queue_convergence(NetworkConvergence{{"i-1", "i-2"}, {}});
  const std::vector<RuntimeContractEntry> entries;
  EXPECT_EQ(run_task(rt_, composite->converge_networks(entries)),
            (NetworkConvergence{{"i-1", "i-2"}, {"i-3"}}));
  host_->queue_convergence(std::nullopt);
  EXPECT_EQ(run_task(rt_, composite->converge_networks(entries)), std::nullopt);
  EXPECT_EQ(container_->count("converge_networks"), 2u) << "asked although the outcome was known";

  // A member that cannot list is left out with a warning; the listing itself never fails.
  host_->add_managed("i-1");
  container_->add_managed("i-2");
  host_->fail_listing("host list failed");
  common::LogCapture logs;
  const auto managed = run_task(rt_, composite->list_managed_instances());
  ASSERT_TRUE(managed);
  EXPECT_EQ(*managed, std::vector<std::string>{"i-2"});
  EXPECT_TRUE(
      logs.contains("a member could not list what it manages; its Instances are not swept this pass "
                    "error=\"host list failed\"",
                    "velkor_compute_core::composite"));

  run_task(rt_, composite->on_organization_suspended());
  EXPECT_EQ(host_->count("on_organization_suspended") + container_->count("on_organization_suspended"), 2u);
}

TEST_F(CompositeTest, ConcurrentCallersShareOneFactoryRun) {
  for (const bool engine_answers : {true, false}) {
    SCOPED_TRACE(engine_answers ? "the build yields the member" : "the build yields none");
    auto [release, released] = runtime::make_channel<std::shared_ptr<InstanceExecutor>>(2);
    std::atomic<int> runs{0};
    LateMemberFactory factory = [&runs,
                                 &released]() -> boost::asio::awaitable<std::shared_ptr<InstanceExecutor>> {
      ++runs;
      auto member = co_await released.recv();
      co_return member.value_or(nullptr);
    };
    auto composite = std::make_shared<CompositeExecutor>(
        std::vector<std::shared_ptr<InstanceExecutor>>{host_}, factory, rt_.executor());
    auto first = runtime::spawn(rt_.executor(), composite->engine_capabilities());
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    auto second = runtime::spawn(rt_.executor(), composite->engine_capabilities());

    ASSERT_TRUE(release.try_send(engine_answers ? container_ : nullptr));
    if (!engine_answers) {
      // The second caller makes the next attempt itself.
      ASSERT_TRUE(eventually([&] { return runs == 2; }));
      ASSERT_TRUE(release.try_send(nullptr));
    }
    const auto expected = engine_answers ? kEngineCapabilities : std::vector<Capability>{};
    EXPECT_EQ(run_task(rt_, first.join()).value(), expected);
    EXPECT_EQ(run_task(rt_, second.join()).value(), expected);
    EXPECT_EQ(runs, engine_answers ? 1 : 2);
  }
}

}  // namespace
}  // namespace velkor::compute_core
