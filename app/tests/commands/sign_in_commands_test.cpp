// The sign-in commands against the simulated platform: their answers in the interface's forms, the
// codes of their failures, and what the slot holds between them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_core/sign_in/sign_in_outcome.h"
#include "common/log.h"
#include "onboarding_commands_support.h"
#include "testing/scoped_env.h"

namespace velkor::app::test {
namespace {

using client_core::ErrorCode;
using testing::SimAnswer;
using testing::SimResponse;

// Adds to the onboarding world a reader of the slot's current prompt, which the tests use to see
// whether a sign-in is still waiting.
class SignInCommandsTest : public OnboardingCommandsWorld {
 protected:
  // A rejected call comes back as the text "no answer", which equals neither null nor a prompt
  // object, so the caller's own comparison fails too instead of reading the value of an error.
  nlohmann::ordered_json prompt_now() {
    auto prompt = call("sign_in_prompt");
    EXPECT_TRUE(prompt);
    return prompt ? *prompt : nlohmann::ordered_json("no answer");
  }
};

TEST_F(SignInCommandsTest, ASignInAnswersItsPromptThenWhoSignedInAndWhere) {
  // An empty slot answers null rather than a rejection.
  EXPECT_EQ(prompt_now(), nullptr);
  // Surrounding white space and trailing slashes are not part of the origin.
  const auto begun = call("begin_sign_in", {{"apiOrigin", " " + sim_->origin() + "// "}});
  ASSERT_TRUE(begun) << begun.error().value;
  ASSERT_TRUE(begun->is_object());
  // The code comes from the answer itself, and the expected page is then built from it.
  const std::string code = (*begun)["user_code"];
  // The page with the code filled in is what the person sees and what the browser opens.
  const auto page = sim_->origin() + "/oauth/device?user_code=" + code;
  // The dumps are compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(begun->dump(), nlohmann::ordered_json({{"user_code", code}, {"verification_uri", page}}).dump());
  EXPECT_EQ(browser_->opened(), std::vector<std::string>{page});
  EXPECT_EQ(prompt_now(), *begun);

  // Each workspace is a row of its own that repeats its organization, so two workspaces of "org-1"
  // give two rows. The machine name is read from the host the test runs on, which keeps the
  // expectation true on any machine.
  nlohmann::ordered_json expected = {{"display_name", "Ada Lovelace"},
                                     {"email", "ada@example.com"},
                                     {"workspaces",
                                      {{{"org_id", "org-1"},
                                        {"org_name", "Analytical Engines"},
                                        {"workspace_id", "ws-1"},
                                        {"workspace_name", "Research"}},
                                       {{"org_id", "org-1"},
                                        {"org_name", "Analytical Engines"},
                                        {"workspace_id", "ws-2"},
                                        {"workspace_name", "Production"}}}},
                                     {"more_workspaces_exist", false},
                                     {"default_machine_name", client_core::host_name()}};
  // The completion polls with pauses on the manual clock, so it has to go through drive, which
  // moves that clock.
  const auto outcome = complete_sign_in();
  ASSERT_TRUE(outcome) << outcome.error().value;
  EXPECT_EQ(outcome->dump(), expected.dump());
  // Signed in: no prompt any more, and a second completion answers the same at once.
  EXPECT_EQ(prompt_now(), nullptr);
  // Made with call, which never moves the clock: an answer here shows that the second completion
  // does not wait for a polling pause.
  EXPECT_EQ(call("complete_sign_in"), outcome);
  EXPECT_TRUE(supervisor_->sign_in_slot().signed_in_credential());
}

// Each case puts the simulator's origin in one of the two places, the argument or the environment.
// A start that read the wrong one would fail.
TEST_F(SignInCommandsTest, AnOriginNotGivenOrBlankIsTheEnvironmentsOne) {
  struct Case {
    const char* name;
    nlohmann::json arguments;
    std::string environment;
  };
  // Nothing listens at the unused origin: only a start against the other one succeeds.
  const std::string unused = "http://127.0.0.1:9";
  // The first row has the simulator as the argument and the unused origin in the environment, so
  // its success shows that the argument wins. The other rows turn this round with an argument that
  // counts as not given.
  const std::vector<Case> cases = {
      {"given", {{"apiOrigin", sim_->origin()}}, unused},
      {"absent", nlohmann::json::object(), sim_->origin()},
      {"null", {{"apiOrigin", nullptr}}, sim_->origin()},
      {"empty", {{"apiOrigin", ""}}, sim_->origin()},
      {"white space only", {{"apiOrigin", " \t "}}, sim_->origin()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so one case's value does not outlast its turn.
    testing::ScopedEnv environment("VELKOR_API_ORIGIN", c.environment);
    const auto begun = call("begin_sign_in", c.arguments);
    EXPECT_TRUE(begun) << begun.error().value;
  }
}

// One sign-in is left waiting first. Every failing start is then checked against it: the browser
// has opened its page alone, and its prompt is unchanged.
TEST_F(SignInCommandsTest, AStartThatFailsAnswersItsCodeOpensNothingAndKeepsTheWaitingSignIn) {
  // An empty method means nothing is scripted and the origin alone makes the start fail. The
  // detail is matched by its beginning, since some rows give only the fixed part of a longer text.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    SimResponse answer;
    std::string origin;  // empty: the simulator's
    ErrorCode code;
    std::string detail_start;
  };
  // A device answer that is well formed but for one field. With "verification_uri" the page
  // replaces the good one, while "verification_uri_complete" is added beside it, so both fields
  // are shown to be checked.
  const auto device_answer = [&](const std::string& key, const std::string& page) {
    nlohmann::ordered_json answer = {{"device_code", "dc"},
                                     {"user_code", "ABCD-EFGH"},
                                     {"verification_uri", sim_->origin() + "/oauth/device"},
                                     {"expires_in", 600},
                                     {"interval", 5}};
    answer[key] = page;
    return SimResponse::json(200, answer);
  };
  const std::string not_https =
      "sign-in protocol error: device authorization response carried a verification URI that is not an https "
      "address";
  // The scripted rows spoil the answer of one request of a start: the sign-in configuration, the
  // OpenID configuration or the device code. The last two rows never reach the simulator.
  const std::vector<Case> cases = {
      {"a local file as the page", "POST", "/oauth/device/code",
       device_answer("verification_uri", "file:///etc/passwd"), "", ErrorCode::unexpectedServerResponse,
       not_https},
      {"plain http to another host", "POST", "/oauth/device/code",
       device_answer("verification_uri_complete", "http://login.example.com/device?user_code=ABCD-EFGH"), "",
       ErrorCode::unexpectedServerResponse, not_https},
      {"the platform names another origin", "GET", "/api/sign-in-config",
       SimResponse::json(200, {{"api_origin", "https://api.example.com"},
                               {"issuer", sim_->origin() + "/oauth"},
                               {"device_client_id", "velkor-desktop"}}),
       "", ErrorCode::wrongServerAddress,
       "this API identifies itself as https://api.example.com - enroll against"},
      {"no device sign-in offered", "GET", "/oauth/.well-known/openid-configuration",
       SimResponse::json(200, {{"device_authorization_endpoint", nullptr},
                               {"token_endpoint", sim_->origin() + "/oauth/token"}}),
       "", ErrorCode::signInUnsupported, "this deployment does not offer device sign-in"},
      {"the platform fails", "GET", "/api/sign-in-config", SimResponse::text(500, "later"), "",
       ErrorCode::unexpectedServerResponse, "sign-in protocol error: HTTP 500"},
      {"an origin with a path",
       "",
       "",
       {},
       "http://127.0.0.1:9/api",
       ErrorCode::badServerAddress,
       "http://127.0.0.1:9/api is not a usable API origin: "},
      {"nothing listening",
       "",
       "",
       {},
       "http://127.0.0.1:9",
       ErrorCode::offline,
       "sign-in transport error: "},
  };

  const auto waiting = call("begin_sign_in", {{"apiOrigin", sim_->origin()}});
  ASSERT_TRUE(waiting);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted answer stands for one request on that route; the check for pending answers at
    // the end of the loop shows that the start really got as far as asking for it.
    if (!c.method.empty()) sim_->script(c.method, c.path, {SimAnswer::respond(c.answer)});
    const auto begun = call("begin_sign_in", {{"apiOrigin", c.origin.empty() ? sim_->origin() : c.origin}});
    ASSERT_FALSE(begun);
    EXPECT_EQ(code_of(begun), client_core::error_code_name(c.code));
    EXPECT_TRUE(detail_of(begun).starts_with(c.detail_start)) << detail_of(begun);
    // Still the single page of the waiting sign-in, so no failed start has opened one of its own.
    EXPECT_EQ(browser_->opened(), std::vector<std::string>{(*waiting)["verification_uri"]});
    EXPECT_EQ(prompt_now(), *waiting);
    EXPECT_EQ(sim_->pending_answers(), 0u);
  }
  // The waiting sign-in still completes.
  EXPECT_TRUE(complete_sign_in());
}

TEST_F(SignInCommandsTest, ABrowserThatCannotBeOpenedIsLoggedAndTheStartStillAnswers) {
  // The refusal is set before the start, because the start itself opens the page.
  browser_->refuse_with("no handler for web pages");
  common::LogCapture logs;
  const auto begun = call("begin_sign_in", {{"apiOrigin", sim_->origin()}});
  ASSERT_TRUE(begun) << begun.error().value;
  EXPECT_EQ(prompt_now(), *begun);
  // Counted rather than searched for, so a warning logged twice fails as well as one not logged.
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.level == common::LogLevel::kWarn &&
        line.text == "could not open the sign-in page: no handler for web pages")
      ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

// Goes through the ways a slot ends up empty: never filled, cancelled under a waiting completion,
// and ended by the platform's refusal. A completion that follows is answered as lost.
TEST_F(SignInCommandsTest, CancelAndFailedCompletionsEmptyTheSlot) {
  const auto lost = rejected(ErrorCode::signInLost, std::string(kSignInLost));
  EXPECT_EQ(call("complete_sign_in"), lost);
  // Cancelling with nothing in progress is answered with null, not rejected.
  EXPECT_EQ(call("cancel_sign_in"), nlohmann::ordered_json(nullptr));

  // A completion waiting while the sign-in is cancelled.
  {
    // Without automatic approval the completion keeps polling, so it cannot succeed before the
    // cancel reaches it.
    std::lock_guard lock(platform_.mutex);
    platform_.auto_approve_sign_in = false;
  }
  ASSERT_TRUE(call("begin_sign_in", {{"apiOrigin", sim_->origin()}}));
  // Uses start and not call, since call would wait for an answer that comes only after the cancel
  // below.
  auto waiting = start("complete_sign_in");
  // A sleeper on the clock shows that the sign-in task is in a polling pause, so the cancel lands
  // in the middle of the wait.
  ASSERT_TRUE(eventually([&] { return manual_clock_->sleeper_count() != 0; }));
  EXPECT_EQ(call("cancel_sign_in"), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(drive("complete_sign_in", *waiting), lost);
  EXPECT_EQ(prompt_now(), nullptr);

  struct Ending {
    const char* oauth_error;
    ErrorCode code;
    std::string detail;
  };
  const std::vector<Ending> endings = {
      {"expired_token", ErrorCode::signInExpired, "the sign-in request expired before it was approved"},
      {"access_denied", ErrorCode::signInDenied, "the sign-in request was denied"},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.oauth_error);
    // Scripted before the sign-in begins, so the answer is ready at its first poll. Automatic
    // approval is still off here, and this error is what ends the sign-in.
    sim_->script("POST", "/oauth/token",
                 {SimAnswer::respond(SimResponse::json(400, {{"error", e.oauth_error}}))});
    ASSERT_TRUE(call("begin_sign_in", {{"apiOrigin", sim_->origin()}}));
    EXPECT_EQ(complete_sign_in(), rejected(e.code, e.detail));
    EXPECT_EQ(prompt_now(), nullptr);
    EXPECT_EQ(call("complete_sign_in"), lost);
  }
}

// The platform gets 150 workspaces, "ws-0" to "ws-149". The answer lists 100 of them and sets the
// flag for the 50 left out; the two workspaces of the first test leave it false.
TEST_F(SignInCommandsTest, AWorkspacePageWithMoreBeyondItSaysSo) {
  {
    std::lock_guard lock(platform_.mutex);
    auto& workspaces = platform_.organizations.front().workspaces;
    workspaces.clear();
    for (int i = 0; i < 150; ++i)
      workspaces.push_back({"ws-" + std::to_string(i), "Workspace " + std::to_string(i)});
  }
  ASSERT_TRUE(call("begin_sign_in", {{"apiOrigin", sim_->origin()}}));
  const auto outcome = complete_sign_in();
  ASSERT_TRUE(outcome) << outcome.error().value;
  EXPECT_EQ((*outcome)["workspaces"].size(), 100u);
  EXPECT_EQ((*outcome)["more_workspaces_exist"], true);
}

}  // namespace
}  // namespace velkor::app::test
