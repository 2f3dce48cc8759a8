// The health report's checks from snapshots the tests make: the daemon check per runtime-fill state,
// where the disk check goes, and the detail cut.
#include "compute_core/control/health_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;

const runtime::Clock::time_point kNow = runtime::Clock::time_point(1000h);

HealthCheck ok_check(HealthCheckKind kind, std::string detail = {}) {
  return {kind, HealthStatus::kOk, "ok", std::move(detail)};
}

HealthCheck problem(HealthCheckKind kind, std::string code, std::string detail) {
  return {kind, HealthStatus::kProblem, std::move(code), std::move(detail)};
}

TEST(HealthChecks, DaemonCheckFollowsTheRuntimeFill) {
  using Kind = RuntimeFillView::Kind;
  const struct {
    RuntimeFillView fill;
    HealthCheck expected;
  } cases[] = {
      {{Kind::kNone, "", ""}, ok_check(HealthCheckKind::kDaemon)},
      {{Kind::kPending, "2.4.0", ""},
       problem(HealthCheckKind::kDaemon, "runtime_fill_pending",
               "Preparing client 2.4.0; new desks wait for it")},
      {{Kind::kReady, "2.4.0", ""}, ok_check(HealthCheckKind::kDaemon, "New desks use client 2.4.0")},
      {{Kind::kFallback, "2.4.0", "verification failed"},
       problem(HealthCheckKind::kDaemon, "runtime_fill_image_fallback",
               "Client 2.4.0 unavailable; new desks use the App's bundled client (verification failed)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.code + " " + c.expected.detail);
    const auto checks = health_checks({c.fill, std::nullopt}, kNow);
    // Without the disk guard in force (a Compute without an engine, say) the report has two checks.
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0], c.expected);
    EXPECT_EQ(checks[1], ok_check(HealthCheckKind::kAlwaysOk));
  }
}

TEST(HealthChecks, DiskCheckComesLastAndOnlyWithTheGuardInForce) {
  const auto checks = health_checks({{}, DiskGuardView{}}, kNow);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[2], problem(HealthCheckKind::kDisk, "disk_unmeasured", "disk not measured yet"));
}

TEST(HealthChecks, EveryCheckIsCutToTheDetailLimit) {
  // The cut applies to every check: a long fill failure text ends on a character boundary.
  const auto checks =
      health_checks({{RuntimeFillView::Kind::kFallback, "9", std::string(300, 'x')}, std::nullopt}, kNow);
  EXPECT_EQ(checks[0].detail.size(), kMaxHealthDetailBytes);
}

}  // namespace
}  // namespace velkor::compute_core
