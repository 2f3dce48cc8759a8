/*
 * Runs recover_machine through a real supervisor against the platform simulator and compares what
 * was sent, what was stored and whether the daemon runs. Most cases first enrol a machine and wait
 * until its daemon has saved its state, then take away or damage one part and recover. A lost seed
 * leads to a fresh key, a seed still present is registered again, and a machine without stored
 * state depends on the origin passed in. Refusals differ by timing: those found before the request
 * leave the daemon running, while a bad answer leaves it stopped.
 */
#include "desktop_core/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "compute_core/identity/onboarding_error.h"
#include "desktop_core/enrollment.h"
#include "onboarding_support.h"

namespace velkor::desktop_core::test {
namespace {

using client_core::ErrorCode;
using compute_core::ApiError;
using compute_core::ComputeStatus;
using compute_core::PersistedComputeState;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Has the form of kGrant, but the platform accepts it only once a test maps it to a compute in
// recovery_grants.
constexpr const char* kRecoveryGrant = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8";

class RecoveryTest : public OnboardingWorld {
 protected:
  // An enrolled machine with its daemon running, and a recovery grant for it.
  void enrol_and_run() {
    // Comes first because it also sets store_ and the supervisor that enrolment hands the machine
    // to.
    make_supervisor();
    auto enrolled = run(rt_, enroll_machine(sim_->origin(), *supervisor_, kGrant, kAccessToken));
    ASSERT_TRUE(enrolled) << enrolled.error().text();
    // The daemon saves the refreshed epoch after the refresh answer: wait for the file, not the request.
    ASSERT_TRUE(eventually([&] {
      // Exactly one refresh, as a later test counts from here and expects the second one after
      // recovery.
      if (!running() || requests_to("/api/compute/sessions/{id}/refresh") != 1) return false;
      const auto saved = stored_state();
      return saved && saved->connection_epoch > 1;
    }));
    // The baseline for later comparisons, read only after the refreshed epoch is on disk so that
    // the daemon's first save cannot change it afterwards.
    enrolled_ = stored_state().value();
    std::lock_guard lock(platform_.mutex);
    platform_.recovery_grants[kRecoveryGrant] = enrolled_.compute_id;
  }

  std::expected<void, ApiError> recover(std::optional<std::string> origin, std::string grant,
                                        std::optional<std::string> owner) {
    // Blocks until recovery ends. Without an origin the stored one is used, and without an owner
    // an empty ownerToken is sent.
    return run(rt_, recover_machine(std::move(origin), *supervisor_, std::move(grant), std::move(owner)));
  }

  nlohmann::ordered_json last_recovery_body() const {
    const auto requests = sim_->requests_for("POST", "/api/compute/recoveries");
    // Gives a null value when no recovery was sent, as back() may not be called on an empty list.
    return requests.empty() ? nlohmann::ordered_json() : requests.back().json_body().value();
  }

  PersistedComputeState enrolled_;
};

TEST_F(RecoveryTest, ALostSeedIsReplacedByAFreshKeyKeepingTheOwnerAndOrigin) {
  enrol_and_run();
  run(rt_, supervisor_->shutdown());
  // Removed only after the shutdown, and only from the seed store: the state file still names the
  // machine, which is what makes this a lost key and not a new machine.
  seeds_->seed.reset();
  make_supervisor();
  run(rt_, supervisor_->start());
  // Kept in a local because get_if returns a pointer into it; a pointer into a temporary status
  // would dangle.
  const auto after = status();
  const auto* failed = after.get_if<ComputeStatus::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure.code, ErrorCode::machineKeyMissing);
  EXPECT_TRUE(failed->needs_recovery);

  common::LogCapture logs;
  ASSERT_TRUE(recover(std::nullopt, kRecoveryGrant, std::nullopt));

  const auto warned = std::ranges::any_of(logs.lines(), [](const common::CapturedLogLine& line) {
    return line.level == common::LogLevel::kWarn && line.target == "velkor_compute_core::daemon" &&
           line.text.starts_with("machine key is gone; recovering this machine with a fresh key detail=");
  });
  EXPECT_TRUE(warned);
  const auto body = last_recovery_body();
  EXPECT_NE(body["publicNkey"], enrolled_.public_nkey);
  EXPECT_EQ(body["ownerToken"], "");
  const auto state = stored_state().value();
  EXPECT_EQ(state.public_nkey, body["publicNkey"]);
  // No owner token was sent, so the owner recorded at enrolment has to survive the recovery.
  EXPECT_EQ(state.owner_user_id, "user-1");
  EXPECT_EQ(state.api_public_origin, sim_->origin());
  EXPECT_EQ(state.compute_id, enrolled_.compute_id);
  // One refresh from enrolment and one from the daemon started by the recovery; the failed start
  // in between sent none.
  ASSERT_TRUE(
      eventually([&] { return running() && requests_to("/api/compute/sessions/{id}/refresh") == 2; }));
}

TEST_F(RecoveryTest, TheStoredKeyIsReRegisteredAndAnAnswerForAnotherKeyLeavesTheDaemonStopped) {
  enrol_and_run();
  // File and seed are copied before the attempt, to show later that a rejected answer changed
  // neither.
  const auto old_file = read_text(state_path());
  const auto old_seed = seeds_->seed;
  // Replaces the simulator's recovery route. The handler creates a key pair for each answer, so
  // its publicNkey cannot be the one that was sent.
  sim_->on("POST", "/api/compute/recoveries", [](const testing::SimRequest&) {
    nlohmann::ordered_json answer;
    answer["protocolVersion"] = 1;
    answer["credentials"] = {
        {"computeId", "cmp-1"},          {"orgId", "org-1"},
        {"workspaceId", "ws-1"},         {"publicNkey", common::NKeyPair::create_user()->public_key()},
        {"sessionId", "ses-1"},          {"apiAccessToken", "t"},
        {"apiAccessExpiresAtUnixMs", 1}, {"natsUserJwt", ""},
        {"natsExpiresAtUnixMs", 1},      {"natsServers", nlohmann::ordered_json::array()},
        {"connectionEpoch", 3},          {"inventoryRevision", 0},
        {"controlProtocolVersion", 1}};
    answer["ownerUserId"] = "";
    return testing::SimResponse::json(200, answer);
  });

  auto recovered = recover(std::nullopt, kRecoveryGrant, std::nullopt);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().text(),
            "machine identity protocol error: credential bundle names a different public NKey");
  // The seed is still in the store, so the request carries the enrolled key and not a fresh one.
  EXPECT_EQ(last_recovery_body()["publicNkey"], enrolled_.public_nkey);
  // The old daemon stays stopped, and the status says so instead of `running`.
  EXPECT_FALSE(daemon_in_slot());
  const auto after = status();
  const auto* failed = after.get_if<ComputeStatus::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure.code, ErrorCode::unexpectedServerResponse);
  EXPECT_EQ(failed->failure.detail, recovered.error().text());
  EXPECT_TRUE(failed->needs_recovery);
  // The key in the answer is checked before anything is saved, so the machine can be recovered
  // again from the same state.
  EXPECT_EQ(read_text(state_path()), old_file);
  EXPECT_EQ(seeds_->seed, old_seed);
}

TEST_F(RecoveryTest, ARestoreWithoutStateUsesThePassedOriginANewKeyAndRecordsTheOwner) {
  make_supervisor();
  {
    std::lock_guard lock(platform_.mutex);
    // A machine the platform knows from before, with no owner on record and a key this desktop
    // does not hold.
    platform_.computes["cmp-old"] = testing::SimCompute{
        "cmp-old", "org-1", "ws-2", common::NKeyPair::create_user()->public_key(), "ses-old", "",
        4,         0,       "tok"};
    platform_.recovery_grants[kRecoveryGrant] = "cmp-old";
  }
  // There is no state file to take an origin from, so it must be passed in.
  ASSERT_TRUE(recover(sim_->origin(), kRecoveryGrant, kAccessToken));
  const auto body = last_recovery_body();
  EXPECT_NE(body["ownerToken"], "");
  const auto state = stored_state().value();
  EXPECT_EQ(state.compute_id, "cmp-old");
  EXPECT_EQ(state.api_public_origin, sim_->origin());
  // The record of cmp-old has no owner; user-1 comes from the access token, which SetUp maps to
  // that user.
  EXPECT_EQ(state.owner_user_id, "user-1");
  EXPECT_EQ(state.public_nkey, body["publicNkey"]);
  EXPECT_EQ(supervisor_->consent_owner(), "user-1");
  EXPECT_TRUE(eventually([&] { return running() && daemon_in_slot(); }));
}

// Refusals that need no platform answer come before the running daemon is stopped.
struct EarlyRefusal {
  const char* name;
  // Null when the row needs no change to the world.
  std::function<void(RecoveryTest&)> arrange;
  std::optional<std::string> origin;
  std::string grant;
  // Only the start of the error: the first row's text goes on with the simulator's origin, which
  // is not known here.
  std::string text;
  ErrorCode code;
};

TEST_F(RecoveryTest, RefusalsThatNeedNoAnswerLeaveTheDaemonRunning) {
  // The rows share one enrolled machine, and the corrupt state file comes last because nothing
  // repairs it for a row after it.
  const std::vector<EarlyRefusal> cases = {
      {"another origin", nullptr, "http://127.0.0.1:1", kRecoveryGrant,
       "api origin http://127.0.0.1:1 does not match the enrolled origin ", ErrorCode::enrolledElsewhere},
      {"grant token of base64 with +", nullptr, std::nullopt, "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl+",
       "machine identity protocol error: grant token must use unpadded canonical base64url",
       ErrorCode::unexpectedServerResponse},
      {"a corrupt state file",
       [](RecoveryTest& t) { std::ofstream(t.state_path(), std::ios::trunc) << "{\"version\": 2"; },
       std::nullopt, kRecoveryGrant, "compute state is corrupt: ", ErrorCode::stateUnreadable},
  };
  enrol_and_run();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange(*this);
    auto recovered = recover(c.origin, c.grant, std::nullopt);
    ASSERT_FALSE(recovered);
    EXPECT_THAT(recovered.error().text(), StartsWith(c.text));
    EXPECT_EQ(compute_core::command_error_from_api(recovered.error()).code, c.code);
    // The count covers all rows so far, so it stays at zero only if none of them reached the
    // platform.
    EXPECT_EQ(requests_to("/api/compute/recoveries"), 0u);
    EXPECT_TRUE(daemon_in_slot());
    EXPECT_TRUE(running());
  }
}

}  // namespace
}  // namespace velkor::desktop_core::test
