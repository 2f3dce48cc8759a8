// The enrolment-grant request made with the person's sign-in: the request as the platform
// receives it, and how each kind of answer becomes the grant or an error.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_core/deployment.h"
#include "client_core/sign_in/enrollment_grant.h"
#include "common/base64.h"
#include "sign_in/sign_in_fixture.h"

namespace velkor::client_core::test {
namespace {

using testing::SimAnswer;
using testing::SimResponse;
using PR = PlatformRequestError;

// Sends single grant requests to the simulator with a ready-made credential, so no device sign-in
// has to run first. The fixture registers this token for the simulator's user, and its request
// helper wraps the call for the tests. They check the request's path and body, then a table of
// answers against the expected grant or error. The last test works without a server and covers the
// link to the plans page, which the simulator's origin cannot produce.
const std::string kToken = "tok-grant-SECRET-4567";
// A pattern with placeholders, so a scripted answer matches whichever organization and workspace a
// test asks for.
const std::string kGrantRoute = "/api/organizations/{org}/workspaces/{workspace}/compute-enrollment-grants";

class EnrollmentGrantTest : public SignInFixture {
 protected:
  // The base set-up runs first, as state_ is used right after it. Without this entry the simulator
  // would not know the token.
  void SetUp() override {
    SignInFixture::SetUp();
    state_.access_tokens[kToken] = state_.user.id;
  }

  // Waits for the result, so when it returns the request is already in the simulator's list.
  std::expected<std::string, PR> request(std::string org, std::string workspace,
                                         std::string name = "Ada's box") {
    return await(request_enrollment_grant(SignedInCredential{ApiClient{sim_->origin(), http()}, kToken},
                                          std::move(org), std::move(workspace), std::move(name)));
  }
};

TEST_F(EnrollmentGrantTest, IssuesAGrantForTheWorkspaceWithTheNameAsGiven) {
  const auto grant = request("org-1", "ws-2");
  ASSERT_TRUE(grant) << grant.error().text();
  // The grant is opaque to the client; the test only checks that it is base64url text for 32
  // bytes.
  const auto bytes = common::decode_base64url(*grant);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);
  // The simulator files each grant under its own text, together with the organization and
  // workspace it was issued for. at() throws if this one was not recorded.
  EXPECT_EQ(state_.enrollment_grants.at(*grant), std::make_pair(std::string("org-1"), std::string("ws-2")));

  const auto requests = sim_->requests();
  // Exactly one request: the grant is asked for directly, without looking up the organization or
  // workspace first.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/organizations/org-1/workspaces/ws-2/compute-enrollment-grants");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"name":"Ada's box"})");
}

TEST_F(EnrollmentGrantTest, IdentifiersEnterThePathAsOneSegmentEach) {
  // Identifiers chosen to break a path: the slash would split a segment, and ".." would climb out
  // of one. The simulator must know them to issue a grant.
  state_.organizations.push_back({"a/b", "Slashed", {{"..", "Dots"}}, false});
  const auto grant = request("a/b", "..");
  ASSERT_TRUE(grant) << grant.error().text();
  // The dots are encoded too, as %2E%2E, because a bare ".." segment may be resolved away before
  // the request is routed.
  EXPECT_EQ(sim_->requests().at(0).target,
            "/api/organizations/a%2Fb/workspaces/%2E%2E/compute-enrollment-grants");
  // Decoded again, the identifiers are the original ones, so encoding changed only how they
  // travel.
  EXPECT_EQ(state_.enrollment_grants.at(*grant), std::make_pair(std::string("a/b"), std::string("..")));
}

TEST_F(EnrollmentGrantTest, MapsEachAnswerToTheGrantOrItsError) {
  const auto json = [](int status, nlohmann::ordered_json body) {
    return SimAnswer::respond(SimResponse::json(status, std::move(body)));
  };
  const nlohmann::ordered_json terms = {{"error",
                                         {{"code", "terms_not_accepted"},
                                          {"message", "Accept the terms first."},
                                          {"accept_url", "https://console.velkor.io/terms"}}}};
  // Used with both 403 and 409: the first makes it a refusal, the second a protocol error, so the
  // status counts and not only the code in the body.
  const nlohmann::ordered_json forbidden = {{"error", {{"code", "forbidden"}, {"message", "No."}}}};
  const nlohmann::ordered_json plan_limit = {
      {"error", {{"code", "plan_limit"}, {"message", "Your plan is full."}, {"raised_by", "team"}}}};
  struct Case {
    std::string name;
    SimAnswer answer;
    // Three states: a grant, an exact error, or nothing when the message has an end that the test
    // does not fix and only its beginning is compared.
    std::optional<std::expected<std::string, PR>> exact;  // the whole result, when fixed
    ErrorCode code = ErrorCode::unexpected;               // else the error's command code
    std::string text;                                     // and the beginning of its text
  };
  // The plan limit carries no link here, since the simulator's origin is not the built-in one. A
  // 200 with a missing, mistyped or unparsable token is a protocol error, and only a lost
  // connection counts as offline.
  const std::vector<Case> cases = {
      {"created with further keys", json(201, {{"token", "grant-1"}, {"expires_at", 1}}), "grant-1"},
      {"expired sign-in", json(401, {{"error", "x"}}), std::unexpected(PR{PR::SessionExpired{}}),
       ErrorCode::signInSessionExpired},
      {"terms not accepted", json(403, terms),
       std::unexpected(
           PR{PR::TermsNotAccepted{"https://console.velkor.io/terms", "Accept the terms first."}}),
       ErrorCode::notAllowed},
      {"forbidden", json(403, forbidden), std::unexpected(PR{PR::NotAllowed{forbidden.dump()}}),
       ErrorCode::notAllowed},
      {"plan limit against another origin: no plans link", json(409, plan_limit),
       std::unexpected(PR{PR::PlanLimit{std::nullopt, "Your plan is full."}}), ErrorCode::planLimit},
      {"other conflict", json(409, forbidden),
       std::unexpected(PR{PR::Protocol{"HTTP 409 Conflict: " + forbidden.dump()}}),
       ErrorCode::unexpectedServerResponse},
      {"server error", SimAnswer::respond(SimResponse::text(503, "down")),
       std::unexpected(PR{PR::Protocol{"HTTP 503 Service Unavailable: down"}}),
       ErrorCode::unexpectedServerResponse},
      {"no token", json(200, nlohmann::ordered_json::object()),
       std::unexpected(PR{PR::Protocol{"invalid response body: missing field `token`"}}),
       ErrorCode::unexpectedServerResponse},
      {"token of the wrong type", json(200, {{"token", 918273645}}),
       std::unexpected(PR{PR::Protocol{"invalid response body: invalid type: integer, expected a string"}}),
       ErrorCode::unexpectedServerResponse},
      {"answer that does not parse",
       SimAnswer::respond(SimResponse::text(200, R"({"token":"SECRET-GRANT" "x"})", "application/json")),
       std::nullopt, ErrorCode::unexpectedServerResponse,
       "platform protocol error: invalid response body: syntax error"},
      {"dropped connection", SimAnswer::drop_connection(), std::nullopt, ErrorCode::offline,
       "platform transport error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer per request, so each case meets exactly the reply in its row.
    sim_->script("POST", kGrantRoute, {c.answer});
    const auto result = request("org-1", "ws-1");
    if (c.exact) {
      EXPECT_EQ(result, *c.exact) << (result ? *result : result.error().text());
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_TRUE(result.error().text().starts_with(c.text)) << result.error().text();
    }
    // A grant has no error to convert, so the default code of the successful case is never
    // compared.
    if (result) continue;
    const CommandError error = command_error_of(result.error());
    EXPECT_EQ(error.code, c.code) << error_code_name(error.code);
    // Looks for the sign-in token and for the values planted in the malformed answers; none may
    // show up in what the person is told.
    for (const std::string& secret : {kToken, std::string("SECRET"), std::string("918273645")}) {
      EXPECT_EQ(error.detail.find(secret), std::string::npos) << error.detail;
    }
  }
  EXPECT_EQ(sim_->pending_answers(), 0u);
}

TEST(EnrollmentPlansContext, LinksPlansOnlyAgainstTheBuiltInOrigin) {
  const std::string api(kBuiltInApiOrigin);
  const std::string console(kBuiltInConsoleOrigin);
  struct Case {
    std::string origin;
    std::string org;
    std::optional<std::string> context_org;  // none: no context
  };
  // Trailing slashes are cut before the comparison, but a host in other case gets no context. The
  // organization id is stored ready for a URL, so a/b?c becomes a%2Fb%3Fc and cannot start a new
  // segment or a query.
  const std::vector<Case> cases = {
      {api, "org-1", "org-1"},
      {api + "//", "org-1", "org-1"},
      {api, "a/b?c", "a%2Fb%3Fc"},
      {"https://API.velkor.io", "org-1", std::nullopt},
      {"http://127.0.0.1:8080", "org-1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto context = enrollment_plans_context(c.origin, c.org);
    // Stops the test on a mismatch, so below this line a context always has an expected
    // organization to compare with.
    ASSERT_EQ(context.has_value(), c.context_org.has_value()) << c.origin;
    if (!context) continue;
    EXPECT_EQ(context->console_origin, console);
    EXPECT_EQ(context->organization_id, *c.context_org);
  }
  // With the context, the plan-limit text ends in the link to that organization's plans.
  HttpResponse answer;
  // The answer is filled in by hand, because only the built-in origin yields a link and the
  // simulator has another one.
  answer.status = 409;
  answer.body = R"({"error":{"code":"plan_limit","message":"Your plan is full.","raised_by":"team"}})";
  // The plan in the query is the body's raised_by value, team, and the organization in the path
  // comes from the context.
  EXPECT_EQ(classify_api_error(read_error_body(answer), enrollment_plans_context(api, "org-1")).text(),
            "Your plan is full. See plans: " + console + "/billing/org-1/plans?plan=team");
}

}  // namespace
}  // namespace velkor::client_core::test
