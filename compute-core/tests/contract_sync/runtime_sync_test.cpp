// One runtime sync pass against the simulated platform, with the scripted executor.
#include "contract_sync/runtime_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/runtime_harness.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Obs = InstanceObservation;
using test_support::eventually;
using test_support::RuntimeHarness;
using test_support::ScriptedExecutor;
using testing::SimAnswer;
using testing::SimResponse;

constexpr const char* kContractRoute = "/api/compute/instances";
constexpr const char* kReportRoute = "/api/compute/instances/runtime";

class RuntimeSync : public ::testing::Test {
 protected:
  std::size_t report_requests() { return h.sim->requests_for("PUT", kReportRoute).size(); }
  // The lines logged with this sentence.
  static std::vector<std::string> lines_starting(const common::LogCapture& log, std::string_view sentence) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.text.starts_with(sentence)) out.push_back(line.text);
    }
    return out;
  }
  // A pass whose second convergence gives `outcome` (the first gives nothing wrong).
  void pass_converging(std::optional<NetworkConvergence> outcome) {
    h.executor->queue_convergence(NetworkConvergence{});
    h.executor->queue_convergence(std::move(outcome));
    h.pass();
  }
  static NetworkConvergence refused(std::string id) { return {.connect_refused = {std::move(id)}}; }

  RuntimeHarness h;
};

TEST_F(RuntimeSync, ContractIsReconciledAndReportedInOneRequest) {
  auto workload = RuntimeHarness::entry("w-1");
  workload["commandId"] = "cmd-7";
  workload["workload"]["digest"] = "sha256:pinned";
  h.set_contract(RuntimeHarness::contract_of({workload, RuntimeHarness::entry("h-1", std::nullopt)}));
  h.pass();

  EXPECT_EQ(h.executor->count("start_instance"), 2u);
  const auto sent = h.sim->requests_for("PUT", kReportRoute);
  ASSERT_EQ(sent.size(), 1u) << "no start-progress report without a progress table";
  EXPECT_EQ(sent[0].body,
            R"({"protocolVersion":1,"reports":[{"instanceId":"w-1","acknowledgedCommandId":"cmd-7",)"
            R"("observedRuntimeState":"running","observedAtUnixMs":1700000000000},)"
            R"({"instanceId":"h-1","observedRuntimeState":"running","observedAtUnixMs":1700000000000}]})");
  const auto fetched = h.sim->requests_for("GET", kContractRoute);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(h.memory.last_observed_at.at("w-1"), 1700000000000);
  EXPECT_EQ(h.memory.started_by_daemon.at("h-1"), (StartedRecord{1, false}));
}

TEST_F(RuntimeSync, UnusableContractTouchesNothing) {
  struct Case {
    const char* name;
    SimResponse answer;
    std::string error;
  };
  const std::vector<Case> cases{
      {"version 2",
       SimResponse::json(200, {{"protocolVersion", 2}, {"instances", nlohmann::ordered_json::array()}}),
       "runtime sync failed error=\"machine identity protocol error: unsupported runtime protocol version "
       "2\""},
      {"not found", SimResponse::text(404, "gone"),
       "runtime sync failed error=\"machine identity denied (HTTP 404): this API does not serve the route: "
       "gone\""},
      {"bad entry", SimResponse::json(200, {{"protocolVersion", 1}, {"instances", {{{"instanceId", "i"}}}}}),
       "runtime sync failed error=\"machine identity protocol error: invalid response body: missing field "
       "`desiredRuntimeState` at `instances[0]`\""},
  };
  h.memory.last_observed_at["old"] = 5;
  h.executor->set_observation("old", Obs::Running{"x"});
  for (const auto& c : cases) {
    h.sim->script("GET", kContractRoute, {SimAnswer::respond(c.answer)});
    common::LogCapture log;
    h.pass();
    EXPECT_EQ(lines_starting(log, "runtime sync failed"), std::vector<std::string>{c.error}) << c.name;
  }
  EXPECT_TRUE(h.executor->calls().empty());
  EXPECT_EQ(report_requests(), 0u);
  EXPECT_EQ(h.memory.last_observed_at.size(), 1u) << "nothing is pruned";
  EXPECT_EQ(h.disk->guard_changes, 0u);
}

TEST_F(RuntimeSync, EmptyContractRemovesEverythingManagedAndSendsNoReport) {
  h.executor->set_observation("a", Obs::Running{"x"});
  h.executor->add_managed("b");
  h.memory.last_observed_at["a"] = 1;
  h.memory.started_by_daemon["a"] = {1, false};
  h.memory.refused_connects["a"] = {};
  common::LogCapture log;
  h.pass();
  EXPECT_EQ(h.executor->count("remove_instance"), 2u);
  EXPECT_TRUE(h.memory.last_observed_at.empty());
  EXPECT_TRUE(h.memory.started_by_daemon.empty());
  EXPECT_TRUE(h.memory.refused_connects.empty());
  EXPECT_EQ(report_requests(), 0u);
  EXPECT_TRUE(log.contains("instance left the runtime contract; removing it instance=b"));
}

TEST_F(RuntimeSync, OnlyInstancesTheContractNoLongerNamesAreRemoved) {
  h.set_contract(RuntimeHarness::contract_of({RuntimeHarness::entry("keep")}));
  h.executor->set_observation("keep", Obs::Stopped{StoppedVerdict::Keep{}, "x", false});
  for (const char* id : {"gone-1", "gone-2", "gone-3"}) h.executor->add_managed(id);
  h.executor->fail_remove("gone-2", {"engine refused", std::nullopt});
  common::LogCapture log;
  h.pass();
  EXPECT_EQ(h.executor->count("remove_instance"), 3u);
  EXPECT_EQ(h.executor->count("remove_instance", "keep"), 0u);
  EXPECT_TRUE(log.contains("instance removal failed instance=gone-2 error=\"engine refused\""));

  h.executor->fail_listing("engine unreachable");
  h.pass();
  EXPECT_TRUE(log.contains("managed instance sweep failed error=\"engine unreachable\""));
  EXPECT_EQ(h.executor->count("list_declared_volumes"), 2u) << "the volume sweep still runs";
}

TEST_F(RuntimeSync, DiskSwitchesAreStampedOnEveryPass) {
  h.set_contract(RuntimeHarness::contract_of({}, true, true));
  h.pass();
  EXPECT_EQ(h.disk->guard_stamp, h.clock->now());
  EXPECT_EQ(h.disk->usage_stamp, h.clock->now());
  h.clock->advance(10s);
  h.set_contract(RuntimeHarness::contract_of({}, false, false));
  h.pass();
  EXPECT_FALSE(h.disk->guard_stamp) << "a contract without the guard ends it at once";
  EXPECT_FALSE(h.disk->usage_stamp);
  EXPECT_EQ(h.disk->guard_changes, 2u);
}

TEST_F(RuntimeSync, SoftwareUpdateClaimCanEndThePass) {
  h.set_contract(RuntimeHarness::contract_of({RuntimeHarness::entry("w")}));
  int claims = 0;
  SoftwareUpdateClaim claim = [&](const RuntimeContract&) -> boost::asio::awaitable<bool> {
    ++claims;
    co_return true;
  };
  test_support::run_task(
      h.rt, sync_runtime(h.api, RuntimeHarness::kToken, h.executor, h.memory, h.services(), claim));
  EXPECT_EQ(claims, 1);
  EXPECT_EQ(h.disk->guard_changes, 1u) << "the disk switches come first";
  EXPECT_TRUE(h.executor->calls().empty());
  EXPECT_EQ(report_requests(), 0u);
}

TEST_F(RuntimeSync, RefusedConnectsRestartInPlaceOnTheSecondPassAtMostHourly) {
  h.set_contract(RuntimeHarness::contract_of({RuntimeHarness::entry("w"), RuntimeHarness::entry("x")}));
  const auto restarts = [&] { return h.executor->count("restart_instance", "w"); };

  pass_converging(refused("w"));
  pass_converging(NetworkConvergence{});
  EXPECT_EQ(restarts(), 0u);
  EXPECT_EQ(h.memory.refused_connects.at("w").refused_passes, 0u)
      << "a pass without refusal resets the count";

  pass_converging(refused("w"));
  pass_converging(std::nullopt);  // no outcome: the run of refusals is not broken
  common::LogCapture log;
  pass_converging(refused("w"));
  EXPECT_EQ(restarts(), 1u);
  EXPECT_TRUE(
      log.contains("a connect was refused on two passes; restarting the container in place instance=w"));
  EXPECT_EQ(h.memory.refused_connects.at("w"), (RefusedConnectRecord{h.clock->now(), 0}));

  h.clock->advance(1800s);
  pass_converging(refused("w"));
  pass_converging(refused("w"));
  EXPECT_EQ(restarts(), 1u) << "within an hour of the last restart";
  EXPECT_EQ(h.memory.refused_connects.at("w").refused_passes, 2u);

  h.clock->advance(1800s);
  h.executor->fail_restart("w", {"engine refused", std::nullopt});
  pass_converging(refused("w"));
  EXPECT_EQ(restarts(), 2u);
  EXPECT_TRUE(log.contains("restart in place failed instance=w error=\"engine refused\""));
  EXPECT_EQ(h.memory.refused_connects.at("w"), (RefusedConnectRecord{h.clock->now(), 0}));
  EXPECT_EQ(h.executor->count("restart_instance", "x"), 0u);
}

TEST_F(RuntimeSync, UnconvergedRunningInstancesAreReportedAsErrors) {
  h.set_contract(RuntimeHarness::contract_of(
      {RuntimeHarness::entry("run"), RuntimeHarness::entry("off", "reg/app:1", 1, "stopped")}));
  pass_converging(NetworkConvergence{.unconverged = {"run", "off"}});
  const auto body = h.report_bodies().at(0);
  EXPECT_EQ(body["reports"][0]["observedRuntimeState"], "error");
  EXPECT_EQ(body["reports"][0]["errorReason"], "network_unconverged");
  EXPECT_EQ(body["reports"][1]["observedRuntimeState"], "stopped");
  EXPECT_FALSE(body["reports"][1].contains("errorReason"));
}

TEST_F(RuntimeSync, InstanceThatComesBackStartsAfresh) {
  h.set_contract(RuntimeHarness::contract_of({RuntimeHarness::entry("w")}));
  h.pass();
  h.clock->set_unix_ms(1'600'000'000'000);  // the wall clock went back
  h.pass();
  EXPECT_EQ(h.memory.last_observed_at.at("w"), 1'700'000'000'001);
  h.set_contract(RuntimeHarness::contract_of({}));
  h.pass();
  h.set_contract(RuntimeHarness::contract_of({RuntimeHarness::entry("w")}));
  h.pass();
  EXPECT_EQ(h.memory.last_observed_at.at("w"), 1'600'000'000'000);
  EXPECT_FALSE(h.memory.refused_connects.at("w").last_restart_at);
}

TEST_F(RuntimeSync, FailedFinalReportIsLoggedAndDropped) {
  h.set_contract(RuntimeHarness::contract_of({RuntimeHarness::entry("w")}));
  h.sim->script("PUT", kReportRoute, {SimAnswer::respond(SimResponse::text(503, "busy"))});
  common::LogCapture log;
  h.pass();
  ASSERT_EQ(lines_starting(log, "runtime report failed").size(), 1u);
  EXPECT_THAT(lines_starting(log, "runtime report failed")[0],
              HasSubstr("machine identity transport error: HTTP 503"));
}

// A start that takes a while: its progress changes every second of the manual clock.
class RuntimeSyncProgress : public ::testing::Test {
 protected:
  static constexpr int kSteps = 7;

  void SetUp() override {
    h.set_contract(RuntimeHarness::contract_of({RuntimeHarness::entry("slow")}));
    auto table = h.executor->progress_table();
    auto clock = h.clock;
    h.executor->set_start_hook(
        [table, clock](const RuntimeContractEntry& entry) -> boost::asio::awaitable<void> {
          for (std::uint64_t step = 0; step < kSteps; ++step) {
            table->set(entry.instance_id, StartProgress{StartStage::kPulling, 0, 3, step * 100, 700});
            co_await clock->sleep_for(1s);
          }
          // The wall clock goes back before the start ends: the final report must still come last.
          clock->set_unix_ms(clock->unix_ms() - 60'000);
          table->remove(entry.instance_id);
        });
  }

  RuntimeHarness h{{.with_progress_table = true}};
};

TEST_F(RuntimeSyncProgress, ReportsChangesEveryTwoSecondsAndTheFinalReportLast) {
  auto pass = h.start_pass();
  // Advance the clock whenever both the start and the progress loop wait on it.
  for (int i = 0; i < 4 * kSteps && !pass.is_finished(); ++i) {
    ASSERT_TRUE(eventually([&] { return h.clock->sleeper_count() >= 2 || pass.is_finished(); }));
    if (!pass.is_finished()) h.clock->advance(1s);
  }
  ASSERT_TRUE(eventually([&] { return pass.is_finished(); }));

  const auto bodies = h.report_bodies();
  ASSERT_GE(bodies.size(), 3u);
  std::int64_t last = 0;
  for (std::size_t i = 0; i + 1 < bodies.size(); ++i) {
    const auto& report = bodies[i]["reports"][0];
    EXPECT_EQ(report["observedRuntimeState"], "starting");
    EXPECT_EQ(report["startProgress"]["stage"], "pulling");
    const auto at = report["observedAtUnixMs"].get<std::int64_t>();
    if (i > 0) {
      EXPECT_GE(at - last, 2000) << "progress reports are at least 2 s apart";
    }
    last = at;
  }
  const auto& final_report = bodies.back()["reports"][0];
  EXPECT_EQ(final_report["observedRuntimeState"], "running");
  EXPECT_GT(final_report["observedAtUnixMs"].get<std::int64_t>(), last);
  EXPECT_EQ(h.memory.last_observed_at.at("slow"), final_report["observedAtUnixMs"].get<std::int64_t>());
}

}  // namespace
}  // namespace velkor::compute_core
