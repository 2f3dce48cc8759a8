// The health report's checks from snapshots the tests make: the daemon check per runtime-fill state,
// the snapshot taken of an executor, and the detail cut. The disk check's own rules are the disk
// guard's and are tested beside it.
#include "control/health_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_executor.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;

// A fixed instant that every call gets as an argument, so no test depends on real time. It lies
// 1000 h after the clock's epoch, which leaves room to step back 600 s.
const runtime::Clock::time_point kNow = runtime::Clock::time_point(1000h);

// The detail defaults to empty, which is what the cases without a fill expect.
HealthCheck daemon_ok(std::string detail = {}) {
  return {HealthCheckKind::kDaemon, HealthStatus::kOk, "ok", std::move(detail)};
}

HealthCheck daemon_problem(std::string code, std::string detail) {
  return {HealthCheckKind::kDaemon, HealthStatus::kProblem, std::move(code), std::move(detail)};
}

TEST(HealthChecks, DaemonCheckFollowsTheRuntimeFill) {
  const struct {
    std::optional<RuntimeFillState> fill;
    HealthCheck expected;
  } cases[] = {
      {std::nullopt, daemon_ok()},
      {RuntimeFillState::NoFill{}, daemon_ok()},
      {RuntimeFillState::Filling{"2.4.0"},
       daemon_problem("runtime_fill_pending", "Preparing client 2.4.0; new desks wait for it")},
      {RuntimeFillState::Lost{"2.4.0"},
       daemon_problem("runtime_fill_pending", "Preparing client 2.4.0; new desks wait for it")},
      {RuntimeFillState::Filled{"velkor-runtime", "2.4.0"}, daemon_ok("New desks use client 2.4.0")},
      {RuntimeFillState::FillFailed{"2.4.0", FillFailure::kVerificationFailed},
       daemon_problem(
           "runtime_fill_image_fallback",
           "Client 2.4.0 unavailable; new desks use the App's bundled client (verification failed)")},
  };
  // No fill state at all and NoFill expect the same plain ok, and Filling and Lost expect the same
  // pending problem, so the report does not tell the members of either pair apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.code + " " + c.expected.detail);
    const auto checks = health_checks({runtime_fill_view(c.fill), std::nullopt}, kNow);
    // Without the disk guard in force (a Compute without an engine, say) the report has two checks.
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0], c.expected);
    // The second check is the same in every case: the fill state may change only the first one.
    EXPECT_EQ(checks[1], (HealthCheck{HealthCheckKind::kAlwaysOk, HealthStatus::kOk, "ok", ""}));
  }
}

TEST(HealthChecks, SnapshotCarriesTheDiskGuardOnlyWhileItIsInForce) {
  auto executor = std::make_shared<test_support::ScriptedExecutor>();
  auto guard = std::make_shared<DiskGuard>();
  executor->set_disk_guard(guard);
  executor->set_runtime_fill(RuntimeFillState::Filled{"velkor-runtime", "2.4.0"});

  // The guard is attached to the executor but has no request stamped on it yet, and that alone
  // must keep it out of the snapshot.
  auto inputs = health_inputs(*executor, kNow);
  EXPECT_EQ(inputs.runtime_fill.kind, RuntimeFillView::Kind::kReady);
  EXPECT_FALSE(inputs.disk_guard) << "never asked for";

  // A request exactly 600 s old still counts. The last expectation looks one second later, at 601
  // s, and the guard is gone.
  guard->stamp_request(true, kNow - 600s);
  inputs = health_inputs(*executor, kNow);
  ASSERT_TRUE(inputs.disk_guard);
  const auto checks = health_checks(inputs, kNow);
  // The disk check comes after the two fixed ones, so their positions do not move when it joins
  // the report.
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[2], (HealthCheck{HealthCheckKind::kDisk, HealthStatus::kProblem, "disk_unmeasured",
                                    "disk not measured yet"}));

  EXPECT_FALSE(health_inputs(*executor, kNow + 1s).disk_guard) << "the request is over 600 s old";
}

TEST(HealthChecks, LongDetailsEndOnACharacterBoundary) {
  const auto checks = health_checks(
      {runtime_fill_view(RuntimeFillState::FillFailed{std::string(300, 'x'), FillFailure::kFillFailed}),
       std::nullopt},
      kNow);
  // The 300 one-byte characters push the detail past the limit, and since any byte is a character
  // boundary here, the cut lands exactly on it.
  EXPECT_EQ(checks[0].detail.size(), kMaxHealthDetailBytes);
}

}  // namespace
}  // namespace velkor::compute_core
