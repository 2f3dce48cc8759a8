// The enrolment and recovery commands against the simulated platform, nats-server and the daemon
// they start: what each answers, what reaches the platform, and what stays of the sign-in and the
// running daemon after a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compute_core/identity/seed_store.h"
#include "onboarding_commands_support.h"
#include "testing/dbus_session.h"
#include "testing/scoped_env.h"
#include "testing/secret_service.h"

namespace velkor::app::test {
namespace {

using client_core::ErrorCode;
using compute_core::ComputeStatus;
using ::testing::HasSubstr;
using testing::SimAnswer;
using testing::SimResponse;

constexpr const char* kEnrolmentsRoute = "/api/compute/enrollments";
constexpr const char* kRecoveriesRoute = "/api/compute/recoveries";

// Adds a machine that is already enrolled and running to the onboarding world. Tests that start
// from it can tell a daemon that was left alone from one that was stopped, by looking at the
// executor slot and the reported status.
class EnrollmentCommandsTest : public OnboardingCommandsWorld {
 protected:
  // The machine of store_enrolled_machine with its daemon running, and a recovery grant for it.
  void run_enrolled_machine() {
    store_enrolled_machine();
    {
      // The platform's fields are guarded by its mutex, and the block releases it before the
      // daemon starts and begins to talk to the platform.
      std::lock_guard lock(platform_.mutex);
      platform_.recovery_grants[kMachineRecoveryGrant] = "cmp-1";
    }
    desktop_core::test::run(rt_, supervisor_->start());
    // Both conditions are needed: the status can be published at another moment than the executors
    // are put into the slot. Waiting for one alone would let a later check of the other fail by
    // timing.
    ASSERT_TRUE(eventually([&] { return running() && daemon_in_slot(); }));
  }

  bool signed_in() const { return supervisor_->sign_in_slot().signed_in_credential().has_value(); }
};

// Follows one enrolment from the sign-in to the running daemon, then checks that the sign-in was
// used up by it.
TEST_F(EnrollmentCommandsTest, EnrollingInAChosenWorkspaceRunsTheMachineAndEndsTheSignIn) {
  // The seed goes to a real secret service.
  auto bus = testing::DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  auto secrets = testing::SecretService::start(**bus);
  ASSERT_TRUE(secrets) << secrets.error();
  // The supervisor is replaced before the sign-in, because the sign-in is kept in the supervisor's
  // own slot and would be lost with the old one.
  use_supervisor(make_supervisor(std::make_shared<compute_core::KeyringSeedStore>()));
  sign_in();
  // Read now, because a successful enrolment empties the slot and the token is needed below for
  // comparison.
  const auto token = supervisor_->sign_in_slot().signed_in_credential()->access_token;

  // The name is sent cut of white space, Unicode's included.
  EXPECT_EQ(call("enroll_in_workspace",
                 {{"orgId", "org-1"}, {"workspaceId", "ws-1"}, {"machineName", " \t Box 1\u3000"}}),
            nlohmann::ordered_json(nullptr));
  const auto issued = sim_->requests_for("POST", kGrantRoute);
  ASSERT_EQ(issued.size(), 1u);
  // The ends are cut, the ideographic space U+3000 included, while the space inside "Box 1" stays.
  // The body holds no other key.
  EXPECT_EQ(issued[0].json_body(), nlohmann::ordered_json({{"name", "Box 1"}}));
  EXPECT_EQ(issued[0].header("authorization"), "Bearer " + token);

  ASSERT_TRUE(eventually([&] { return running() && daemon_in_slot(); }));
  // The person who signed in becomes the one who is asked for consent on this machine.
  EXPECT_EQ(supervisor_->consent_owner(), "user-1");
  EXPECT_EQ(call("sign_in_prompt"), nlohmann::ordered_json(nullptr));
  // The grant would do for a signed-in caller. It is refused because the enrolment above ended the
  // sign-in, and each enrolment needs its own.
  EXPECT_EQ(call("enroll_with_grant", {{"grant", kGrant}}),
            rejected(ErrorCode::signInLost, std::string(kSignInLost)));
}

TEST_F(EnrollmentCommandsTest, WithoutACompletedSignInTheSignedInCommandsAnswerSignInLost) {
  // The first entry has an empty name as well, which would give nameRequired if the name were
  // looked at first. Getting signInLost proves the order.
  const std::vector<std::pair<const char*, nlohmann::json>> commands_needing_a_sign_in = {
      // The sign-in is checked before the name.
      {"enroll_in_workspace", {{"orgId", "org-1"}, {"workspaceId", "ws-1"}, {"machineName", "  "}}},
      {"enroll_with_grant", {{"grant", kGrant}}},
      {"restore_with_grant", {{"grant", kGrant}}},
  };
  {
    std::lock_guard lock(platform_.mutex);
    // Keeps the sign-in begun below waiting for approval, so the second pass meets a sign-in that
    // has started but has no credential.
    platform_.auto_approve_sign_in = false;
  }
  // The pass without a sign-in has to come first, since nothing in this test takes the sign-in
  // away again.
  for (const bool waiting_for_approval : {false, true}) {
    if (waiting_for_approval) {
      ASSERT_TRUE(call("begin_sign_in", {{"apiOrigin", sim_->origin()}}));
    }
    for (const auto& [name, arguments] : commands_needing_a_sign_in) {
      SCOPED_TRACE(std::string(name) +
                   (waiting_for_approval ? " while the sign-in waits" : " with no sign-in"));
      EXPECT_EQ(call(name, arguments), rejected(ErrorCode::signInLost, std::string(kSignInLost)));
    }
  }
  // Counted after both passes: all six calls must have been refused on this side, before a request
  // went out.
  EXPECT_EQ(sim_->requests_for("POST", kGrantRoute).size(), 0u);
  EXPECT_EQ(requests_to(kEnrolmentsRoute), 0u);
  EXPECT_EQ(requests_to(kRecoveriesRoute), 0u);
  // The waiting sign-in is still there.
  EXPECT_NE(call("sign_in_prompt"), nlohmann::ordered_json(nullptr));
}

// Runs one sign-in through seven failures and then a success. Were it dropped by one of them, the
// next case would answer signInLost and not its own code.
TEST_F(EnrollmentCommandsTest, GrantIssuanceFailuresKeepTheSignInForAnotherTry) {
  struct Case {
    const char* name;
    std::string machine_name;
    // Also decides how many requests a case may cause: none without a value, exactly one with it.
    std::optional<SimAnswer> answer;  // none: no request goes out
    ErrorCode code;
    std::string detail_part;
  };
  // Has the shape of the platform's own error, whose message must reach the person unchanged.
  const nlohmann::ordered_json plan_limit = {
      {"error", {{"code", "plan_limit"}, {"message", "Your plan is full."}, {"raised_by", "team"}}}};
  const std::vector<Case> cases = {
      {"a name of white space only", " \t ", std::nullopt, ErrorCode::nameRequired,
       "the machine name must not be empty"},
      {"an empty answer", "Box", SimAnswer::respond(SimResponse::json(200, nlohmann::ordered_json::object())),
       ErrorCode::unexpectedServerResponse, "token"},
      {"the sign-in expired", "Box", SimAnswer::respond(SimResponse::text(401, "expired")),
       ErrorCode::signInSessionExpired, ""},
      {"not allowed", "Box", SimAnswer::respond(SimResponse::text(403, "no")), ErrorCode::notAllowed, ""},
      // Not the built-in origin: the sentence comes without a plans link.
      {"the plan is full", "Box", SimAnswer::respond(SimResponse::json(409, plan_limit)),
       ErrorCode::planLimit, "Your plan is full."},
      {"another server failure", "Box", SimAnswer::respond(SimResponse::text(500, "oops")),
       ErrorCode::unexpectedServerResponse, "HTTP 500"},
      {"no answer", "Box", SimAnswer::drop_connection(), ErrorCode::offline, ""},
  };
  // Done once, outside the loop, because surviving from case to case is what the test is about.
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator keeps its requests for the whole test, so a case is judged by the difference.
    // If two were there before, a scripted answer must make it three, and the empty name must
    // leave it at two.
    const auto issued_before = sim_->requests_for("POST", kGrantRoute).size();
    if (c.answer) sim_->script("POST", kGrantRoute, {*c.answer});
    const auto answer = call("enroll_in_workspace",
                             {{"orgId", "org-1"}, {"workspaceId", "ws-1"}, {"machineName", c.machine_name}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(code_of(answer), client_core::error_code_name(c.code));
    // An empty detail_part is found in every text, so those cases check the code alone.
    EXPECT_THAT(detail_of(answer), HasSubstr(c.detail_part));
    EXPECT_THAT(detail_of(answer), ::testing::Not(HasSubstr("See plans")));
    EXPECT_EQ(sim_->requests_for("POST", kGrantRoute).size(), issued_before + (c.answer ? 1 : 0));
    EXPECT_TRUE(signed_in());
  }
  // A failure to get the grant must stop the command there: no enrolment is tried and no daemon
  // starts.
  EXPECT_EQ(requests_to(kEnrolmentsRoute), 0u);
  EXPECT_FALSE(daemon_in_slot());

  // Any success status with further keys beside the token is a grant.
  sim_->script("POST", kGrantRoute,
               {SimAnswer::respond(SimResponse::json(201, {{"token", kGrant}, {"expiresAtUnixMs", 1}}))});
  // The same sign-in that went through all the failures now completes, with status 201 and an
  // extra key in the answer.
  EXPECT_EQ(
      call("enroll_in_workspace", {{"orgId", "org-1"}, {"workspaceId", "ws-1"}, {"machineName", "Box"}}),
      nlohmann::ordered_json(nullptr));
  EXPECT_TRUE(eventually([&] { return running() && daemon_in_slot(); }));
}

// Ids come from the caller and go into a path. Sent as they are, ".." could climb out of the
// route, "/" would split a segment, and "?" or "#" would end the path early.
TEST_F(EnrollmentCommandsTest, IdsReachThePlatformAsOneEncodedSegmentEach) {
  struct Case {
    std::string org_id;
    std::string workspace_id;
    std::string target;
  };
  // In the first target ".." becomes %2E%2E and "a/b" becomes a%2Fb, so the path keeps its number
  // of segments. In the second, "?" turns into %3F and "#" into %23.
  const std::vector<Case> cases = {
      {"..", "a/b", "/api/organizations/%2E%2E/workspaces/a%2Fb/compute-enrollment-grants"},
      // Last: its enrolment starts the daemon.
      {"a/b", "c?d#e", "/api/organizations/a%2Fb/workspaces/c%3Fd%23e/compute-enrollment-grants"},
  };
  {
    std::lock_guard lock(platform_.mutex);
    // The platform knows this organization by its decoded id, so the enrolment can succeed only if
    // the encoding is undone to exactly the same text.
    platform_.organizations.push_back({"a/b", "Slashed", {{"c?d#e", "Odd"}}, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    sign_in();
    // Only the last pair names a workspace the platform has; the first is refused as unknown.
    const auto answer = call("enroll_in_workspace",
                             {{"orgId", c.org_id}, {"workspaceId", c.workspace_id}, {"machineName", "Box"}});
    const auto requests = sim_->requests_for("POST", kGrantRoute);
    ASSERT_FALSE(requests.empty());
    // Compares the target as it was sent. A decoded path would look the same with and without a
    // correct encoding.
    EXPECT_EQ(requests.back().target, c.target);
    if (c.org_id == "a/b") {
      EXPECT_TRUE(answer) << detail_of(answer);
    } else {
      EXPECT_EQ(code_of(answer), "unexpectedServerResponse");
    }
  }
}

TEST_F(EnrollmentCommandsTest, AnEnrolledMachineStillAsksForTheGrantThenKeepsItsDaemon) {
  // Signed in first: the sign-in's pauses are on the clock, and a running daemon's would be too.
  sign_in();
  run_enrolled_machine();
  // The refusal comes after the grant was issued and before an enrolment is sent, as the two
  // request counts below show. The daemon and the sign-in have to survive it.
  EXPECT_EQ(
      call("enroll_in_workspace", {{"orgId", "org-1"}, {"workspaceId", "ws-1"}, {"machineName", "Box"}}),
      rejected(
          ErrorCode::alreadyEnrolled,
          "an enrolled identity already exists: recovery, not re-enrollment, repairs a broken identity"));
  EXPECT_EQ(sim_->requests_for("POST", kGrantRoute).size(), 1u);
  EXPECT_EQ(requests_to(kEnrolmentsRoute), 0u);
  EXPECT_TRUE(daemon_in_slot());
  EXPECT_TRUE(running());
  EXPECT_TRUE(signed_in());
}

// Tells two refusals apart. A grant with a bad form is turned down locally and costs nothing,
// while a well-formed one stops the daemon before the platform is asked.
TEST_F(EnrollmentCommandsTest, RecoverChecksTheGrantBeforeTheDaemonStops) {
  run_enrolled_machine();
  // A sign-in in progress is neither needed nor touched.
  ASSERT_TRUE(call("begin_sign_in", {{"apiOrigin", sim_->origin()}}));
  // Kept to compare at the end, after failed and successful recoveries.
  const auto prompt = call("sign_in_prompt");

  // One character too many at the end, a space in front, and the first character missing. The text
  // is neither trimmed nor repaired before it is judged.
  const std::vector<std::string> malformed = {std::string(kMachineRecoveryGrant) + "=",
                                              " " + std::string(kMachineRecoveryGrant),
                                              std::string(kMachineRecoveryGrant).substr(1)};
  for (const auto& grant : malformed) {
    SCOPED_TRACE(grant);
    const auto answer = call("recover", {{"grant", grant}});
    EXPECT_EQ(code_of(answer), "unexpectedServerResponse");
    EXPECT_THAT(detail_of(answer), HasSubstr("grant token"));
    EXPECT_EQ(requests_to(kRecoveriesRoute), 0u);
    EXPECT_TRUE(daemon_in_slot());
    EXPECT_TRUE(running());
  }

  // A well-formed grant the platform refuses: the daemon was stopped for it and the failure shows.
  const auto refused = call("recover", {{"grant", kOtherGrant}});
  EXPECT_EQ(code_of(refused), "grantRejected");
  // The slot is empty now, so a refused recovery leaves the machine without a daemon until another
  // one succeeds.
  EXPECT_FALSE(daemon_in_slot());
  const auto after = status();
  const auto* failed = after.get_if<ComputeStatus::Failed>();
  ASSERT_TRUE(failed);
  // The status is turned into a rejection in the same way as the answer, so the caller and the
  // status show the same code and detail.
  EXPECT_EQ(std::unexpected(CommandRejection::of(failed->failure)), refused);

  // Works from the failed state, with no restart or new enrolment in between.
  EXPECT_EQ(call("recover", {{"grant", kMachineRecoveryGrant}}), nlohmann::ordered_json(nullptr));
  EXPECT_TRUE(eventually([&] { return running() && daemon_in_slot(); }));
  EXPECT_EQ(call("sign_in_prompt"), prompt);
}

// A machine without stored state has no origin of its own to go by. The environment's origin is
// used for the request and then stored.
TEST_F(EnrollmentCommandsTest, RecoverWithoutAStateRecoversAtTheEnvironmentsOrigin) {
  {
    std::lock_guard lock(platform_.mutex);
    // Puts the compute on the platform directly, with no local enrolment, so the recovery finds it
    // there while this machine has no state.
    platform_.computes["cmp-1"] =
        testing::SimCompute{"cmp-1", "org-1", "ws-1", "", "ses-1", "", 1, 0, "token-1"};
    platform_.recovery_grants[kMachineRecoveryGrant] = "cmp-1";
  }
  // The built-in origin would not answer.
  testing::ScopedEnv environment("VELKOR_API_ORIGIN", sim_->origin());
  const auto answer = call("recover", {{"grant", kMachineRecoveryGrant}});
  ASSERT_TRUE(answer) << detail_of(answer);
  EXPECT_EQ(requests_to(kRecoveriesRoute), 1u);
  const auto state = stored_state();
  ASSERT_TRUE(state);
  // The origin that answered is written to the state, so later starts do not depend on the
  // variable.
  EXPECT_EQ(state->api_public_origin, sim_->origin());
  // No sign-in took part, so there is no user to record as the owner.
  EXPECT_EQ(state->owner_user_id, std::nullopt);
  EXPECT_TRUE(eventually([&] { return running() && daemon_in_slot(); }));
}

// Restores twice under one sign-in, first with a grant the platform refuses and then with a good
// one. The sign-in has to outlive the refusal, or the second try would be impossible.
TEST_F(EnrollmentCommandsTest, ARestoreThatFailsKeepsTheSignInAndOneThatSucceedsEndsIt) {
  sign_in();
  run_enrolled_machine();
  // Taken before the first restore, since the successful one clears the credential that holds it.
  const auto token = supervisor_->sign_in_slot().signed_in_credential()->access_token;

  EXPECT_EQ(code_of(call("restore_with_grant", {{"grant", kOtherGrant}})), "grantRejected");
  EXPECT_TRUE(signed_in());

  EXPECT_EQ(call("restore_with_grant", {{"grant", kMachineRecoveryGrant}}), nlohmann::ordered_json(nullptr));
  const auto recoveries = sim_->requests_for("POST", kRecoveriesRoute);
  // Both grants were well formed, so the refused attempt counts as a request too.
  ASSERT_EQ(recoveries.size(), 2u);
  // The body carries the token of the signed-in person, which is how the platform learns who is
  // restoring the machine.
  EXPECT_EQ(recoveries.back().json_body().value()["ownerToken"], token);
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(call("sign_in_prompt"), nlohmann::ordered_json(nullptr));
  EXPECT_TRUE(eventually([&] { return running() && daemon_in_slot(); }));
  // The restored machine asks the person who signed in for consent, as it does after an enrolment.
  EXPECT_EQ(supervisor_->consent_owner(), "user-1");
}

}  // namespace
}  // namespace velkor::app::test
