// The directory read after sign-in: which requests go out, how the pages become the list of
// workspaces and the "more" flag, and how the first failing request decides the load.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_core/sign_in/sign_in_directory.h"
#include "sign_in/sign_in_fixture.h"

namespace velkor::client_core::test {
namespace {

using testing::SimAnswer;
using testing::SimResponse;
using PR = PlatformRequestError;

// SetUp registers this token for the simulated user, and the first test looks for it in the
// Authorization header of each recorded request.
const std::string kDirectoryToken = "tok-directory-0123";

// Builds a 200 answer in the shape of a listing page. `total` is passed as JSON rather than as an
// integer, so a case can also send a negative number or one written with a fraction.
SimAnswer page(const nlohmann::ordered_json& items, const nlohmann::ordered_json& total) {
  return SimAnswer::respond(SimResponse::json(200, {{"items", items}, {"total", total}}));
}

// Each test fills `state_` or scripts single answers, runs one or more loads through a real
// HttpClient, then compares both the result and the requests the simulator recorded.
class SignInDirectoryTest : public SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    // The base class replaces only the simulator, not `state_`, so this entry also holds after the
    // restarts some tests do between cases.
    state_.access_tokens[kDirectoryToken] = state_.user.id;
  }

  // Runs the whole load to its end on the fixture's run time and returns its value or error. Each
  // call has its own HttpClient; a load that takes longer than `kBoundedWait` makes `await` throw.
  std::expected<SignInDirectory, PR> load() {
    return await(load_sign_in_directory(ApiClient{sim_->origin(), http()}, kDirectoryToken));
  }

  // Gives the recorded targets with their query strings, so callers can check the page limit and
  // the escaping as well as the number of requests.
  std::vector<std::string> workspace_targets() const {
    std::vector<std::string> targets;
    for (const auto& r : sim_->requests_for("GET", "/api/organizations/{org}/workspaces"))
      targets.push_back(r.target);
    // Workspaces requests run side by side and may arrive in any order; without the sort a
    // comparison with a fixed list would depend on timing.
    std::sort(targets.begin(), targets.end());
    return targets;
  }
};

TEST_F(SignInDirectoryTest, ListsWorkspacesOrganizationByOrganizationInPageOrder) {
  // The second id holds a slash and a space to exercise the escaping. The third organization has
  // no workspaces: it adds no row to the list, yet its request is still expected below.
  state_.organizations = {
      {"org-a", "Alpha", {{"ws-a1", "One"}, {"ws-a2", "Two"}}, false},
      {"team/a b", "Odd Id", {{"ws-b1", "Three"}, {"ws-b2", "Four"}}, false},
      {"org-c", "Empty", {}, false},
  };
  // The first organization's answer comes last; the list keeps the page order all the same.
  sim_->script("GET", "/api/organizations/org-a/workspaces",
               {SimAnswer::delay(std::chrono::milliseconds(500))});

  const auto directory = load();
  ASSERT_TRUE(directory) << directory.error().text();
  const SignInDirectory expected{"Ada Lovelace",
                                 "ada@example.com",
                                 {{"org-a", "Alpha", "ws-a1", "One"},
                                  {"org-a", "Alpha", "ws-a2", "Two"},
                                  {"team/a b", "Odd Id", "ws-b1", "Three"},
                                  {"team/a b", "Odd Id", "ws-b2", "Four"}},
                                 false};
  EXPECT_EQ(*directory, expected);
  // An organization id is one path segment, whatever it holds.
  EXPECT_EQ(workspace_targets(),
            (std::vector<std::string>{"/api/organizations/org-a/workspaces?limit=100",
                                      "/api/organizations/org-c/workspaces?limit=100",
                                      "/api/organizations/team%2Fa%20b/workspaces?limit=100"}));
  // This covers the user and organizations requests too, not just the workspaces ones.
  for (const auto& request : sim_->requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + kDirectoryToken) << request.target;
    EXPECT_EQ(request.body, "");
  }
  EXPECT_EQ(sim_->requests_for("GET", "/api/organizations?limit=100").size(), 1u);
}

TEST_F(SignInDirectoryTest, MoreWorkspacesExistOnlyWhenAPageTotalExceedsItsItems) {
  // These bodies are built by hand because the totals in the cases must disagree with the number
  // of items, apart from what `state_` holds.
  const nlohmann::ordered_json one_org = nlohmann::ordered_json::array({{{"id", "org-1"}, {"name", "Org"}}});
  const nlohmann::ordered_json three_ws = nlohmann::ordered_json::array(
      {{{"id", "w1"}, {"name", "A"}}, {{"id", "w2"}, {"name", "B"}}, {{"id", "w3"}, {"name", "C"}}});
  struct Case {
    std::string name;
    SimAnswer organizations;
    // Without a value, no workspaces request may go out at all: with no organization listed there
    // is nothing to ask for.
    std::optional<SimAnswer> workspaces;
    std::size_t workspace_count;
    bool more;
  };
  // The flag compares each page's total with its own item count. Three workspaces with a total of
  // 4 set it, and so does one organization with a total of 2, even if the workspace page is
  // complete. A total of 1 for three items does not. The negative totals guard the signedness of
  // the comparison: -7 turned into an unsigned number would be huge and would wrongly set the
  // flag.
  const std::vector<Case> cases = {
      {"no organizations", page(nlohmann::ordered_json::array(), 0), std::nullopt, 0, false},
      {"no organizations listed of five", page(nlohmann::ordered_json::array(), 5), std::nullopt, 0, true},
      {"complete pages", page(one_org, 1), page(three_ws, 3), 3, false},
      {"workspace page short of its total", page(one_org, 1), page(three_ws, 4), 3, true},
      {"organization page short of its total", page(one_org, 2), page(three_ws, 3), 3, true},
      {"totals below the count", page(one_org, 0), page(three_ws, 1), 3, false},
      {"negative totals", page(one_org, -1), page(three_ws, -7), 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one simulator, so without this the request count below would include those
    // of earlier cases.
    sim_->clear_requests();
    sim_->script("GET", "/api/organizations", {c.organizations});
    if (c.workspaces) sim_->script("GET", "/api/organizations/{org}/workspaces", {*c.workspaces});
    const auto directory = load();
    ASSERT_TRUE(directory) << directory.error().text();
    EXPECT_EQ(directory->workspaces.size(), c.workspace_count);
    EXPECT_EQ(directory->more_workspaces_exist, c.more);
    EXPECT_EQ(workspace_targets().size(), c.workspaces ? 1u : 0u);
    // A scripted answer left unused would be served to the next case's load, and would also mean
    // that this case did not test its page.
    EXPECT_EQ(sim_->pending_answers(), 0u);
  }
}

TEST_F(SignInDirectoryTest, ReadsOnePageOfEachListing) {
  // 150 organizations: the first 100 are listed, each with its own workspaces request.
  state_.organizations.clear();
  for (int i = 0; i < 150; ++i) {
    state_.organizations.push_back({"org-" + std::to_string(i), "Org " + std::to_string(i), {}, false});
  }
  // Index 99 is the last organization on a page of 100 and index 100 the first one past it, so an
  // error of one in either direction changes the list.
  state_.organizations[99].workspaces = {{"ws-last", "Last listed"}};
  state_.organizations[100].workspaces = {{"ws-unlisted", "Beyond the page"}};
  const auto directory = load();
  ASSERT_TRUE(directory) << directory.error().text();
  EXPECT_EQ(directory->workspaces,
            (std::vector<WorkspaceChoice>{{"org-99", "Org 99", "ws-last", "Last listed"}}));
  // The workspace pages are complete here; the flag comes from the organizations page, which lists
  // 100 of 150.
  EXPECT_TRUE(directory->more_workspaces_exist);
  EXPECT_EQ(workspace_targets().size(), 100u);
}

TEST_F(SignInDirectoryTest, AsksForAtMostEightWorkspacePagesAtOnce) {
  // With 20 requests and a limit of eight, the later ones have to wait for earlier answers, at
  // least two rounds of them.
  constexpr std::size_t kOrganizations = 20;
  state_.organizations.clear();
  for (std::size_t i = 0; i < kOrganizations; ++i) {
    const std::string n = std::to_string(i);
    state_.organizations.push_back({"org-" + n, "Org " + n, {{"ws-" + n, "Space " + n}}, false});
  }
  // Each workspaces answer leaves a second after its request came in, so a ninth request in flight
  // would arrive less than a second after the eighth before it.
  constexpr auto kAnswerDelay = std::chrono::seconds(1);
  // One delayed answer per request. A delay changes only when the answer leaves: the workspaces
  // still come from `state_`, as the count of 20 below confirms.
  sim_->script("GET", "/api/organizations/{org}/workspaces",
               std::vector<SimAnswer>(kOrganizations, SimAnswer::delay(kAnswerDelay)));

  const auto directory = load();
  ASSERT_TRUE(directory) << directory.error().text();
  EXPECT_EQ(directory->workspaces.size(), kOrganizations);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (const auto& request : sim_->requests_for("GET", "/api/organizations/{org}/workspaces"))
    arrivals.push_back(request.received_at);
  // This has to stop the test on a mismatch, since the code below indexes `arrivals` by position.
  ASSERT_EQ(arrivals.size(), kOrganizations);
  std::sort(arrivals.begin(), arrivals.end());
  // Compares each arrival with the one eight places earlier. Request 8 needs a free place, which
  // opens at the earliest when request 0 is answered, one second after it came in, so arrivals[8]
  // - arrivals[0] must be at least one second. A limit of nine would bring that gap close to zero.
  for (std::size_t i = kMaxWorkspaceRequestsInFlight; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - kMaxWorkspaceRequestsInFlight], kAnswerDelay) << "request " << i;
  }
  // And the eight do run together: all of them went out before the first answer.
  EXPECT_LT(arrivals[kMaxWorkspaceRequestsInFlight - 1] - arrivals[0], kAnswerDelay);
}

TEST_F(SignInDirectoryTest, DecodesAnswersStrictlyButIgnoresUnknownKeys) {
  struct Case {
    std::string name;
    std::string method_pattern;
    SimAnswer answer;
    std::optional<std::string> email;  // when the load succeeds
    std::string error;                 // else the beginning of its text
  };
  const auto user = [](nlohmann::ordered_json body) {
    return SimAnswer::respond(SimResponse::json(200, body));
  };
  // The number 3.0 is whole but is refused for how it is written, and 9223372036854775808 is one
  // more than a signed 64-bit integer holds. The repeated key is given as raw text because a JSON
  // object value keeps just one entry per key. A missing email counts the same as a null one,
  // while a missing display name fails the load.
  const std::vector<Case> cases = {
      {"email null", "/api/users/me", user({{"display_name", "Ada"}, {"email", nullptr}, {"extra", 1}}),
       std::nullopt, ""},
      {"email missing", "/api/users/me", user({{"display_name", "Ada"}}), std::nullopt, ""},
      {"display name missing", "/api/users/me", user({{"email", "a@b.c"}}), std::nullopt,
       "platform protocol error: invalid response body: missing field `display_name`"},
      {"user that is not an object", "/api/users/me", user(nlohmann::ordered_json::array()), std::nullopt,
       "platform protocol error: invalid response body: invalid type: sequence, expected struct "
       "SignedInUser"},
      {"total written with a fraction", "/api/organizations", page(nlohmann::ordered_json::array(), 3.0),
       std::nullopt, "platform protocol error: invalid response body: invalid type: floating point"},
      {"total beyond the signed range", "/api/organizations",
       SimAnswer::respond(
           SimResponse::text(200, R"({"items":[],"total":9223372036854775808})", "application/json")),
       std::nullopt, "platform protocol error: invalid response body: invalid value"},
      {"item without a name", "/api/organizations", page(nlohmann::ordered_json::array({{{"id", "o"}}}), 1),
       std::nullopt, "platform protocol error: invalid response body: missing field `name`"},
      {"same key twice", "/api/users/me",
       SimAnswer::respond(
           SimResponse::text(200, R"({"display_name":"Ada","display_name":"Eve"})", "application/json")),
       std::nullopt, "platform protocol error: invalid response body: duplicate field `display_name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_simulator();
    sim_->script("GET", c.method_pattern, {c.answer});
    const auto directory = load();
    if (c.error.empty()) {
      ASSERT_TRUE(directory) << directory.error().text();
      EXPECT_EQ(directory->email, c.email);
      EXPECT_EQ(directory->display_name, "Ada");
    } else {
      ASSERT_FALSE(directory);
      EXPECT_TRUE(directory.error().is<PR::Protocol>()) << directory.error().text();
      // Only the beginning is compared, so details that follow it in the message are free to
      // change.
      EXPECT_TRUE(directory.error().text().starts_with(c.error)) << directory.error().text();
    }
  }
}

TEST_F(SignInDirectoryTest, TheFirstFailingRequestDecidesAndAbandonsTheRest) {
  state_.organizations = {{"org-a", "Alpha", {{"ws-a1", "One"}}, false},
                          {"org-b", "Beta", {{"ws-b1", "Two"}}, false}};
  struct Case {
    std::string name;
    std::string pattern;
    SimAnswer answer;
    // Holds the complete result, so one comparison checks the kind of error together with the text
    // it carries.
    std::expected<SignInDirectory, PR> expected;
  };
  // The status picks the error and how much of the body survives: 401 drops it, 403 keeps it as
  // the message, and 404 becomes a protocol error with the status line in front. The 409 is
  // recognized by the code in its JSON body and keeps only the message, with no link.
  const std::vector<Case> cases = {
      {"user refuses the token", "/api/users/me", SimAnswer::respond(SimResponse::text(401, "no")),
       std::unexpected(PR{PR::SessionExpired{}})},
      {"one organization's workspaces are forbidden", "/api/organizations/org-b/workspaces",
       SimAnswer::respond(SimResponse::text(403, "members only")),
       std::unexpected(PR{PR::NotAllowed{"members only"}})},
      {"one organization's workspaces are not found", "/api/organizations/org-a/workspaces",
       SimAnswer::respond(SimResponse::text(404, "gone")),
       std::unexpected(PR{PR::Protocol{"HTTP 404 Not Found: gone"}})},
      {"organizations with a plan-limit code have no plans link", "/api/organizations",
       SimAnswer::respond(SimResponse::json(
           409, {{"error", {{"code", "plan_limit"}, {"message", "Full."}, {"raised_by", "team"}}}})),
       std::unexpected(PR{PR::PlanLimit{std::nullopt, "Full."}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_simulator();
    // Just one route fails per case and the others answer from `state_`, so the expected error
    // does not depend on which request finishes first.
    sim_->script("GET", c.pattern, {c.answer});
    EXPECT_EQ(load(), c.expected);
    EXPECT_EQ(sim_->pending_answers(), 0u);
  }

  // A request still in flight does not hold the failed load back.
  restart_simulator();
  // org-a comes first on the page but answers after 20 seconds, while org-b fails at once. A load
  // that collected answers in page order would take the full 20 seconds and miss the limit of 10.
  // The delay stays under `kBoundedWait`, so such a load fails the time check instead of making
  // `await` throw.
  sim_->script("GET", "/api/organizations/org-a/workspaces", {SimAnswer::delay(std::chrono::seconds(20))});
  sim_->script("GET", "/api/organizations/org-b/workspaces",
               {SimAnswer::respond(SimResponse::text(403, "no"))});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(load(), std::unexpected(PR{PR::NotAllowed{"no"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  restart_simulator();
  // No HTTP answer arrives here, so the error must be of the transport kind. Its wording is
  // printed on failure but not compared.
  sim_->script("GET", "/api/users/me", {SimAnswer::drop_connection()});
  const auto dropped = load();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is<PR::Transport>()) << dropped.error().text();
}

}  // namespace
}  // namespace velkor::client_core::test
