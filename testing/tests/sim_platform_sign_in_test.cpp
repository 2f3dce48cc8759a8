// The simulated sign-in area refuses what the real issuer and platform would refuse, so that the
// agent's tests against it mean something.
#include <curl/curl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace velkor::testing {
namespace {

struct TextReply {
  long status = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, hence the append. Any return value other than the
// full byte count would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request with a plain client; the body and the headers exactly as given.
TextReply call(const std::string& method, const std::string& url,
               const std::vector<std::string>& headers = {}, const std::string& body = "") {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  EXPECT_TRUE(initialised);
  TextReply reply;
  CURL* handle = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  // A header name with nothing after the colon tells libcurl to leave that header out, so it does
  // not announce a larger body with Expect and wait for the server's go-ahead.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 10'000L);
  // Replaces only the method word; whether a body is sent depends on the block below, so a GET
  // with an empty body stays a plain GET.
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  // Setting POSTFIELDS makes libcurl add a form Content-Type unless the list already has one, so
  // callers that send a body pass kForm or kJson. The bytes are not copied and must live until the
  // transfer ends.
  if (!body.empty()) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // A failed transfer is recorded but does not stop the function, so the list and the handle are
  // still freed.
  EXPECT_EQ(curl_easy_perform(handle), CURLE_OK) << url;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(handle);
  return reply;
}

const std::string kForm = "Content-Type: application/x-www-form-urlencoded";
const std::string kJson = "Content-Type: application/json";
// Already percent-encoded, because call() sends bodies as they are; %3A stands for a colon.
const std::string kGrantType = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code";

class SimSignInRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    register_sign_in_routes(*sim_, state_);
    // Maps a bearer token to the user it belongs to, so tests can use the platform routes without
    // signing in first.
    state_.access_tokens["tok-1"] = state_.user.id;
  }

  std::string url(const std::string& path) const { return sim_->origin() + path; }

  // A device code the issuer handed out.
  std::string device_code() {
    // In a form body the plus sign is a space, so this asks for the two scopes openid and email.
    const auto reply =
        call("POST", url("/oauth/device/code"), {kForm}, "client_id=velkor-desktop&scope=openid+email");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body).at("device_code").get<std::string>();
  }

  // Declared before sim_, so it is destroyed after it and the state given to the routes outlives
  // the simulator.
  SimPlatformState state_;
  std::unique_ptr<PlatformSimulator> sim_;
};

TEST_F(SimSignInRoutes, IssuerRefusesMalformedDeviceAndTokenRequests) {
  // One real code serves all the rows below that need one, so their refusals cannot be blamed on
  // an unknown code.
  const std::string code = device_code();
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string error;
  };
  // Each row has one flaw. The repeated field carries the same valid code twice, so the repetition
  // itself is refused, and the bearer row shows that a token known to the platform does not help
  // at the issuer.
  const std::vector<Case> cases = {
      {"device request as JSON",
       "/oauth/device/code",
       {kJson},
       R"({"client_id":"velkor-desktop"})",
       400,
       "invalid_request"},
      {"unknown client",
       "/oauth/device/code",
       {kForm},
       "client_id=other&scope=openid",
       401,
       "invalid_client"},
      {"no openid scope",
       "/oauth/device/code",
       {kForm},
       "client_id=velkor-desktop&scope=profile",
       400,
       "invalid_scope"},
      {"wrong grant type",
       "/oauth/token",
       {kForm},
       "grant_type=password&device_code=" + code + "&client_id=velkor-desktop",
       400,
       "unsupported_grant_type"},
      {"repeated field",
       "/oauth/token",
       {kForm},
       kGrantType + "&device_code=" + code + "&device_code=" + code + "&client_id=velkor-desktop",
       400,
       "invalid_request"},
      {"bearer on the token request",
       "/oauth/token",
       {kForm, "Authorization: Bearer tok-1"},
       kGrantType + "&device_code=" + code + "&client_id=velkor-desktop",
       401,
       "invalid_client"},
      {"unknown device code",
       "/oauth/token",
       {kForm},
       kGrantType + "&device_code=nope&client_id=velkor-desktop",
       400,
       "invalid_grant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call("POST", url(c.path), c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // value() gives an empty string when the reply has no error field, which fails the comparison
    // instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(reply.body).value("error", ""), c.error) << reply.body;
  }

  // Pending until approved; an approved code is exchanged once.
  const std::string exchange = kGrantType + "&device_code=" + code + "&client_id=velkor-desktop";
  // The code must still be usable here, which also shows that the refused token requests above did
  // not spend it.
  state_.auto_approve_sign_in = false;
  // Compares the whole body, so an additional field would fail the test too.
  EXPECT_EQ(call("POST", url("/oauth/token"), {kForm}, exchange).body,
            R"({"error":"authorization_pending"})");
  state_.auto_approve_sign_in = true;
  const auto approved = call("POST", url("/oauth/token"), {kForm}, exchange);
  ASSERT_EQ(approved.status, 200) << approved.body;
  const std::string token = nlohmann::json::parse(approved.body).at("access_token").get<std::string>();
  // at() throws when the token is missing, so this checks both that the issued token was stored
  // and that it belongs to the signed-in user.
  EXPECT_EQ(state_.access_tokens.at(token), state_.user.id);
  // Sends exactly the request that has just succeeded; only the earlier exchange can make it fail.
  EXPECT_EQ(call("POST", url("/oauth/token"), {kForm}, exchange).status, 400);
}

TEST_F(SimSignInRoutes, PlatformRoutesWantABearerAPageLimitAndANamedGrant) {
  const std::string bearer = "Authorization: Bearer tok-1";
  const std::string grants = "/api/organizations/org-1/workspaces/ws-1/compute-enrollment-grants";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    long status;
  };
  // The page limit is tested on both sides of its edge: 100 is accepted and 101 refused. Only the
  // last row may create a grant, which the count after the loop relies on.
  const std::vector<Case> cases = {
      {"user without bearer", "GET", "/api/users/me", {}, "", 401},
      {"user with an unknown token", "GET", "/api/users/me", {"Authorization: Bearer other"}, "", 401},
      {"user", "GET", "/api/users/me", {bearer}, "", 200},
      {"organizations without a limit", "GET", "/api/organizations", {bearer}, "", 400},
      {"organizations over the largest page", "GET", "/api/organizations?limit=101", {bearer}, "", 400},
      {"organizations", "GET", "/api/organizations?limit=100", {bearer}, "", 200},
      {"workspaces of an unknown organization",
       "GET",
       "/api/organizations/nope/workspaces?limit=100",
       {bearer},
       "",
       404},
      {"grant without bearer", "POST", grants, {kJson}, R"({"name":"box"})", 401},
      {"grant with an empty name", "POST", grants, {bearer, kJson}, R"({"name":""})", 400},
      {"grant with another key",
       "POST",
       grants,
       {bearer, kJson},
       R"({"name":"box","protocolVersion":1})",
       400},
      {"grant for an unknown workspace",
       "POST",
       "/api/organizations/org-1/workspaces/nope/compute-enrollment-grants",
       {bearer, kJson},
       R"({"name":"box"})",
       404},
      {"grant", "POST", grants, {bearer, kJson}, R"({"name":"box"})", 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.method, url(c.path), c.headers, c.body).status, c.status);
  }
  // Exactly one entry shows that the refused grant requests stored nothing. It is an ASSERT
  // because the next line dereferences begin(), which an empty map does not allow.
  ASSERT_EQ(state_.enrollment_grants.size(), 1u);
  // Ten groups of three bytes give 40 characters and the remaining two bytes give 3, which makes
  // 43.
  EXPECT_EQ(state_.enrollment_grants.begin()->first.size(), 43u);  // 32 bytes, unpadded base64url
}

}  // namespace
}  // namespace velkor::testing
