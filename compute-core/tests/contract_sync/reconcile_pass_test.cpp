/*
 * Runs whole reconcile passes over a scripted executor and checks the reports, the operations
 * asked of the executor and the log. A pass looks at each entry's Instance, chooses an action,
 * carries it out, looks again if it acted, and builds a report from what it saw last. The fixture
 * keeps the record of started Instances and the last observation times from one pass to the next,
 * so calling pass() twice in a test stands for two successive passes of one daemon. Time moves
 * only when a test moves the manual clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "contract_sync/reconcile.h"
#include "support/runtime_harness.h"
#include "support/scripted_executor.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;
using Obs = InstanceObservation;
using test_support::run_task;
using test_support::ScriptedDiskState;
using test_support::ScriptedExecutor;
using Call = ScriptedExecutor::Call;

// Compared with the whole text of a log line, so it applies only to the Instance named "w".
constexpr const char* kExitedLine =
    "stopped on its own since this daemon started it; reporting error until the next start instance=w";

// The image is the same for every entry. Tests make a spec look outdated through the observation
// they script, not through the contract.
RuntimeContractEntry workload(const std::string& id, std::uint64_t revision = 1,
                              DesiredRuntimeState desired = DesiredRuntimeState::kStarted) {
  return {.instance_id = id,
          .desired_runtime_state = desired,
          .desired_state_revision = revision,
          .workload = WorkloadSpawn{"reg/app:1", std::nullopt}};
}

class ReconcilePass : public ::testing::Test {
 protected:
  // Each pass fills a fresh list of reports, while started and last_observed are fixture members
  // that the pass updates and the next one reads. A second executor can be given to try one with
  // other abilities.
  std::vector<RuntimeReport> pass(const std::vector<RuntimeContractEntry>& entries, ScriptedExecutor& on) {
    std::vector<RuntimeReport> reports;
    run_task(rt, reconcile_instances(entries, registry, platform, on, started, last_observed, reports,
                                     RuntimePassServices{clock, disk}));
    return reports;
  }
  std::vector<RuntimeReport> pass(const std::vector<RuntimeContractEntry>& entries) {
    return pass(entries, executor);
  }

  // The operations the pass asked of the executor, leaving out the answer-at-once ones.
  std::vector<Call> actions() const {
    std::vector<Call> out;
    for (auto& call : executor.calls()) {
      if (call.operation != "needs_apply" && call.operation != "runtime_pins") out.push_back(call);
    }
    return out;
  }

  runtime::Runtime rt{2, 2};
  ScriptedExecutor executor;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<ScriptedDiskState> disk = std::make_shared<ScriptedDiskState>();
  std::optional<std::string> registry = "registry.example";
  // Set by default so that a start is lent a create context. One test clears it to see a start
  // without.
  std::optional<PlatformAccess> platform = PlatformAccess{{"http://127.0.0.1:9", nullptr}, "token"};
  // Decides whether a stopped container is one that exited by itself or one still to be started.
  // It holds the contract revision the Instance was last seen started at.
  StartedByDaemon started;
  // Keeps the last reported time of each Instance, from which the next one is made strictly
  // greater.
  LastObservedAt last_observed;
};

TEST_F(ReconcilePass, EmptyContractCallsNothing) {
  EXPECT_TRUE(pass({}).empty());
  EXPECT_TRUE(executor.calls().empty());
}

TEST_F(ReconcilePass, FailedObservationLeavesOnlyThatEntryOut) {
  executor.set_observation("a", Obs::Running{ScriptedExecutor::spec_of(workload("a"))});
  executor.set_observation("c", Obs::Running{ScriptedExecutor::spec_of(workload("c"))});
  // A queued observation is used up by one look, whereas those given with set_observation stay in
  // place.
  executor.queue_observation("b", std::unexpected(InstanceError{"engine said no", std::nullopt}));
  common::LogCapture log;
  auto reports = pass({workload("a"), workload("b"), workload("c")});
  // An Instance that could not be observed gets no report at all, not one with an error state, and
  // the others keep their contract order.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].instance_id, "a");
  EXPECT_EQ(reports[1].instance_id, "c");
  EXPECT_TRUE(log.contains("instance observation failed instance=b error=\"engine said no\""));
  // A failed look must not be read as an absent container, or "b" would have been started here.
  EXPECT_EQ(executor.count("start_instance"), 0u);
}

TEST_F(ReconcilePass, EntryNobodyServesIsUnavailableWithoutAnyAction) {
  ScriptedExecutor workloads_only({.serves_host_access = false});
  // Without a workload this is a host access entry, which the executor above declines to serve.
  RuntimeContractEntry host{.instance_id = "h", .desired_state_revision = 1};
  auto reports = pass({host}, workloads_only);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].observed_runtime_state, ObservedRuntimeState::kUnavailable);
  EXPECT_EQ(workloads_only.count("reconcile_instance") + workloads_only.count("start_instance"), 0u);
}

TEST_F(ReconcilePass, RunningWithCurrentSpecIsObservedOnceAndReported) {
  auto entry = workload("w");
  entry.command_id = "cmd-1";
  executor.set_observation("w", Obs::Running{ScriptedExecutor::spec_of(entry)});
  executor.set_digest("w", "sha256:run");
  executor.set_runtime_pins("w", DeskRuntimeView{"1.0", "1.1"});
  auto reports = pass({entry});
  // A container that already matches needs no second look. The inspection follows only to read the
  // digest for the report.
  EXPECT_EQ(actions(), (std::vector<Call>{{"reconcile_instance", "w"}, {"inspect_instance", "w"}}));
  ASSERT_EQ(reports.size(), 1u);
  // Comparing the whole report also proves that the error and disk fields are empty. The time
  // equals the clock exactly because no earlier observation pushes it forward.
  EXPECT_EQ(reports[0], (RuntimeReport{.instance_id = "w",
                                       .acknowledged_command_id = "cmd-1",
                                       .observed_runtime_state = ObservedRuntimeState::kRunning,
                                       .observed_at_unix_ms = clock->unix_ms(),
                                       .pinned_digest = "sha256:run",
                                       .client_version = ClientVersionReport{"1.0", "1.1"}}));
  // The pass started nothing, yet an Instance found running with the current spec is recorded at
  // revision 1. Should it stop later, it is treated as exited and not simply started again.
  EXPECT_EQ(started.at("w"), (StartedRecord{1, false}));
}

TEST_F(ReconcilePass, ChangedSpecIsRemadeWithCreateContextAndReportedBySecondLook) {
  // The contract asks for reg/app:1, so this image counts as a change to apply.
  executor.set_observation("w", Obs::Running{"reg/app:0"});
  auto reports = pass({workload("w")});
  // The true on the start says that a create context was lent. The report relies on the second
  // reconcile_instance, since the first still saw the old container.
  EXPECT_EQ(actions(), (std::vector<Call>{{"reconcile_instance", "w"},
                                          {"start_instance", "w", true},
                                          {"reconcile_instance", "w"},
                                          {"inspect_instance", "w"}}));
  EXPECT_EQ(reports[0].observed_runtime_state, ObservedRuntimeState::kRunning);
}

TEST_F(ReconcilePass, StartWithoutPlatformAccessLendsNoContext) {
  platform.reset();
  pass({workload("w")});
  // calls() is unfiltered, so index 2 also counts an operation that actions() leaves out. One more
  // or one fewer question before the start would move this position.
  EXPECT_EQ(executor.calls()[2], (Call{"start_instance", "w", false}));
}

// A held container is left alone; a foreign one (not this Compute's) is not the Instance running: it
// is reported as the held refusal, without a reason, and does not count as started by this daemon.
TEST_F(ReconcilePass, HeldContainerIsLeftAlone) {
  // The second value of an observation marks the container as foreign. Neither the outdated image
  // of "held" nor the foreign containers lead to a start, although the contract wants all three
  // running.
  const struct {
    const char* id;
    Obs observation;
    ObservedRuntimeState state;
  } cases[] = {
      {"held", Obs::Running{"reg/old:1 provenance=held"}, ObservedRuntimeState::kRunning},
      {"foreign", Obs::Running{"reg/app:1 provenance=held", true}, ObservedRuntimeState::kError},
      {"foreign-unhealthy", Obs::Unhealthy{"reg/app:1 provenance=held", true}, ObservedRuntimeState::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    executor.set_observation(c.id, c.observation);
    auto reports = pass({workload(c.id)});
    EXPECT_EQ(reports[0].observed_runtime_state, c.state);
    EXPECT_FALSE(reports[0].error_reason);
    EXPECT_FALSE(reports[0].error_detail);
    // Being recorded as started would make a foreign container look like this daemon's own once it
    // stopped.
    EXPECT_EQ(started.contains(c.id), c.state == ObservedRuntimeState::kRunning);
  }
  EXPECT_EQ(executor.count("start_instance"), 0u);
}

TEST_F(ReconcilePass, ExitedInstanceIsHeldUntilTheRevisionMoves) {
  // This pass is needed for its record: a stopped Instance that this daemon had not started would
  // be started, not held.
  pass({workload("w")});  // started by this daemon at revision 1
  // The spec equals the contract's, so there is nothing to apply and the stop can only be the
  // container's own doing.
  executor.set_observation(
      "w", Obs::Stopped{StoppedVerdict::Keep{}, ScriptedExecutor::spec_of(workload("w")), false});
  common::LogCapture log;
  // Both passes must report the error, but the log line may appear only on the first, or a held
  // Instance would fill the log.
  for (int i = 0; i < 2; ++i) {
    auto reports = pass({workload("w")});
    EXPECT_EQ(reports[0].observed_runtime_state, ObservedRuntimeState::kError);
    EXPECT_EQ(reports[0].error_reason, RuntimeErrorReason::kExited);
  }
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.text == kExitedLine; }),
            1);
  // The one start comes from the very first pass. The two passes since then added none.
  EXPECT_EQ(executor.count("start_instance"), 1u);

  // Revision 2 no longer matches the recorded 1, which releases the hold and starts the container
  // again with the same image.
  auto reports = pass({workload("w", 2)});
  EXPECT_EQ(executor.count("start_instance"), 2u);
  EXPECT_EQ(reports[0].observed_runtime_state, ObservedRuntimeState::kRunning);
}

TEST_F(ReconcilePass, FailedStartReportsTheTableDetailAndKeepsItWhenUnhealthy) {
  executor.fail_start(
      "w", {"Bind for 0.0.0.0:80 failed: port is already allocated", RuntimeErrorReason::kStartFailed});
  executor.fail_start("u", {"boom", RuntimeErrorReason::kCreateRefused});
  // The first look finds nothing and leads to the failing start; the second finds the Instance
  // unhealthy. That alone would report kUnhealthy, as "v" does, but the start's reason says more
  // and is kept.
  executor.queue_observation("u", Obs::Absent{});
  executor.queue_observation("u", Obs::Unhealthy{});
  executor.set_observation("v", Obs::Unhealthy{ScriptedExecutor::spec_of(workload("v"))});
  common::LogCapture log;
  auto reports = pass({workload("w"), workload("u"), workload("v")});
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].observed_runtime_state, ObservedRuntimeState::kError);
  EXPECT_EQ(reports[0].error_reason, RuntimeErrorReason::kStartFailed);
  // The report carries the fixed sentence, while the log line checked below keeps the engine's
  // full message.
  EXPECT_EQ(reports[0].error_detail, "Host port is already allocated");
  EXPECT_EQ(reports[1].error_reason, RuntimeErrorReason::kCreateRefused)
      << "unhealthy keeps the start's reason";
  EXPECT_EQ(reports[2].error_reason, RuntimeErrorReason::kUnhealthy);
  EXPECT_TRUE(log.contains(
      "instance start failed instance=w error=\"Bind for 0.0.0.0:80 failed: port is already allocated\""));
}

TEST_F(ReconcilePass, DiskLowCountsOnlyWhileTheGuardIsInForce) {
  executor.fail_start("w", {"disk low", RuntimeErrorReason::kDiskLow});
  auto reports = pass({workload("w")});
  // No guard stamp is set yet, so the executor's claim of a low disk is not passed on and becomes
  // a plain refusal without detail.
  EXPECT_EQ(reports[0].error_reason, RuntimeErrorReason::kCreateRefused);
  EXPECT_FALSE(reports[0].error_detail);

  // The same failure is scripted for both passes. Only this stamp, zero seconds old, changes the
  // reason.
  disk->guard_stamp = clock->now();
  reports = pass({workload("w")});
  EXPECT_EQ(reports[0].error_reason, RuntimeErrorReason::kDiskLow);
  EXPECT_TRUE(reports[0].error_detail);
}

TEST_F(ReconcilePass, StoppedAndAbsentAreReportedStoppedWithoutAction) {
  auto reports = pass({workload("w", 1, DesiredRuntimeState::kStopped)});
  // One look is all that happens: no stop, no second look and no inspection.
  EXPECT_EQ(actions(), (std::vector<Call>{{"reconcile_instance", "w"}}));
  EXPECT_EQ(reports[0].observed_runtime_state, ObservedRuntimeState::kStopped);
  EXPECT_FALSE(reports[0].error_reason);
}

TEST_F(ReconcilePass, RunningDesiredStoppedIsStoppedAndAFailedStopSetsNoReason) {
  executor.set_observation("w", Obs::Running{"x"});
  executor.set_observation("f", Obs::Running{"x"});
  // The failed stop leaves "f" running, and the second look reports just that. The failure itself
  // is not given as an error reason.
  executor.fail_stop("f", {"stop refused", std::nullopt});
  auto reports = pass(
      {workload("w", 1, DesiredRuntimeState::kStopped), workload("f", 1, DesiredRuntimeState::kStopped)});
  EXPECT_EQ(reports[0].observed_runtime_state, ObservedRuntimeState::kStopped);
  EXPECT_EQ(reports[1].observed_runtime_state, ObservedRuntimeState::kRunning);
  EXPECT_FALSE(reports[1].error_reason);
}

TEST_F(ReconcilePass, ObservationTimesGrowWithinOneMillisecondAndWhenTheClockGoesBack) {
  const auto first = pass({workload("w")})[0].observed_at_unix_ms;
  // The clock has not moved, so the time is the previous one plus 1 and the platform can still
  // order the two reports.
  EXPECT_EQ(pass({workload("w")})[0].observed_at_unix_ms, first + 1);
  // A minute backwards must not show either: the next time is again the last one plus 1, giving
  // first + 2.
  clock->set_unix_ms(first - 60'000);
  EXPECT_EQ(pass({workload("w")})[0].observed_at_unix_ms, first + 2);
  clock->set_unix_ms(-5);
  // Without clearing, the next time would be first + 3 and would hide that -5 is raised to 0.
  last_observed.clear();
  EXPECT_EQ(pass({workload("w")})[0].observed_at_unix_ms, 0) << "a clock before 1970 reads as 0";
}

TEST_F(ReconcilePass, DiskReportOnlyWhileUsageWasAskedForWithin600Seconds) {
  disk->usage_stamp = clock->now();
  // Exactly 600 seconds still counts as asked for. The one second added further down makes it 601
  // and the disk report disappears.
  clock->advance(600s);
  auto reports = pass({workload("w")});
  ASSERT_TRUE(reports[0].disk);
  // No measurements are scripted, yet a figure is reported that says so. An absent disk report
  // therefore means nobody asked, not that nothing was measured.
  EXPECT_EQ(reports[0].disk->volumes,
            (DiskUsage{.state = DiskLimitState::kUnlimited, .reason = "Not measured yet"}));
  clock->advance(1s);
  EXPECT_FALSE(pass({workload("w")})[0].disk);
}

}  // namespace
}  // namespace velkor::compute_core
