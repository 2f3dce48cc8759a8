/*
 * Decodes a credential answer from JSON into a bundle and pins down how strict that is. One
 * complete answer serves both tests: the first reads every member back, the second spoils a fresh
 * copy in one way per case and expects an error instead of a partly filled bundle.
 */
#include "compute_core/identity/credential_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::compute_core {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The numbers sit at the edges of their types: the epoch is 2^64 - 1, which a detour through a
// double or a signed integer would lose, and the negative expiry shows that times are signed and
// not checked against the clock here.
json complete_answer() {
  return json::parse(R"({
    "computeId": "cmp_1", "orgId": "org_1", "workspaceId": "ws_1", "publicNkey": "UCMPKEY",
    "sessionId": "ses_1", "apiAccessToken": "token-1", "apiAccessExpiresAtUnixMs": 1700000000000,
    "natsUserJwt": "jwt-1", "natsExpiresAtUnixMs": -5, "natsServers": ["tls://a:4222", "tls://b:4222"],
    "connectionEpoch": 18446744073709551615, "inventoryRevision": 3, "controlProtocolVersion": 1
  })");
}

TEST(CredentialBundleDecoding, ReadsAllThirteenMembers) {
  auto bundle = decode_credential_bundle(complete_answer());
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->compute_id, "cmp_1");
  EXPECT_EQ(bundle->org_id, "org_1");
  EXPECT_EQ(bundle->workspace_id, "ws_1");
  EXPECT_EQ(bundle->public_nkey, "UCMPKEY");
  EXPECT_EQ(bundle->session_id, "ses_1");
  EXPECT_EQ(bundle->api_access_token, "token-1");
  EXPECT_EQ(bundle->api_access_expires_at_unix_ms, 1700000000000);
  EXPECT_EQ(bundle->nats_user_jwt, "jwt-1");
  EXPECT_EQ(bundle->nats_expires_at_unix_ms, -5);
  EXPECT_EQ(bundle->nats_servers, (std::vector<std::string>{"tls://a:4222", "tls://b:4222"}));
  EXPECT_EQ(bundle->connection_epoch, 18446744073709551615u);
  EXPECT_EQ(bundle->inventory_revision, 3u);
  EXPECT_EQ(bundle->control_protocol_version, 1u);
}

// The numeric cases lie just past a limit: 9223372036854775808 is 2^63, one above the largest
// signed 64-bit value, and 4294967296 is 2^32, one above the largest unsigned 32-bit value. Both
// are refused, not wrapped or cut. Unknown keys are refused even when all thirteen members are
// present, as with compute_id beside computeId.
TEST(CredentialBundleDecoding, RefusesTheWholeAnswerForAnyFault) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(json&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a fourteenth key", [](json& j) { j["region"] = "eu"; },
       "unknown field `region`, expected one of `computeId`, `orgId`, `workspaceId`, `publicNkey`, "
       "`sessionId`, "
       "`apiAccessToken`, `apiAccessExpiresAtUnixMs`, `natsUserJwt`, `natsExpiresAtUnixMs`, `natsServers`, "
       "`connectionEpoch`, `inventoryRevision`, `controlProtocolVersion`"},
      {"a snake_case key", [](json& j) { j["compute_id"] = "cmp_1"; }, "unknown field `compute_id`"},
      {"a missing member", [](json& j) { j.erase("natsUserJwt"); }, "missing field `natsUserJwt`"},
      {"an expiry with a fraction", [](json& j) { j["apiAccessExpiresAtUnixMs"] = 1.5; }, "floating point"},
      {"an expiry beyond 64 bits", [](json& j) { j["natsExpiresAtUnixMs"] = 9223372036854775808u; },
       "invalid value"},
      {"a negative epoch", [](json& j) { j["connectionEpoch"] = -1; }, "invalid value"},
      {"a protocol version beyond 32 bits", [](json& j) { j["controlProtocolVersion"] = 4294967296u; },
       "invalid value"},
      {"servers as text", [](json& j) { j["natsServers"] = "tls://a:4222"; }, "invalid type"},
      {"a null token", [](json& j) { j["apiAccessToken"] = nullptr; }, "invalid type: null"},
      {"not an object", [](json& j) { j = json::array(); }, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's damage can't reach the next.
    auto answer = complete_answer();
    c.change(answer);
    auto bundle = decode_credential_bundle(answer);
    ASSERT_FALSE(bundle);
    // A substring match lets most cases name just the kind of fault; the first one also fixes the
    // list of accepted names and its order.
    EXPECT_THAT(bundle.error().text(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace velkor::compute_core
