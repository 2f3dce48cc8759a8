// The disk guard as the health report reads it: when the platform's request keeps it in force, and
// which disk check (code and exact detail) each state of the guard gives, rule by rule.
#include "disk/disk_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;
using Role = FilesystemRole;

TEST(DiskGuard, RequestKeepsTheGuardInForceForExactly600Seconds) {
  runtime::ManualClock clock;
  DiskGuard guard;
  EXPECT_FALSE(disk_guard_state(guard, clock.now())) << "never asked for";

  guard.stamp_request(true, clock.now());
  EXPECT_EQ(guard.change_count(), 1u);
  // The limit is inclusive: an age of exactly 600 s is in force, and one nanosecond more is not.
  EXPECT_TRUE(disk_guard_state(guard, clock.now() + 600s));
  EXPECT_FALSE(disk_guard_state(guard, clock.now() + 600s + 1ns));
  // Here the age would be -5 s. It must not end the guard, so a clock set back cannot switch it
  // off.
  EXPECT_TRUE(disk_guard_state(guard, clock.now() - 5s)) << "a clock that went back counts as no time";

  guard.stamp_request(false, clock.now());
  EXPECT_EQ(guard.change_count(), 2u);
  EXPECT_FALSE(disk_guard_state(guard, clock.now())) << "a contract without the guard stops it at once";
}

TEST(DiskGuard, HealthReportHasADiskCheckOnlyWhileTheGuardIsInForce) {
  runtime::ManualClock clock;
  // A null guard is a valid argument and gives no check at all, the same as a guard that was never
  // requested.
  EXPECT_EQ(disk_health_check(nullptr, clock.now()), std::nullopt);

  DiskGuard guard;
  EXPECT_EQ(disk_health_check(&guard, clock.now()), std::nullopt);
  // The request alone makes the check appear. With no measurement recorded yet, it reports a
  // problem and not a good state.
  guard.stamp_request(true, clock.now());
  const auto check = disk_health_check(&guard, clock.now());
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, (HealthCheck{HealthCheckKind::kDisk, HealthStatus::kProblem, "disk_unmeasured",
                                 "disk not measured yet"}));
}

// The rules run in this order: switched off, paused, no usable measurement, low space, places not
// measured, fine. Several cases also meet the condition of a later rule, so a swapped order
// changes the result: the first one is paused and has a full filesystem, yet reports only that the
// guard is off.
TEST(DiskGuard, DiskCheckTakesTheFirstRuleThatApplies) {
  const runtime::ManualClock clock;
  const auto now = clock.now();
  // Against the default limits for 100 GiB, a warning below 20 GiB and a floor of 10 GiB, these
  // three readings fall above both with 80 GiB free, below both with 5, and between the two with
  // 15.
  const DiskReading roomy{{Role::kEngineRoot, Role::kImages}, 100 * kGiB, 80 * kGiB};
  const DiskReading full_volumes{{Role::kVolumes}, 100 * kGiB, 5 * kGiB};
  const DiskReading low_layers{{Role::kWritableLayers}, 100 * kGiB, 15 * kGiB};
  // Builds a reading taken the given age before now. The default of 10 s is fresh enough to be
  // judged, so a case sets age or stale only when that is its subject.
  auto measured = [&](std::vector<DiskReading> filesystems, std::vector<UnmeasuredPlace> unmeasured = {},
                      std::chrono::seconds age = 10s, bool stale = false) {
    return LastDiskMeasurement{
        DiskMeasurement{now - age, stale, std::move(filesystems), std::move(unmeasured)}};
  };
  // In the cases below this policy gives a floor of 10 GiB on a 100 GiB filesystem and 2 GiB on
  // one of 0 bytes. The warning limit is twice the floor, also under the owner's 200 permille: 20
  // GiB and 40 GiB of 100.
  const auto by_default = DiskGuardPolicy::default_floor();

  // In the paused case both filesystems lack 10 GiB, 12 - 2 and 13 - 3, and the later one is
  // named. In the worst-filesystem case the one with 5% free is named although it comes second,
  // after one with 15%. The 91 s case holds a full filesystem but reports only its age, since an
  // old reading is not judged. A total of 0 bytes has to give 0% without a division by zero.
  const struct {
    std::string name;
    DiskGuardView guard;
    HealthStatus status;
    std::string code;
    std::string detail;
  } cases[] = {
      {"switched off by the owner",
       {DiskGuardPolicy::off(), {{{Role::kVolumes}, 0, 100 * kGiB, 12 * kGiB}}, measured({full_volumes})},
       HealthStatus::kProblem,
       "disk_guard_off",
       "disk guard off by the machine's owner (--disk-floor 0)"},
      {"paused: the later of two equal shortfalls, with the owner's floor",
       {DiskGuardPolicy::bytes(10 * kGiB),
        {{{Role::kImages}, 2 * kGiB, 50 * kGiB, 12 * kGiB},
         {{Role::kEngineRoot, Role::kVolumes}, 3 * kGiB, 40 * kGiB, 13 * kGiB}},
        measured({roomy})},
       HealthStatus::kProblem,
       "disk_full_guard",
       "engine root, volumes: 3.0 GiB free of 40.0 GiB (7.5%); new allocation paused until 13.0 GiB is free"
       " (the owner's --disk-floor)"},
      {"nothing measured yet",
       {by_default, {}, {}},
       HealthStatus::kProblem,
       "disk_unmeasured",
       "disk not measured yet"},
      {"the measurement failed",
       {by_default, {}, DiskMeasurementFailed{"cannot stat /var/lib/docker"}},
       HealthStatus::kProblem,
       "disk_unmeasured",
       "disk not measured: cannot stat /var/lib/docker"},
      {"91 s old",
       {by_default, {}, measured({full_volumes}, {}, 91s)},
       HealthStatus::kProblem,
       "disk_unmeasured",
       "disk not measured: the last reading is 91 s old"},
      {"marked stale",
       {by_default, {}, measured({roomy}, {}, 12s, true)},
       HealthStatus::kProblem,
       "disk_unmeasured",
       "disk not measured: the last reading is 12 s old"},
      {"exactly 90 s old is still judged",
       {by_default, {}, measured({roomy}, {}, 90s)},
       HealthStatus::kOk,
       "ok",
       ""},
      {"the worst filesystem wins, unmeasured places counted",
       {by_default, {}, measured({low_layers, full_volumes, roomy}, {{Role::kImages, "permission denied"}})},
       HealthStatus::kProblem,
       "disk_low",
       "volumes: 5.0 GiB free of 100.0 GiB (5.0%), warning below 20.0 GiB, floor 10.0 GiB; 1 not measured"},
      {"below the owner's floor",
       {DiskGuardPolicy::permille(200), {}, measured({low_layers})},
       HealthStatus::kProblem,
       "disk_low",
       "writable layers: 15.0 GiB free of 100.0 GiB (15.0%), warning below 40.0 GiB, floor 20.0 GiB"
       " (the owner's --disk-floor)"},
      {"a filesystem of 0 bytes",
       {by_default, {}, measured({{{Role::kEngineRoot}, 0, 0}})},
       HealthStatus::kProblem,
       "disk_low",
       "engine root: 0.0 GiB free of 0.0 GiB (0%), warning below 4.0 GiB, floor 2.0 GiB"},
      {"all fine but some places unmeasured",
       {by_default,
        {},
        measured({roomy}, {{Role::kVolumes, "timed out"}, {Role::kWritableLayers, "no quota"}})},
       HealthStatus::kProblem,
       "disk_unmeasured",
       "disk partly not measured: volumes (timed out), writable layers (no quota); 1 filesystems fine"},
      {"nothing measurable at all",
       {by_default, {}, measured({}, {{Role::kEngineRoot, "no engine root"}})},
       HealthStatus::kProblem,
       "disk_unmeasured",
       "disk partly not measured: engine root (no engine root)"},
      {"all fine", {by_default, {}, measured({roomy})}, HealthStatus::kOk, "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole check is compared, so the exact wording and rounding of each detail are fixed here
    // along with its status and code.
    EXPECT_EQ(disk_check(c.guard, now), (HealthCheck{HealthCheckKind::kDisk, c.status, c.code, c.detail}));
  }
}

TEST(DiskGuard, HealthCheckReadsWhatTheMeasuringSideRecorded) {
  runtime::ManualClock clock;
  DiskGuard guard(DiskGuardPolicy::bytes(1 * kGiB));
  guard.stamp_request(true, clock.now());
  // 1 GiB free of 10 is exactly the owner's floor and not under it, but it is below the warning
  // limit at twice the floor, which is enough for disk_low.
  guard.record_measurement({clock.now(), false, {{{Role::kEngineRoot}, 10 * kGiB, 1 * kGiB}}, {}});
  // After 30 s the reading is still within its 90 s and the request within its 600 s, so the check
  // is present and judges the reading.
  clock.advance(30s);
  ASSERT_TRUE(disk_health_check(&guard, clock.now()));
  EXPECT_EQ(disk_health_check(&guard, clock.now())->code, "disk_low");

  // A failure replaces the earlier reading at once, although that reading is young enough to be
  // judged.
  guard.record_measurement_failure("engine gone");
  EXPECT_EQ(disk_health_check(&guard, clock.now())->detail, "disk not measured: engine gone");

  // The new policy applies without another request or measurement, and being switched off outranks
  // the recorded failure. The request still stands, so the check stays in the report and says why
  // nothing is guarded.
  guard.set_policy(DiskGuardPolicy::off());
  EXPECT_EQ(disk_health_check(&guard, clock.now())->code, "disk_guard_off");
}

}  // namespace
}  // namespace velkor::compute_core
