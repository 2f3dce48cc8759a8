// The simulated session routes refuse what the platform would refuse, so that the agent's tests against
// them prove something: body key order and version, unknown sessions, suspended organizations, a
// signature by the wrong key, a reused challenge, and a missing or foreign bearer token.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/nkeys.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace velkor::testing {
namespace {

// The status stays 0 when no response arrives, which no expected status matches.
struct JsonReply {
  long status = 0;
  nlohmann::json body;
};

// One blocking POST to the simulator.
JsonReply post(const std::string& url, const std::string& body,
               const std::vector<std::string>& headers = {}) {
  // A function-local static runs curl_global_init once, on the first call; later calls only check
  // the stored result again.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  EXPECT_TRUE(initialised);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  std::string received;
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  // curl_slist_append returns the head of the list, so the result has to be carried from one
  // header to the next.
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  // An empty proxy string makes libcurl ignore proxy variables in the environment, which could
  // otherwise divert the request from the local simulator.
  curl_easy_setopt(handle.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying and takes the length with strlen, so body must live
  // until the transfer ends and must not contain a NUL. An empty body is sent as a POST of length
  // zero.
  curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, list);
  // The plus sign turns the lambda into a plain function pointer, which a variadic C function
  // needs. Returning anything but the full byte count would make libcurl abort the transfer.
  curl_easy_setopt(
      handle.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &received);
  JsonReply reply;
  EXPECT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle refers to the list during the transfer, so it is freed only after curl_easy_perform
  // has returned.
  curl_slist_free_all(list);
  // With exceptions turned off, text that is not JSON gives a discarded value instead of throwing
  // here, so a test that checks only the status can ignore the body.
  reply.body = nlohmann::json::parse(received, nullptr, false);
  return reply;
}

// Each test gets a fresh simulator, state and key pair. The one registered compute holds the
// public half of key_, so a signature made with key_ is the genuine one and a signature by another
// pair is foreign.
class SimSessionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    // Held until SetUp returns, so register_session_routes runs with the mutex locked.
    std::lock_guard lock(state_.mutex);
    state_.api_origin = sim_->origin();
    // These values are what the tests build on: challenge_body names cmp-1 and ses-1, tok-1 is the
    // current bearer token, and the 4 is the epoch from which a refresh arrives at 5.
    state_.computes["cmp-1"] =
        SimCompute{"cmp-1", "org-1", "ws-1", key_.public_key(), "ses-1", "", 4, 0, "tok-1"};
    register_session_routes(*sim_, state_);
  }

  // Static, so it can initialise key_ while the fixture is still being built; tests also call it
  // to get a key the compute does not know.
  static common::NKeyPair make_key() {
    auto key = common::NKeyPair::create_user();
    EXPECT_TRUE(key);
    return *key;
  }

  std::string challenge_body(bool rotate) const {
    // ordered_json keeps the keys as inserted, whereas plain json would sort them by name and put
    // computeId before protocolVersion, an order the route refuses.
    nlohmann::ordered_json body{{"protocolVersion", 1},
                                {"computeId", "cmp-1"},
                                {"sessionId", "ses-1"},
                                {"publicNkey", key_.public_key()},
                                {"rotateConnectionEpoch", rotate}};
    return body.dump();
  }

  // Signs the decoded payload bytes, not their base64url text, and sends that text back unchanged.
  // Passing a signer other than key_ gives a request that is well formed in all but its signature.
  std::string refresh_body(const JsonReply& challenge, const common::NKeyPair& signer) const {
    const auto payload_text = challenge.body["proofPayload"].get<std::string>();
    auto payload = common::decode_base64url(payload_text);
    EXPECT_TRUE(payload);
    auto signature = signer.sign(*payload);
    nlohmann::ordered_json body{{"protocolVersion", 1},
                                {"challengeId", challenge.body["challengeId"]},
                                {"signature", common::encode_base64url(*signature)},
                                {"proofPayload", payload_text}};
    return body.dump();
  }

  std::string url(const std::string& path) const { return sim_->origin() + path; }

  std::unique_ptr<PlatformSimulator> sim_;
  SimPlatformState state_;
  common::NKeyPair key_ = make_key();
};

TEST_F(SimSessionRoutesTest, ChallengeRequestsThePlatformWouldRefuse) {
  const std::string good = challenge_body(false);
  // Holds the same values as the good body with only sessionId and computeId exchanged, so the
  // order alone can cause the refusal.
  const std::string swapped =
      R"({"protocolVersion":1,"sessionId":"ses-1","computeId":"cmp-1","publicNkey":")" + key_.public_key() +
      R"(","rotateConnectionEpoch":false})";
  std::string version_two = good;
  // The first match is the protocol version, because it is the first key and dump() writes no
  // spaces.
  version_two.replace(version_two.find(":1,"), 3, ":2,");
  std::string other_session = good;
  other_session.replace(other_session.find("ses-1"), 5, "ses-9");

  // Each row spoils one thing. The bearer row even carries the compute's current token, so it is
  // the presence of the header that is refused, not its value.
  const struct {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string code;
  } cases[] = {
      {"keys out of order", swapped, {}, 400, "bad_request"},
      {"protocol version 2", version_two, {}, 400, "unsupported_protocol"},
      {"bearer token sent", good, {"Authorization: Bearer tok-1"}, 400, "bad_request"},
      {"unknown session", other_session, {}, 403, "unknown_session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = post(url("/api/compute/session-challenges"), c.body, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.value("code", ""), c.code);
  }

  {
    // The braces release the mutex before the next request, so a handler that needs it is not
    // blocked while post waits. The suspension is never undone, so it comes after the table.
    std::lock_guard lock(state_.mutex);
    state_.organizations[0].suspended = true;
  }
  const auto suspended = post(url("/api/compute/session-challenges"), good);
  EXPECT_EQ(suspended.status, 403);
  EXPECT_EQ(suspended.body.value("code", ""), "organization_suspended");
}

TEST_F(SimSessionRoutesTest, RefreshVerifiesTheSignatureAndSpendsTheChallenge) {
  const std::string refresh = url("/api/compute/sessions/ses-1/refresh");
  // The challenge itself is genuine; only the signature made for it below comes from a foreign
  // key.
  const auto forged = post(url("/api/compute/session-challenges"), challenge_body(true));
  ASSERT_EQ(forged.status, 200);
  const auto bad = post(refresh, refresh_body(forged, make_key()));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body.value("code", ""), "invalid_signature");
  // The refused challenge is spent: even a good signature cannot use it now.
  const auto reused = post(refresh, refresh_body(forged, key_));
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(reused.body.value("code", ""), "unknown_challenge");

  const auto challenge = post(url("/api/compute/session-challenges"), challenge_body(true));
  ASSERT_EQ(challenge.status, 200);
  // The challenge was issued for ses-1 and the signature is right, so the session in the path is
  // the only mismatch.
  const auto other_path = post(url("/api/compute/sessions/ses-2/refresh"), refresh_body(challenge, key_));
  EXPECT_EQ(other_path.status, 403);

  // Asks for a new challenge, so the successful case does not depend on whether the refusal above
  // spent the previous one.
  const auto again = post(url("/api/compute/session-challenges"), challenge_body(true));
  const auto good = post(refresh, refresh_body(again, key_));
  ASSERT_EQ(good.status, 200);
  // The compute starts at 4 and only this refresh succeeds, so the result is 5; the challenges and
  // the refused refreshes must not have raised it.
  EXPECT_EQ(good.body["connectionEpoch"], 5);
  EXPECT_NE(good.body["apiAccessToken"], "tok-1");
}

TEST_F(SimSessionRoutesTest, SignalingCredentialsNeedTheComputesCurrentToken) {
  // The last row tells an accepted token from a refused one: tok-1 gets past the 401 check and
  // fails only later, with 503. Only the status is compared.
  const struct {
    std::string name;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"no bearer", {}, 401},
      {"foreign bearer", {"Authorization: Bearer tok-2"}, 401},
      {"current bearer but no NATS server", {"Authorization: Bearer tok-1"}, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(url("/api/compute/signaling-credentials"), "", c.headers).status, c.status);
  }
}

}  // namespace
}  // namespace velkor::testing
