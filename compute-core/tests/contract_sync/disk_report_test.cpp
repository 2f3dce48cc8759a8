/*
 * Checks how a disk usage snapshot is turned into the figures reported for an Instance, and how
 * long a request for those figures stays in force. Two tables drive build_instance_disk_report,
 * one for the volumes figure and one for the layer figure, and each row pairs a snapshot with the
 * complete figure expected. Most limit rows start from the enforceable() snapshot and change a
 * field or two through with(), so a row shows which input tips the result. The last test covers
 * the time window on its own.
 */
#include "contract_sync/disk_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace velkor::compute_core {
namespace {

using State = DiskLimitState;
using Basis = DiskUsageBasis;

// The reasons are compared as whole strings within DiskUsage, so any change of wording in the
// report builder has to be repeated here.
constexpr const char* kNotMeasured = "Not measured yet";
constexpr const char* kCannotMeasure = "This machine's storage cannot be measured";
constexpr const char* kTimedOut = "The last measurement did not finish in time";
constexpr const char* kCannotEnforce = "The storage on this machine cannot enforce a limit";
constexpr const char* kPredate = "Some of this Instance's volumes predate limits";
constexpr const char* kNotBinding = "Not binding until the Instance is next recreated";
constexpr const char* kCountedOnly = "Counted only; limits are not enforced yet";
constexpr const char* kTooSmall = "The filesystem is too small to bound an Instance";
// The shift is done in int, which can hold 2^30. A limit of 2^31 or more would need a 64-bit left
// operand.
constexpr std::uint64_t kLimit = 1 << 30;

// The defaults describe a finished walk at time 100, the value expected as measured_at_unix_ms
// wherever a row gives no other time.
UsageWalk walk(std::uint64_t bytes, std::int64_t at = 100, bool measured = true, bool measurable = true) {
  return {measured, bytes, at, measurable};
}

// Holds a limit and an active quota but no measurement at all. Used unchanged it gives
// kPartlyEnforced with "Not measured yet": without a walk outside the quota it is not known that
// the quota covers everything.
DiskUsageSnapshot enforceable() {
  return {.volume_verdict = VolumeVerdict::kEnforceable,
          .volume_limit_bytes = kLimit,
          .volume_quota_active = true};
}

// The snapshot is taken by value, so each row alters its own copy. This allows a changed field to
// be written inside the table, where an initializer cannot start from an existing object.
template <class F>
DiskUsageSnapshot with(DiskUsageSnapshot s, F change) {
  change(s);
  return s;
}

struct VolumesCase {
  const char* name;
  DiskUsageSnapshot snapshot;
  DiskUsage volumes;
  // GoogleTest finds this function through the argument's type and prints the row's name on
  // failure instead of the raw bytes of the struct.
  friend void PrintTo(const VolumesCase& c, std::ostream* os) { *os << c.name; }
};

class VolumesFigure : public ::testing::TestWithParam<VolumesCase> {};

TEST_P(VolumesFigure, StateMeasurementAndReason) {
  const auto report = build_instance_disk_report(GetParam().snapshot);
  ASSERT_TRUE(report.volumes);
  EXPECT_EQ(*report.volumes, GetParam().volumes);
  // Holds for the whole table because no row sets layer_walk.
  EXPECT_FALSE(report.layer) << "no layer walk record, no layer figure";
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores. The rows without an enforceable verdict show that a walk fills in bytes, basis and
// time without changing the state, while the reason reports a missing or timed-out measurement
// ahead of the enforcement problem.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumesFigure,
    ::testing::Values(
        VolumesCase{"LimitsOffNotMeasuredYet", {}, {.state = State::kUnlimited, .reason = kNotMeasured}},
        VolumesCase{"CountingOnlyWalked",
                    {.counting_only = true, .volume_walk = walk(5)},
                    {.used_bytes = 5,
                     .state = State::kNotEnforced,
                     .basis = Basis::kWalk,
                     .measured_at_unix_ms = 100,
                     .reason = kCountedOnly}},
        VolumesCase{"UnmeasurableStorage",
                    {.volume_walk = walk(0, 0, false, false)},
                    {.state = State::kUnlimited, .reason = kCannotMeasure}},
        VolumesCase{"TimedOutWalk",
                    {.last_walk_timed_out = true, .volume_walk = walk(3)},
                    {.used_bytes = 3,
                     .state = State::kUnlimited,
                     .basis = Basis::kWalk,
                     .measured_at_unix_ms = 100,
                     .reason = kTimedOut}},
        VolumesCase{"UndeterminedWithoutLimit",
                    {.volume_verdict = VolumeVerdict::kUndetermined, .no_volume_limit = true},
                    {.state = State::kUnlimited, .reason = kNotMeasured}},
        VolumesCase{"UndeterminedCannotEnforce",
                    {.volume_verdict = VolumeVerdict::kUndetermined, .volume_walk = walk(1)},
                    {.used_bytes = 1,
                     .state = State::kNotEnforced,
                     .basis = Basis::kWalk,
                     .measured_at_unix_ms = 100,
                     .reason = kCannotEnforce}},
        VolumesCase{"TooSmall",
                    {.volume_verdict = VolumeVerdict::kTooSmall, .volume_walk = walk(1)},
                    {.used_bytes = 1,
                     .state = State::kNotEnforced,
                     .basis = Basis::kWalk,
                     .measured_at_unix_ms = 100,
                     .reason = kTooSmall}},
        VolumesCase{"EnforceableWithoutQuota",
                    with(enforceable(), [](auto& s) { s.volume_quota_active = false; }),
                    {.state = State::kNotEnforced, .reason = kNotMeasured}},
        VolumesCase{"NotYetBound",
                    with(enforceable(), [](auto& s) { s.not_yet_bound = true; }),
                    {.limit_bytes = kLimit, .state = State::kNotBinding, .reason = kNotMeasured}},
        VolumesCase{"EnforcedQuotaCounts",
                    with(enforceable(),
                         [](auto& s) {
                           // A walk that found 0 bytes outside the quota means the quota covers
                           // everything. The state is then kEnforced, the basis is the quota, and
                           // the time is the quota's 60 although the walk's 50 is earlier.
                           s.outside_quota_walk = walk(0, 50);
                           s.quota_usage = QuotaUsage{true, 77, 60};
                         }),
                    {.used_bytes = 77,
                     .limit_bytes = kLimit,
                     .state = State::kEnforced,
                     .basis = Basis::kQuota,
                     .measured_at_unix_ms = 60}},
        VolumesCase{"PartlyEnforcedSumsBothAndTakesTheEarlierTime",
                    with(enforceable(),
                         [](auto& s) {
                           // The timeout decides the reason only. The next row has the same state
                           // without it and gives the reason about volumes that predate limits.
                           s.last_walk_timed_out = true;
                           // Ten bytes outside the quota are enough to make the state
                           // kPartlyEnforced and the basis the walk, even though nearly all the
                           // bytes come from the quota.
                           s.outside_quota_walk = walk(10, 50);
                           // Adding 10 to the largest 64-bit value would wrap round to 9, so the
                           // sum has to stop at the maximum. The time is the earlier of 50 and 40,
                           // since the total is only as fresh as its older part.
                           s.quota_usage = QuotaUsage{true, std::numeric_limits<std::uint64_t>::max(), 40};
                         }),
                    {.used_bytes = std::numeric_limits<std::uint64_t>::max(),
                     .limit_bytes = kLimit,
                     .state = State::kPartlyEnforced,
                     .basis = Basis::kWalk,
                     .measured_at_unix_ms = 40,
                     .reason = kTimedOut}},
        VolumesCase{"OutsideWalkWithoutQuotaRecord",
                    with(enforceable(), [](auto& s) { s.outside_quota_walk = walk(4, 9); }),
                    {.used_bytes = 4,
                     .limit_bytes = kLimit,
                     .state = State::kPartlyEnforced,
                     .basis = Basis::kWalk,
                     .measured_at_unix_ms = 9,
                     .reason = kPredate}},
        VolumesCase{"UnreadableQuota",
                    with(enforceable(),
                         [](auto& s) {
                           // Zero bytes outside keeps the state at kEnforced, and so separates
                           // enforcement from measurement in this row.
                           s.outside_quota_walk = walk(0);
                           // The leading false marks the quota record as unreadable. Used bytes,
                           // basis and time are then left out altogether: the walk's 0 bytes at
                           // time 100 must not pass for the Instance's usage.
                           s.quota_usage = QuotaUsage{false, 0, 0};
                         }),
                    {.limit_bytes = kLimit, .state = State::kEnforced, .reason = kCannotMeasure}},
        VolumesCase{"NoOutsideWalkUnderLimit",
                    enforceable(),
                    {.limit_bytes = kLimit, .state = State::kPartlyEnforced, .reason = kNotMeasured}}),
    [](const auto& info) { return std::string(info.param.name); });

// The snapshot here carries no layer walk. The test body adds the same one to every row.
struct LayerCase {
  const char* name;
  DiskUsageSnapshot snapshot;
  DiskUsage layer;
  friend void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }
};

class LayerFigure : public ::testing::TestWithParam<LayerCase> {};

TEST_P(LayerFigure, StateMeasurementAndReason) {
  auto snapshot = GetParam().snapshot;
  // Without a layer walk the report has no layer figure to compare. The 8 bytes and the default
  // time of 100 must match what layer() expects.
  snapshot.layer_walk = walk(8);
  const auto report = build_instance_disk_report(snapshot);
  ASSERT_TRUE(report.layer);
  EXPECT_EQ(*report.layer, GetParam().layer);
}

// Builds the expected figure for the walk of 8 bytes at time 100, leaving state, reason and limit
// as the only things a row can vary.
DiskUsage layer(State state, std::optional<std::string> reason, std::optional<std::uint64_t> limit = {}) {
  return {.used_bytes = 8,
          .limit_bytes = limit,
          .state = state,
          .basis = Basis::kWalk,
          .measured_at_unix_ms = 100,
          .reason = std::move(reason)};
}

// Limits that are only counted outrank an enforceable layer verdict, as the first row shows. A
// layer with no verdict or an unlimited one carries no reason, because nothing about it needs
// explaining.
INSTANTIATE_TEST_SUITE_P(
    Table, LayerFigure,
    ::testing::Values(
        LayerCase{"VolumeLimitsOff",
                  {.counting_only = true, .layer_verdict = LayerVerdict::kEnforceable},
                  layer(State::kNotEnforced, kCountedOnly)},
        LayerCase{"LayerUndetermined", enforceable(), layer(State::kUnlimited, std::nullopt)},
        LayerCase{"InstanceHasLimit",
                  with(enforceable(),
                       [](auto& s) {
                         // This verdict alone gives kNotEnforced, as in the TooSmall row. A limit
                         // the Instance already has outranks it, so the figure is kEnforced with
                         // 4096 bytes.
                         s.layer_verdict = LayerVerdict::kTooSmall;
                         s.layer_limit = 4096;
                       }),
                  layer(State::kEnforced, std::nullopt, 4096)},
        LayerCase{"QuotaActiveNotBinding",
                  with(enforceable(),
                       [](auto& s) {
                         s.layer_verdict = LayerVerdict::kEnforceable;
                         // The quota works on this machine but the Instance has no layer limit, so
                         // the limit waits for the next recreation. The QuotaInactive row differs
                         // only in this flag and says instead that the storage cannot enforce one.
                         s.layer_quota_active = true;
                       }),
                  layer(State::kNotBinding, kNotBinding)},
        LayerCase{"QuotaInactive",
                  with(enforceable(), [](auto& s) { s.layer_verdict = LayerVerdict::kEnforceable; }),
                  layer(State::kNotEnforced, kCannotEnforce)},
        LayerCase{"Unlimited",
                  with(enforceable(), [](auto& s) { s.layer_verdict = LayerVerdict::kUnlimited; }),
                  layer(State::kUnlimited, std::nullopt)},
        LayerCase{"TooSmall", with(enforceable(), [](auto& s) { s.layer_verdict = LayerVerdict::kTooSmall; }),
                  layer(State::kNotEnforced, kTooSmall)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiskRequestInForce, SixHundredSecondsIncludedAndBackwardsClockCountsAsNoTime) {
  const runtime::Clock::time_point stamp{std::chrono::hours(1)};
  // Without a stamp nobody has asked, so there is nothing in force at any time.
  EXPECT_FALSE(disk_request_in_force(std::nullopt, stamp));
  EXPECT_TRUE(disk_request_in_force(stamp, stamp + std::chrono::seconds(600)));
  // One nanosecond past the limit already ends the request. A comparison in whole seconds would
  // cut this down to 600 and let it through.
  EXPECT_FALSE(disk_request_in_force(stamp, stamp + std::chrono::seconds(600) + std::chrono::nanoseconds(1)));
  // The stamp lies five seconds in the future here. The negative age counts as zero, so a clock
  // set back does not end a request early.
  EXPECT_TRUE(disk_request_in_force(stamp, stamp - std::chrono::seconds(5)));
}

}  // namespace
}  // namespace velkor::compute_core
