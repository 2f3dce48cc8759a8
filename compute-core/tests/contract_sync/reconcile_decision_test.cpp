// The reconcile pass's pure decisions: the action per entry, and how a failed start is reported.
#include "contract_sync/reconcile.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace velkor::compute_core {
namespace {

using Obs = InstanceObservation;
using Action = ReconcileAction;
constexpr auto kStarted = DesiredRuntimeState::kStarted;
constexpr auto kStopped = DesiredRuntimeState::kStopped;

// These four inputs are all that the decision depends on. From the rows, apply means that the
// container no longer matches what the contract asks for, and started_here that this daemon has
// already started the Instance.
struct DecisionCase {
  const char* name;
  InstanceObservation first;
  DesiredRuntimeState desired;
  bool apply;
  bool started_here;
  ReconcileAction action;
  friend void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
};

// Keeps the verdict and the spec fixed so that the stopped rows differ only in whether the runtime
// state is missing.
Obs stopped(bool runtime_state_missing = false) {
  return Obs::Stopped{StoppedVerdict::Keep{}, "spec", runtime_state_missing};
}

class ReconcileDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(ReconcileDecision, ChoosesTheAction) {
  const auto& c = GetParam();
  EXPECT_EQ(choose_reconcile_action(c.first, c.desired, c.apply, c.started_here), c.action);
}

// Unavailable and blocked Instances get no action whichever state is desired. When stopped is
// desired, a running or unhealthy container is stopped and the apply flag plays no part. When
// started is desired, a stopped container is held only if this daemon started it and there is
// nothing to apply; a missing runtime state holds it even with apply set, as
// StoppedWithoutRuntimeStateIsHeld against StoppedNeedingApplyStarts shows.
INSTANTIATE_TEST_SUITE_P(
    Table, ReconcileDecision,
    ::testing::Values(
        DecisionCase{"UnavailableIsLeftAlone", Obs::Unavailable{}, kStarted, true, false, Action::kNone},
        DecisionCase{"BlockedIsLeftAlone", Obs::Blocked{}, kStopped, true, true, Action::kNone},
        DecisionCase{"RunningDesiredStoppedStops", Obs::Running{"spec"}, kStopped, false, true,
                     Action::kStop},
        DecisionCase{"UnhealthyDesiredStoppedStops", Obs::Unhealthy{}, kStopped, true, false, Action::kStop},
        DecisionCase{"AbsentDesiredStoppedIsNone", Obs::Absent{}, kStopped, true, false, Action::kNone},
        DecisionCase{"StoppedDesiredStoppedIsNone", stopped(), kStopped, true, true, Action::kNone},
        DecisionCase{"RunningCurrentSpecIsNone", Obs::Running{"spec"}, kStarted, false, false, Action::kNone},
        DecisionCase{"RunningChangedSpecStarts", Obs::Running{"spec"}, kStarted, true, true, Action::kStart},
        DecisionCase{"UnhealthyChangedSpecStarts", Obs::Unhealthy{}, kStarted, true, false, Action::kStart},
        DecisionCase{"StoppedByItselfIsHeld", stopped(), kStarted, false, true, Action::kHoldAsExited},
        DecisionCase{"StoppedWithoutRuntimeStateIsHeld", stopped(true), kStarted, true, true,
                     Action::kHoldAsExited},
        DecisionCase{"StoppedNeedingApplyStarts", stopped(), kStarted, true, true, Action::kStart},
        DecisionCase{"StoppedNotStartedHereStarts", stopped(), kStarted, false, false, Action::kStart},
        DecisionCase{"AbsentStarts", Obs::Absent{}, kStarted, true, true, Action::kStart}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartMessageCase {
  const char* name;
  std::string message;
  std::string detail;
  friend void PrintTo(const StartMessageCase& c, std::ostream* os) { *os << c.name; }
};

// The detail is one of a few fixed sentences chosen by a search in the engine's message, so the
// engine's own words do not reach the report.
class StartFailedDetail : public ::testing::TestWithParam<StartMessageCase> {};

TEST_P(StartFailedDetail, PicksTheFixedSentence) {
  EXPECT_EQ(start_failed_detail(GetParam().message), GetParam().detail);
}

// With the ten further characters its row adds, 4100 bytes come before the phrase, which puts it
// wholly outside the 4096 bytes that are searched.
const std::string kPadding(4090, 'x');

// The search ignores case. With several matches the order of the pattern table decides, not the
// position in the message: the port sentence wins even where the runtime phrase comes first. The
// phrase "port is already allocated" is 25 bytes long, so after 4096 - 25 = 4071 bytes of padding
// it ends exactly at the last byte searched and still counts.
INSTANTIATE_TEST_SUITE_P(
    Table, StartFailedDetail,
    ::testing::Values(
        StartMessageCase{
            "PortAmidOtherWords",
            "driver failed programming external connectivity: Bind for 0.0.0.0:80 failed: port is "
            "already allocated",
            "Host port is already allocated"},
        StartMessageCase{"NvmlInCapitals",
                         "OCI runtime create failed: NVML ERROR: DRIVER/LIBRARY VERSION MISMATCH",
                         "NVML error: driver/library version mismatch"},
        StartMessageCase{"UnknownRuntime", "Unknown or invalid runtime name: nvidia",
                         "Container runtime is unavailable"},
        StartMessageCase{"RuntimePathLookup",
                         "error while looking up the specified runtime path: no such file",
                         "Container runtime is unavailable"},
        StartMessageCase{"FirstPatternInTableOrderWins",
                         "unknown or invalid runtime name; port is already allocated",
                         "Host port is already allocated"},
        StartMessageCase{"MatchBeyond4096Bytes", kPadding + "xxxxxxxxxx port is already allocated",
                         "Container start failed"},
        StartMessageCase{"MatchEndingAtByte4096", std::string(4096 - 25, 'x') + "port is already allocated",
                         "Host port is already allocated"},
        // A two-byte character straddling byte 4096 is dropped whole, so the cut stays valid UTF-8.
        StartMessageCase{"CutOnCharacterBoundary",
                         std::string(4095, 'x') + "\xC3\xA9 port is already allocated",
                         "Container start failed"},
        StartMessageCase{"AnyOtherMessage", "exec format error", "Container start failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A detail is passed on only when it is a sentence known beforehand. Other text from the engine or
// registry is dropped while the reason is kept, so "registry said 401" yields kUnauthorized
// without a detail.
TEST(StartFailureReport, MapsEachReason) {
  // Has to equal a known volume sentence exactly. With " (engine said more)" appended it no longer
  // matches, and the report keeps kVolumeRefused but loses the detail.
  const std::string kSentence = "The image declares the root directory as a volume";
  struct Case {
    const char* name;
    InstanceError error;
    // Matters for kDiskLow: true keeps the reason and adds its sentence, false turns it into
    // kCreateRefused without a detail. The kUnauthorized row sets it as well to show that other
    // reasons ignore it.
    bool guard_in_force;
    StartFailureReport expected;
  };
  // The last row's error has no reason, and its expected report is empty: the message alone is not
  // enough to report anything.
  const std::vector<Case> cases{
      {"start failed",
       {"Bind: port is already allocated", RuntimeErrorReason::kStartFailed},
       false,
       {RuntimeErrorReason::kStartFailed, "Host port is already allocated"}},
      {"known volume sentence",
       {kSentence, RuntimeErrorReason::kVolumeRefused},
       false,
       {RuntimeErrorReason::kVolumeRefused, kSentence}},
      {"other volume text",
       {kSentence + " (engine said more)", RuntimeErrorReason::kVolumeRefused},
       false,
       {RuntimeErrorReason::kVolumeRefused, std::nullopt}},
      {"disk low in force",
       {"disk low", RuntimeErrorReason::kDiskLow},
       true,
       {RuntimeErrorReason::kDiskLow,
        "The machine this Instance runs on is low on disk space; it starts once space is freed"}},
      {"disk low not in force",
       {"disk low", RuntimeErrorReason::kDiskLow},
       false,
       {RuntimeErrorReason::kCreateRefused, std::nullopt}},
      {"other reason keeps it without detail",
       {"registry said 401", RuntimeErrorReason::kUnauthorized},
       true,
       {RuntimeErrorReason::kUnauthorized, std::nullopt}},
      {"no reason", {"no executor serves instance i", std::nullopt}, false, {}},
  };
  for (const auto& c : cases) {
    // EXPECT instead of ASSERT lets the remaining rows run after a failure, and the name tells
    // which row it was.
    EXPECT_EQ(start_failure_report(c.error, c.guard_in_force), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velkor::compute_core
