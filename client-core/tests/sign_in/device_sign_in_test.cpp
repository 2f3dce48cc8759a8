// The device-code sign-in against the platform simulator: the start's requests and refusals, the
// polling of the token endpoint and what the sign-in task makes of its outcome.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_core/sign_in/device_authorization.h"
#include "client_core/sign_in/sign_in_slot.h"
#include "common/log.h"
#include "sign_in/sign_in_fixture.h"

namespace velkor::client_core::test {
namespace {

using testing::SimAnswer;
using testing::SimResponse;

// Drives SignInSlot through its two steps, begin and then complete, while the simulator answers as
// both the platform and its issuer. A test that needs a special answer queues it as a Script for
// one method and route pattern; routes without a queued answer get the simulator's own. The table
// tests run one row per situation and then check that the queue is empty, which shows that the
// sign-in really asked for each scripted answer. Two further tests go below the slot, to the
// device authorization request and to the rule for which pages may be opened.
struct Script {
  std::string method;
  std::string pattern;
  std::vector<SimAnswer> answers;
};

SimAnswer json_answer(int status, const nlohmann::ordered_json& body) {
  return SimAnswer::respond(SimResponse::json(status, body));
}

// OAuth reports polling states such as authorization_pending as errors with status 400, so even
// the "keep waiting" answers are built here.
SimAnswer token_error(std::string code) {
  return json_answer(400, {{"error", std::move(code)}});
}

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

class DeviceSignInTest : public SignInFixture {
 protected:
  // Built from the simulator's current origin at each call, so it also holds after a test has
  // restarted the simulator.
  std::string issuer() const { return sim_->origin() + "/oauth"; }

  // The origin is a parameter so that a test can let the deployment name another address than the
  // one it was asked at. The other two values stay valid, which leaves the origin as the only
  // possible cause of a refusal.
  nlohmann::ordered_json config(std::string api_origin) const {
    return {
        {"api_origin", std::move(api_origin)}, {"issuer", issuer()}, {"device_client_id", "velkor-desktop"}};
  }

  // A device answer the simulated issuer did not make (its token route refuses the code).
  nlohmann::ordered_json device_answer() const {
    // It has neither an interval nor a complete verification URI. Both may be absent, so the
    // failure cases can drop or replace a single key and know that this key caused the error.
    return {{"device_code", "dc-scripted"},
            {"user_code", "WDJB-MJHT"},
            {"verification_uri", issuer() + "/device"},
            {"expires_in", 600}};
  }

  // Answers queue up in the order of the list, and each one serves a single request, so a script
  // must be queued before the request that it is meant for.
  void run_scripts(const std::vector<Script>& scripts) {
    for (const auto& s : scripts) sim_->script(s.method, s.pattern, s.answers);
  }
};

// No answer is scripted here: this is the whole path with the simulator's own replies, from the
// untrimmed origin to the loaded directory.
TEST_F(DeviceSignInTest, SignInPromptsOpensThePagePollsAndLoadsTheDirectory) {
  // Capturing starts before the slot exists, so lines logged during begin are also covered by the
  // search for secrets at the end.
  common::LogCapture logs;
  SignInSlot slot(services());
  // White space and trailing slashes are cut from the origin before it is used.
  const auto prompt = await(slot.begin(" " + sim_->origin() + "// "));
  ASSERT_TRUE(prompt) << prompt.error().text();
  // Nine characters with the dash at index 4 means two groups of four, as in WDJB-MJHT.
  EXPECT_EQ(prompt->user_code.size(), 9u);
  EXPECT_EQ(prompt->user_code.find('-'), 4u) << prompt->user_code;
  // The prompt carries the URI that already contains the user code, and the same URI is handed to
  // the opener, so the person need not type the code.
  EXPECT_EQ(prompt->verification_uri, issuer() + "/device?user_code=" + prompt->user_code);
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{prompt->verification_uri});
  EXPECT_EQ(slot.prompt(), *prompt);
  // The first successful begin moves the generation to 1. A refused begin leaves the number alone,
  // and a failed completion raises it again, as the later tests check.
  EXPECT_EQ(slot.generation(), 1u);

  // The completion is only held here; drive brings it to its outcome and notes the time of each
  // token request.
  auto completion = start(slot.complete());
  std::vector<int> token_times;
  const auto outcome = drive(completion, &token_times);
  ASSERT_TRUE(outcome) << outcome.error().text();
  // The first poll waits a full interval: one request at 5, none at 0. It is approved at once, so
  // no second one follows.
  EXPECT_EQ(token_times, std::vector<int>{5});
  // The directory comes out flat, with one entry per workspace, so the organization's id and name
  // repeat for ws-1 and ws-2.
  const SignInOutcome expected{"Ada Lovelace",
                               "ada@example.com",
                               {{"org-1", "Analytical Engines", "ws-1", "Research"},
                                {"org-1", "Analytical Engines", "ws-2", "Production"}},
                               false,
                               "test-box"};
  EXPECT_EQ(*outcome, expected);

  // Signed in: no prompt any more, and the credential is there for enrolment.
  EXPECT_EQ(slot.prompt(), std::nullopt);
  const auto credential = slot.signed_in_credential();
  ASSERT_TRUE(credential);
  // The credential holds the trimmed origin, although begin was given one with spaces and two
  // slashes around it.
  EXPECT_EQ(credential->platform.origin, sim_->origin());
  // The simulator records the tokens it accepts, so finding this one there shows that it came from
  // the issuer's answer.
  EXPECT_EQ(state_.access_tokens.count(credential->access_token), 1u);
  const std::string& token = credential->access_token;

  // The requests as the issuer and the platform received them.
  const auto config_requests = sim_->requests_for("GET", "/api/sign-in-config");
  ASSERT_EQ(config_requests.size(), 1u);
  // The configuration is read before anybody has signed in, so there is no token that could be
  // sent.
  EXPECT_FALSE(config_requests[0].headers.contains("Authorization"));
  const auto device_requests = sim_->requests_for("POST", "/oauth/device/code");
  ASSERT_EQ(device_requests.size(), 1u);
  EXPECT_EQ(device_requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The body is form encoded: the spaces between the three scopes become plus signs.
  EXPECT_EQ(device_requests[0].body, "client_id=velkor-desktop&scope=openid+profile+email");
  // at(0) throws when no token request was made, which fails the test instead of reading past the
  // end.
  const auto token_request = sim_->requests_for("POST", "/oauth/token").at(0);
  EXPECT_FALSE(token_request.headers.contains("Authorization"));
  // The colons of the grant type URN must arrive as %3A, since the value is part of a form body.
  const std::string form_start =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=";
  // These two checks must abort the test, because the cut below subtracts both lengths from the
  // body's size and would wrap around on a shorter body.
  ASSERT_TRUE(token_request.body.starts_with(form_start)) << token_request.body;
  ASSERT_TRUE(token_request.body.ends_with("&client_id=velkor-desktop")) << token_request.body;
  // What lies between the fixed start and the fixed end is the device code. It is needed for the
  // log search below.
  const std::string device_code =
      token_request.body.substr(form_start.size(), token_request.body.size() - form_start.size() -
                                                       std::string("&client_id=velkor-desktop").size());
  std::vector<std::string> directory_targets;
  // Of the platform's own routes, all but the configuration need the person's token. The issuer's
  // routes lie under /oauth and are skipped by the prefix.
  for (const auto& request : sim_->requests()) {
    if (!request.path.starts_with("/api/") || request.path == "/api/sign-in-config") continue;
    directory_targets.push_back(request.target);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token) << request.target;
  }
  // Sorting makes the check independent of the order in which the directory was read. The
  // workspace listing comes first because '/' sorts before '?'.
  std::sort(directory_targets.begin(), directory_targets.end());
  EXPECT_EQ(directory_targets, (std::vector<std::string>{"/api/organizations/org-1/workspaces?limit=100",
                                                         "/api/organizations?limit=100", "/api/users/me"}));

  // Neither the device code nor the access token reaches a log line.
  ASSERT_FALSE(logs.lines().empty());
  // The check above for at least one line matters: with an empty capture this loop would pass
  // without having looked at anything.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.text.find(token), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(device_code), std::string::npos) << line.text;
  }
}

// All cases run against one slot that already holds a pending sign-in, so each refusal also has to
// prove that it did not disturb it.
TEST_F(DeviceSignInTest, AFailedStartReportsItsErrorAndLeavesTheSlotAsItWas) {
  std::string closed_origin;
  {
    // A second simulator is started only to learn an address. It is destroyed at the end of this
    // block, which leaves a port where nothing listens.
    auto other = testing::PlatformSimulator::start();
    ASSERT_TRUE(other);
    closed_origin = (*other)->origin();
  }
  // Works on a fresh copy for each call, so one case's missing key does not carry over to the
  // next.
  auto answer_without = [&](std::string key) {
    auto answer = device_answer();
    answer.erase(key);
    return answer;
  };
  // Adds the key when the base answer lacks it, as with verification_uri_complete, and replaces it
  // otherwise.
  auto answer_with = [&](std::string key, nlohmann::ordered_json value) {
    auto answer = device_answer();
    answer[key] = std::move(value);
    return answer;
  };
  struct Case {
    std::string name;
    std::vector<Script> scripts;
    std::optional<std::string> origin;  // the start's argument; the simulator's origin when absent
    ErrorCode code;
    std::string detail;  // the whole detail, or its beginning when it ends with "..."
  };
  const std::string origin = sim_->origin();
  // The same status means different things by route: 503 from the configuration says that device
  // sign-in is not offered, while 503 from the issuer's discovery is a protocol error. A null
  // device endpoint also counts as not offered, but a missing token endpoint is a protocol error.
  // For " // " trimming leaves nothing, so the message starts with an empty origin followed by "
  // is not a usable API origin". Origins are compared with regard to case, and the refusal names
  // the configured one without its trailing slash.
  const std::vector<Case> cases = {
      {"configuration unavailable",
       {{"GET", "/api/sign-in-config", {SimAnswer::respond(SimResponse::text(503, "maintenance"))}}},
       std::nullopt,
       ErrorCode::signInUnsupported,
       "this deployment does not offer device sign-in"},
      {"configuration failing",
       {{"GET", "/api/sign-in-config", {SimAnswer::respond(SimResponse::text(500, "boom\n"))}}},
       std::nullopt,
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: HTTP 500 Internal Server Error: boom"},
      {"configuration undecodable",
       {{"GET", "/api/sign-in-config", {json_answer(200, {{"api_origin", origin}, {"issuer", issuer()}})}}},
       std::nullopt,
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: missing field `device_client_id`"},
      {"configuration names an origin that differs in case",
       {{"GET", "/api/sign-in-config", {json_answer(200, config(upper(origin) + "/"))}}},
       std::nullopt,
       ErrorCode::wrongServerAddress,
       "this API identifies itself as " + upper(origin) + " - enroll against that address, not " + origin},
      {"issuer without device endpoint",
       {{"GET",
         "/oauth/.well-known/openid-configuration",
         {json_answer(
             200, {{"device_authorization_endpoint", nullptr}, {"token_endpoint", issuer() + "/token"}})}}},
       std::nullopt,
       ErrorCode::signInUnsupported,
       "this deployment does not offer device sign-in"},
      {"issuer without token endpoint",
       {{"GET",
         "/oauth/.well-known/openid-configuration",
         {json_answer(200, {{"device_authorization_endpoint", issuer() + "/device/code"}})}}},
       std::nullopt,
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: missing field `token_endpoint`"},
      {"issuer discovery unavailable",
       {{"GET",
         "/oauth/.well-known/openid-configuration",
         {SimAnswer::respond(SimResponse::text(503, "later"))}}},
       std::nullopt,
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: HTTP 503 Service Unavailable: later"},
      {"device authorization refused",
       {{"POST", "/oauth/device/code", {json_answer(400, {{"error", "invalid_client"}})}}},
       std::nullopt,
       ErrorCode::unexpectedServerResponse,
       R"(sign-in protocol error: HTTP 400 Bad Request: {"error":"invalid_client"})"},
      {"device answer without verification URI",
       {{"POST", "/oauth/device/code", {json_answer(200, answer_without("verification_uri"))}}},
       std::nullopt,
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: device authorization response carried no verification URI"},
      {"device answer with a script page",
       {{"POST",
         "/oauth/device/code",
         {json_answer(200, answer_with("verification_uri_complete", "javascript:alert(1)"))}}},
       std::nullopt,
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: device authorization response carried a verification URI that is not an "
       "https "
       "address"},
      {"device answer with a local file",
       {{"POST",
         "/oauth/device/code",
         {json_answer(200, answer_with("verification_uri", "file:///etc/passwd"))}}},
       std::nullopt,
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: device authorization response carried a verification URI that is not an "
       "https "
       "address"},
      {"device answer with plain http to another host",
       {{"POST",
         "/oauth/device/code",
         {json_answer(200, answer_with("verification_uri", "http://login.example.com/device"))}}},
       std::nullopt,
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: device authorization response carried a verification URI that is not an "
       "https "
       "address"},
      {"origin with a path",
       {},
       "http://127.0.0.1:1/api",
       ErrorCode::badServerAddress,
       "http://127.0.0.1:1/api is not a usable API origin: an origin ends at the host and port, but this "
       "reads as "
       "host 127.0.0.1 with path /api"},
      {"origin of slashes only", {}, " // ", ErrorCode::badServerAddress, " is not a usable API origin: ..."},
      {"nothing listening", {}, closed_origin, ErrorCode::offline, "sign-in transport error: ..."},
  };

  SignInSlot slot(services());
  // Begun before any script is queued, so it gets the simulator's own answers and serves as the
  // reference for each case below.
  const auto pending = await(slot.begin(sim_->origin()));
  ASSERT_TRUE(pending) << pending.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_scripts(c.scripts);
    // Counted per case because the simulator and its request list are shared by the whole loop.
    const auto requests_before = sim_->requests().size();
    const auto started = await(slot.begin(c.origin ? *c.origin : origin));
    ASSERT_FALSE(started);
    // Both the code and the detail are checked, since this is the form in which a command reports
    // the failure.
    const CommandError error = command_error_of(started.error());
    EXPECT_EQ(error.code, c.code) << error_code_name(error.code);
    // Cuts the three dots and compares only the beginning, for messages whose end is not fixed by
    // the test, such as the text of a transport error.
    if (c.detail.ends_with("...")) {
      EXPECT_TRUE(error.detail.starts_with(c.detail.substr(0, c.detail.size() - 3))) << error.detail;
    } else {
      EXPECT_EQ(error.detail, c.detail);
    }
    // An unusable address must be recognized from its text alone, before any request goes out.
    if (c.code == ErrorCode::badServerAddress) {
      EXPECT_EQ(sim_->requests().size(), requests_before);
    }
    // The pending sign-in is untouched and nothing else was opened.
    EXPECT_EQ(slot.prompt(), *pending);
    // Still the number from the first begin: a start that fails does not count as a new sign-in.
    EXPECT_EQ(slot.generation(), 1u);
    EXPECT_EQ(opener_->opened(), std::vector<std::string>{pending->verification_uri});
    // An answer left over would mean that the start failed earlier than the case intends, and it
    // would also be served to a later case.
    EXPECT_EQ(sim_->pending_answers(), 0u);
  }
}

TEST_F(DeviceSignInTest, ConfigurationOriginIsComparedWithoutTrailingSlashes) {
  // The two sides carry different numbers of slashes, three here and one in the argument, and must
  // still count as the same origin.
  sim_->script("GET", "/api/sign-in-config", {json_answer(200, config(sim_->origin() + "///"))});
  SignInSlot slot(services());
  const auto prompt = await(slot.begin(sim_->origin() + "/"));
  EXPECT_TRUE(prompt) << prompt.error().text();
}

// Calls the request function directly, without a slot, because the parsed fields such as the
// interval are not visible in the prompt.
TEST_F(DeviceSignInTest, DeviceAuthorizationTakesItsUrisAndIntervalFromTheAnswer) {
  struct Case {
    std::string name;
    nlohmann::ordered_json answer;
    std::string verification_uri;
    std::optional<std::string> complete;
    IssuerSeconds interval;
  };
  const std::string plain = issuer() + "/device";
  const std::string complete = issuer() + "/device?user_code=WDJB-MJHT";
  // The base holds just the code pair and the lifetime. Each case supplies its own URIs and
  // interval, so their absence can be tested too.
  auto answer = [&](nlohmann::ordered_json extra) {
    nlohmann::ordered_json a = {{"device_code", "dc-1"}, {"user_code", "WDJB-MJHT"}, {"expires_in", 900}};
    for (auto& [key, value] : extra.items()) a[key] = value;
    return a;
  };
  // A missing interval becomes 5, 0 is raised to 1 so that polling does pause, and 7 is kept. When
  // only the complete URI is present it fills both fields, while a null one counts as absent.
  // Unknown keys are ignored.
  const std::vector<Case> cases = {
      {"both uris, no interval",
       answer({{"verification_uri", plain}, {"verification_uri_complete", complete}}), plain, complete,
       IssuerSeconds{5}},
      {"complete uri alone, interval 0", answer({{"verification_uri_complete", complete}, {"interval", 0}}),
       complete, complete, IssuerSeconds{1}},
      {"plain uri, null complete uri, interval 7, unknown keys",
       answer({{"verification_uri", plain},
               {"verification_uri_complete", nullptr},
               {"interval", 7},
               {"extra", {1}}}),
       plain, std::nullopt, IssuerSeconds{7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->script("POST", "/oauth/device/code", {json_answer(200, c.answer)});
    const auto authorization = await(begin_device_authorization(http(), sim_->origin()));
    ASSERT_TRUE(authorization) << authorization.error().text();
    // The fields are given by position. The client id comes from the platform's configuration and
    // the token endpoint from the issuer's discovery; the rest comes from the device answer.
    const DeviceAuthorization expected{"WDJB-MJHT",        c.verification_uri,  "dc-1",
                                       "velkor-desktop",   issuer() + "/token", c.complete,
                                       IssuerSeconds{900}, c.interval};
    EXPECT_EQ(*authorization, expected);
    // The page to open is the complete URI when there is one, otherwise the plain URI.
    EXPECT_EQ(authorization->page_uri(), c.complete.value_or(c.verification_uri));
  }
}

// Needs no fixture, since the answer depends only on the two strings.
TEST(VerificationUri, OnlyHttpsOrLoopbackHttpForALoopbackIssuerMayBeOpened) {
  struct Case {
    std::string uri;
    std::string issuer;
    bool openable;
  };
  // The scheme is matched without regard to case. Plain http needs a loopback host on both sides,
  // but not the same one: localhost is fine for an issuer at [::1]. The host must be loopback as a
  // whole, so 127.0.0.1.evil.test is refused although it begins like a loopback address. Relative
  // and empty URIs are refused as well.
  const std::vector<Case> cases = {
      {"https://login.velkor.io/device?user_code=AB", "https://login.velkor.io", true},
      {"HTTPS://login.velkor.io/device", "https://login.velkor.io", true},
      {"http://login.velkor.io/device", "https://login.velkor.io", false},
      {"http://127.0.0.1:8080/device", "https://login.velkor.io", false},
      {"http://127.0.0.1:8080/device", "http://127.0.0.1:8080/oauth", true},
      {"http://localhost/device", "http://[::1]:9000", true},
      {"http://login.velkor.io/device", "http://127.0.0.1:8080", false},
      {"http://127.0.0.1.evil.test/device", "http://127.0.0.1:8080", false},
      {"javascript:alert(1)", "http://127.0.0.1:8080", false},
      {"file:///etc/passwd", "http://127.0.0.1:8080", false},
      {"data:text/html,<script>x</script>", "https://login.velkor.io", false},
      {"/device", "https://login.velkor.io", false},
      {"", "https://login.velkor.io", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_openable_verification_uri(c.uri, c.issuer), c.openable) << c.uri << " from " << c.issuer;
  }
}

TEST_F(DeviceSignInTest, PollingGoesOnOrEndsByTheTokenAnswers) {
  // Lives for 10 seconds and polls every 5. After the poll at 5 the next would fall on the
  // deadline at 10, so it is not sent and the sign-in ends as expired.
  const nlohmann::ordered_json short_lived = {{"device_code", "dc-short"},
                                              {"user_code", "WDJB-MJHT"},
                                              {"verification_uri", issuer() + "/device"},
                                              {"expires_in", 10},
                                              {"interval", 5}};
  // One value serves all the cases with failed sends; each list holds its own copies.
  const auto drop = SimAnswer::drop_connection();
  struct Case {
    std::string name;
    std::vector<Script> scripts;
    // Expected times of the token requests, counted from the start of the completion.
    std::vector<int> token_times;
    std::optional<ErrorCode> code;  // none: the sign-in succeeds
    std::string detail;             // the whole detail, or its beginning when it ends with "..."
  };
  // Once the scripted answers are used up the simulator approves, hence one more time than answers
  // in the successful cases. Each slow_down adds 5 to the pause: polls at 5, then 10 later at 15,
  // then 15 later at 30, and the pending answer keeps 15, giving 45. Failed sends keep the pause
  // as it is and end the sign-in at the fifth in a row. Four, one answer and four more therefore
  // go on to the tenth poll at 50.
  const std::vector<Case> cases = {
      {"pending, then approved",
       {{"POST",
         "/oauth/token",
         {token_error("authorization_pending"), token_error("authorization_pending")}}},
       {5, 10, 15}},
      {"each slow_down lengthens every later pause",
       {{"POST",
         "/oauth/token",
         {token_error("slow_down"), token_error("slow_down"), token_error("authorization_pending")}}},
       {5, 15, 30, 45}},
      {"server errors are retried unread",
       {{"POST",
         "/oauth/token",
         {SimAnswer::respond(SimResponse::text(503, "busy")),
          SimAnswer::respond(SimResponse::text(500, "oops"))}}},
       {5, 10, 15}},
      {"an answer resets the count of failed sends",
       {{"POST",
         "/oauth/token",
         {drop, drop, drop, drop, token_error("authorization_pending"), drop, drop, drop, drop}}},
       {5, 10, 15, 20, 25, 30, 35, 40, 45, 50}},
      {"five failed sends in a row",
       {{"POST", "/oauth/token", {drop, drop, drop, drop, drop}}},
       {5, 10, 15, 20, 25},
       ErrorCode::offline,
       "sign-in transport error: ..."},
      {"denied",
       {{"POST", "/oauth/token", {token_error("access_denied")}}},
       {5},
       ErrorCode::signInDenied,
       "the sign-in request was denied"},
      {"expired at the issuer",
       {{"POST", "/oauth/token", {token_error("expired_token")}}},
       {5},
       ErrorCode::signInExpired,
       "the sign-in request expired before it was approved"},
      {"deadline passes",
       {{"POST", "/oauth/device/code", {json_answer(200, short_lived)}},
        {"POST", "/oauth/token", {token_error("authorization_pending")}}},
       {5},
       ErrorCode::signInExpired,
       "the sign-in request expired before it was approved"},
      {"error answer that is not JSON",
       {{"POST", "/oauth/token", {SimAnswer::respond(SimResponse::text(400, "<html>bad\ngateway</html>"))}}},
       {5},
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: unexpected token endpoint response: <html>badgateway</html>"},
      {"error code outside the four handled",
       {{"POST", "/oauth/token", {token_error("invalid_grant")}}},
       {5},
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: invalid_grant"},
      {"token answer that does not parse",
       {{"POST",
         "/oauth/token",
         {SimAnswer::respond(SimResponse::text(200, R"({"access_token":"SECRET-TOKEN-VALUE" garbage})",
                                               "application/json"))}}},
       {5},
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: syntax error while parsing object..."},
      {"token of the wrong type",
       {{"POST", "/oauth/token", {json_answer(200, {{"access_token", 918273645}})}}},
       {5},
       ErrorCode::unexpectedServerResponse,
       "sign-in protocol error: invalid type: integer, expected a string"},
      {"fresh token refused by the directory",
       {{"GET", "/api/users/me", {SimAnswer::respond(SimResponse::text(401, "who?"))}}},
       {5},
       ErrorCode::signInRefused,
       "this server did not accept the sign-in"},
      {"directory refusing a workspace listing",
       {{"GET",
         "/api/organizations/{org}/workspaces",
         {SimAnswer::respond(SimResponse::text(403, "members only"))}}},
       {5},
       ErrorCode::notAllowed,
       "not allowed: members only"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before services() and origin() are read below, so that the slot and the scripts
    // belong to the restarted simulator.
    restart_simulator();
    SignInSlot slot(services());
    // The device answer is used up by begin, so it has to be queued first. The others concern the
    // token endpoint and the directory, which only complete asks.
    for (const auto& s : c.scripts) {
      if (s.pattern == "/oauth/device/code") sim_->script(s.method, s.pattern, s.answers);
    }
    ASSERT_TRUE(await(slot.begin(sim_->origin())));
    for (const auto& s : c.scripts) {
      if (s.pattern != "/oauth/device/code") sim_->script(s.method, s.pattern, s.answers);
    }
    auto completion = start(slot.complete());
    std::vector<int> token_times;
    const auto outcome = drive(completion, &token_times);
    EXPECT_EQ(token_times, c.token_times);
    // Shows that polling did not stop before it had seen each scripted answer.
    EXPECT_EQ(sim_->pending_answers(), 0u);
    // Cases without a code end here; the rest of the loop body reads the error, which a successful
    // outcome does not have.
    if (!c.code) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      // The name comes from the directory, so the sign-in went on past the token to loading the
      // person's data.
      EXPECT_EQ(outcome->display_name, "Ada Lovelace");
      EXPECT_TRUE(slot.signed_in_credential());
      continue;
    }
    ASSERT_FALSE(outcome);
    const CommandError error = command_error_of(outcome.error());
    EXPECT_EQ(error.code, *c.code) << error_code_name(error.code) << ": " << error.detail;
    if (c.detail.ends_with("...")) {
      EXPECT_TRUE(error.detail.starts_with(c.detail.substr(0, c.detail.size() - 3))) << error.detail;
    } else {
      EXPECT_EQ(error.detail, c.detail);
    }
    // Two cases put a recognizable token value into a bad answer, one as text and one as a number.
    // The parse errors may describe the problem but must not quote the value.
    EXPECT_EQ(error.detail.find("SECRET"), std::string::npos) << error.detail;
    EXPECT_EQ(error.detail.find("918273645"), std::string::npos) << error.detail;
    // A failed completion empties the slot.
    EXPECT_EQ(slot.prompt(), std::nullopt);
    // Begin made it 1, and emptying the slot after the failure raises it to 2.
    EXPECT_EQ(slot.generation(), 2u);
  }
}

}  // namespace
}  // namespace velkor::client_core::test
