// The health report's checks from snapshots the tests make: the daemon check per runtime-fill state,
// the disk check's rules in their order, and the number texts and the detail cut.
#include "compute_core/control/health_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kGib = 1ULL << 30;
const runtime::Clock::time_point kNow = runtime::Clock::time_point(1000h);

HealthCheckEntry ok_check(HealthCheckKind kind, std::string detail = {}) {
  return {kind, HealthCheckStatus::kOk, "ok", std::move(detail)};
}

HealthCheckEntry problem(HealthCheckKind kind, std::string code, std::string detail) {
  return {kind, HealthCheckStatus::kProblem, std::move(code), std::move(detail)};
}

TEST(HealthChecks, DaemonCheckFollowsTheRuntimeFill) {
  using Kind = RuntimeFillView::Kind;
  const struct {
    RuntimeFillView fill;
    HealthCheckEntry expected;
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
    EXPECT_EQ(checks[1], ok_check(HealthCheckKind::kKind2));
  }
}

MeasuredFilesystem filesystem(std::vector<std::string> places, double free_gib, double total_gib,
                              DiskLevel level) {
  return {std::move(places),
          static_cast<std::uint64_t>(free_gib * kGib),
          static_cast<std::uint64_t>(total_gib * kGib),
          2 * kGib,
          4 * kGib,
          level};
}

DiskMeasurement measured(std::vector<MeasuredFilesystem> filesystems,
                         std::vector<UnmeasuredPlace> unmeasured = {}, runtime::Clock::duration age = 10s) {
  return {kNow - age, false, std::move(filesystems), std::move(unmeasured)};
}

TEST(HealthChecks, DiskCheckTakesTheFirstRuleThatApplies) {
  const auto root_fine = filesystem({"engine root", "images"}, 50, 100, DiskLevel::kFine);
  const auto volumes_low = filesystem({"volumes"}, 3, 20, DiskLevel::kBelowWarning);
  const auto layers_low = filesystem({"writable layers"}, 3.5, 20, DiskLevel::kBelowWarning);
  const auto layers_floor = filesystem({"writable layers"}, 1, 20, DiskLevel::kBelowFloor);
  const struct {
    std::string name;
    DiskGuardView guard;
    std::string code;
    std::string detail;
  } cases[] = {
      {"owner switched the guard off",
       {true, true, {}, measured({layers_floor})},
       "disk_guard_off",
       "disk guard off by the machine's owner (--disk-floor 0)"},
      {"largest shortfall among paused filesystems; equal ones name the later",
       {false,
        true,
        {{{"volumes"}, 1 * kGib, 10 * kGib, 3 * kGib},
         {{"engine root"}, 2 * kGib, 10 * kGib, 6 * kGib},
         {{"images"}, 0, 0, 4 * kGib}},
        measured({root_fine})},
       "disk_full_guard",
       "images: 0.0 GiB free of 0.0 GiB (0%); new allocation paused until 4.0 GiB is free (the owner's "
       "--disk-floor)"},
      {"never measured", {false, false, {}, DiskNotMeasured{}}, "disk_unmeasured", "disk not measured yet"},
      {"measurement failed",
       {false, false, {}, DiskMeasurementFailed{"statfs failed"}},
       "disk_unmeasured",
       "disk not measured: statfs failed"},
      {"reading 91 s old",
       {false, false, {}, measured({root_fine}, {}, 91s)},
       "disk_unmeasured",
       "disk not measured: the last reading is 91 s old"},
      {"reading marked stale",
       {false, false, {}, DiskMeasurement{kNow - 5s, true, {root_fine}, {}}},
       "disk_unmeasured",
       "disk not measured: the last reading is 5 s old"},
      {"reading exactly 90 s old is still judged",
       {false, false, {}, measured({root_fine}, {}, 90s)},
       "ok",
       ""},
      {"reading stamped in the future counts as new",
       {false, false, {}, measured({root_fine}, {}, -5s)},
       "ok",
       ""},
      {"worst level wins; equal levels name the later",
       {false, false, {}, measured({volumes_low, root_fine, layers_low})},
       "disk_low",
       "writable layers: 3.5 GiB free of 20.0 GiB (17.5%), warning below 4.0 GiB, floor 2.0 GiB"},
      {"below the floor beats below the warning level, with the owner's floor and unmeasured places",
       {false, true, {}, measured({layers_floor, volumes_low}, {{"images", "not found"}})},
       "disk_low",
       "writable layers: 1.0 GiB free of 20.0 GiB (5.0%), warning below 4.0 GiB, floor 2.0 GiB (the owner's "
       "--disk-floor); 1 not measured"},
      {"all fine but a place unmeasured",
       {false, false, {}, measured({root_fine}, {{"volumes", "permission denied"}, {"images", "not found"}})},
       "disk_unmeasured",
       "disk partly not measured: volumes (permission denied), images (not found); 1 filesystems fine"},
      {"nothing measured at all",
       {false, false, {}, measured({}, {{"engine root", "engine gone"}})},
       "disk_unmeasured",
       "disk partly not measured: engine root (engine gone)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checks = health_checks({{}, c.guard}, kNow);
    ASSERT_EQ(checks.size(), 3u);
    const auto& disk = checks[2];
    EXPECT_EQ(disk.kind, HealthCheckKind::kDisk);
    EXPECT_EQ(disk.status, c.code == "ok" ? HealthCheckStatus::kOk : HealthCheckStatus::kProblem);
    EXPECT_EQ(disk.code, c.code);
    EXPECT_EQ(disk.detail, c.detail);
  }
}

TEST(HealthChecks, NumberTextsAndTheDetailCut) {
  EXPECT_EQ(gib_text(2 * kGib), "2.0 GiB");
  EXPECT_EQ(gib_text(kGib + kGib / 4), "1.2 GiB");
  EXPECT_EQ(gib_text(0), "0.0 GiB");
  EXPECT_EQ(share_text(1, 8), "12.5%");
  EXPECT_EQ(share_text(1, 3), "33.3%");
  EXPECT_EQ(share_text(7, 0), "0%");

  // Byte 256 falls inside a three-byte character, which is dropped whole.
  const std::string euro = "\xE2\x82\xAC";
  std::string detail(255, 'a');
  detail += euro + std::string(40, 'b');
  EXPECT_EQ(cut_detail(detail), std::string(255, 'a'));
  EXPECT_EQ(cut_detail(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(cut_detail(std::string(254, 'a') + euro), std::string(254, 'a'));

  // The cut applies to every check: a long fill failure text ends on a character boundary.
  const auto checks =
      health_checks({{RuntimeFillView::Kind::kFallback, "9", std::string(300, 'x')}, std::nullopt}, kNow);
  EXPECT_EQ(checks[0].detail.size(), kMaxHealthDetailBytes);
}

}  // namespace
}  // namespace velkor::compute_core
