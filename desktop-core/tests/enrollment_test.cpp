/*
 * Drives `enroll_machine` against a simulated platform, from the grant token to a saved identity
 * and a running daemon. `make_supervisor` has to run before `enroll`, which passes the fixture's
 * supervisor on. The successful runs are followed into the state file, the seed store, the sign-in
 * slot and the daemon slot; the refusals check the same places to show what stayed untouched.
 * Another test sends hand-made requests straight to the simulator, to show that it verifies the
 * proof the others rely on. The platform's records are read and changed under `platform_.mutex`.
 */
#include "desktop_core/enrollment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "client_core/http_client.h"
#include "compute_core/identity/grant_proof.h"
#include "compute_core/identity/onboarding_error.h"
#include "compute_core/identity/seed_store.h"
#include "onboarding/grant_exchange.h"
#include "onboarding_support.h"
#include "platform/credential_store.h"
#include "testing/dbus_session.h"
#include "testing/secret_service.h"

namespace velkor::desktop_core::test {
namespace {

using client_core::ErrorCode;
using compute_core::ApiError;
using compute_core::ComputeStatus;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class EnrollmentTest : public OnboardingWorld {
 protected:
  // Runs the enrolment to its end before returning. `supervisor_` is dereferenced, so a supervisor
  // must have been made.
  std::expected<void, ApiError> enroll(std::string origin, std::string grant,
                                       std::optional<std::string> owner) {
    return run(rt_, enroll_machine(std::move(origin), *supervisor_, std::move(grant), std::move(owner)));
  }
};

TEST_F(EnrollmentTest, EnrolmentSavesTheIdentityStartsTheDaemonAndForgetsTheSignIn) {
  // The seed goes to a real secret service.
  auto bus = testing::DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  auto secrets = testing::SecretService::start(**bus);
  ASSERT_TRUE(secrets) << secrets.error();
  auto& supervisor = make_supervisor(std::make_shared<compute_core::KeyringSeedStore>());
  // Taken before the enrolment, because the check further down is that emptying the slot raises it
  // by exactly one.
  const auto generation = supervisor.sign_in_slot().generation();

  ASSERT_TRUE(enroll(sim_->origin(), kGrant, kAccessToken)) << "enrolment failed";

  // Read back through a second store with a seed store of its own, so the result comes from what
  // was saved and not from anything the supervisor holds in memory.
  auto state =
      compute_core::ComputeStateStore(state_path(), std::make_shared<compute_core::KeyringSeedStore>())
          .load_persisted_state();
  ASSERT_TRUE(state && *state) << (state ? "no state" : state.error().text());
  testing::SimCompute compute;
  {
    // The record is copied out under the lock, so that the later comparisons need not hold it.
    std::lock_guard lock(platform_.mutex);
    ASSERT_EQ(platform_.computes.size(), 1u);
    compute = platform_.computes.begin()->second;
    EXPECT_TRUE(platform_.enrollment_grants.empty()) << "the grant is used up";
  }
  EXPECT_EQ((*state)->api_public_origin, sim_->origin());
  EXPECT_EQ((*state)->owner_user_id, "user-1");
  EXPECT_EQ((*state)->compute_id, compute.compute_id);
  EXPECT_EQ((*state)->workspace_id, "ws-1");
  EXPECT_EQ((*state)->public_nkey, compute.public_nkey);
  // Deriving the public key from the stored seed proves that the saved seed belongs to the key the
  // platform registered.
  EXPECT_EQ(common::NKeyPair::from_seed_text((*state)->nkey_seed)->public_key(), compute.public_nkey);
  EXPECT_THAT(read_text(state_path()), HasSubstr("\"nkey_seed\": \"\""));

  EXPECT_EQ(supervisor.sign_in_slot().generation(), generation + 1) << "the sign-in slot was emptied";
  EXPECT_EQ(supervisor.consent_owner(), "user-1");
  // Polled, because the daemon works in the background after the enrolment has returned. Exactly
  // one refresh request is expected by the time it is running.
  ASSERT_TRUE(
      eventually([&] { return running() && requests_to("/api/compute/sessions/{id}/refresh") == 1; }));
  EXPECT_EQ(std::get<ComputeStatus::Running>(status().value).identity.compute_id, compute.compute_id);
  EXPECT_TRUE(daemon_in_slot());
}

TEST_F(EnrollmentTest, WithoutAnOwnerTokenTheBodyCarriesAnEmptyOwnerAndNoOwnerIsKept) {
  make_supervisor();
  ASSERT_TRUE(enroll(sim_->origin(), kGrant, std::nullopt));

  const auto requests = sim_->requests_for("POST", "/api/compute/enrollments");
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].json_body();
  ASSERT_TRUE(body);
  // Gathered in the order sent, since the order is part of the form: the platform answers a body
  // with its keys out of order with 400, as a later test shows.
  std::vector<std::string> keys;
  for (const auto& [key, value] : body->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "grantToken", "publicNkey", "clientNonce",
                                            "signature", "ownerToken"}));
  EXPECT_EQ((*body)["ownerToken"], "");
  // The enrolment carries no bearer token; the platform refuses a request that has one.
  EXPECT_FALSE(requests[0].header("Authorization"));
  const auto state = stored_state();
  ASSERT_TRUE(state);
  // The missing owner is checked twice, as no value after loading and as null in the file.
  EXPECT_EQ(state->owner_user_id, std::nullopt);
  EXPECT_THAT(read_text(state_path()), HasSubstr("\"owner_user_id\": null"));
}

// Each case leaves the machine as it was: nothing saved, no daemon, the sign-in kept.
struct Refusal {
  const char* name;
  // Runs after the supervisor is made and before the counters are read; null when the case needs
  // no preparation.
  std::function<void(EnrollmentTest&)> arrange;
  std::string origin;  // empty: the simulator's
  std::string grant;
  std::string text;
  ErrorCode code;
};

// What these cases have in common is that the machine can decide them alone, so the simulator must
// not have seen an enrolment request.
TEST_F(EnrollmentTest, RefusalsBeforeTheRequestSendNothingAndChangeNothing) {
  const std::vector<Refusal> cases = {
      {"already enrolled",
       [](EnrollmentTest& t) {
         compute_core::PersistedComputeState state;
         state.api_public_origin = t.sim_->origin();
         state.nkey_seed = common::NKeyPair::create_user()->seed_text().value();
         // A failed assertion here leaves only the lambda; the test body goes on and then fails on
         // its own checks.
         ASSERT_TRUE(t.store_->save_persisted_state(state));
       },
       "", kGrant,
       "an enrolled identity already exists: recovery, not re-enrollment, repairs a broken identity",
       ErrorCode::alreadyEnrolled},
      {"grant token with padding", nullptr, "", std::string(kGrant) + "=",
       "machine identity protocol error: grant token must use unpadded canonical base64url",
       ErrorCode::unexpectedServerResponse},
      {"grant token of 31 bytes", nullptr, "", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg",
       "machine identity protocol error: grant token must be 32 bytes of unpadded canonical base64url",
       ErrorCode::unexpectedServerResponse},
      {"origin with a path", nullptr, "http://127.0.0.1:9/api", kGrant,
       "machine identity protocol error: http://127.0.0.1:9/api is not a usable API origin: an origin ends "
       "at the "
       "host and port, but this reads as host 127.0.0.1 with path /api",
       ErrorCode::unexpectedServerResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty directory. The identity saved by the first would otherwise turn the
    // refusals of all later ones into "already enrolled".
    std::filesystem::remove_all(dir_.path());
    make_supervisor();
    if (c.arrange) c.arrange(*this);
    // Read after `arrange`, because the first case saves an identity of its own and that must not
    // count as a write by the enrolment.
    const auto writes = seeds_->writes;
    const auto generation = supervisor_->sign_in_slot().generation();
    auto enrolled = enroll(c.origin.empty() ? sim_->origin() : c.origin, c.grant, kAccessToken);
    ASSERT_FALSE(enrolled);
    EXPECT_EQ(enrolled.error().text(), c.text);
    EXPECT_EQ(compute_core::command_error_from_api(enrolled.error()).code, c.code);
    EXPECT_EQ(requests_to("/api/compute/enrollments"), 0u);
    EXPECT_EQ(seeds_->writes, writes);
    EXPECT_FALSE(daemon_in_slot());
    EXPECT_EQ(supervisor_->sign_in_slot().generation(), generation);
  }
}

TEST_F(EnrollmentTest, AStoreThatCannotHoldTheSeedFailsBeforeTheDaemonSlotIsTaken) {
  // A session bus without a secret service: the probe's write is refused.
  auto bus = testing::DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  auto& supervisor = make_supervisor(std::make_shared<compute_core::KeyringSeedStore>());
  // Holding the slot shows that the probe's failure does not wait for it.
  auto held = supervisor.daemon_slot().try_lock();
  ASSERT_TRUE(held);

  auto enrolled = enroll(sim_->origin(), kGrant, kAccessToken);
  ASSERT_FALSE(enrolled);
  // Only the start is compared; what follows the colon is the keyring's own message.
  EXPECT_THAT(enrolled.error().text(),
              StartsWith("compute state cannot be stored here: the OS keyring did not take a write (service "
                         "com.velkor.desktop): "));
  EXPECT_EQ(compute_core::command_error_from_api(enrolled.error()).code, ErrorCode::secretStoreUnavailable);
  // Counts requests to every path, not just the enrolment one: a failed probe means nothing was
  // sent at all.
  EXPECT_EQ(sim_->requests().size(), 0u);
}

// The platform's answer, rewritten per case from a valid one for the key in the request.
struct AnswerCase {
  const char* name;
  // Gets a complete, valid answer and changes one thing in it, so a refusal can only come from
  // that change.
  std::function<void(nlohmann::ordered_json&)> rewrite;
  bool with_owner_token;
  std::string text;  // empty: the enrolment succeeds
};

TEST_F(EnrollmentTest, AnswersThatFailACheckSaveNothingAndKeepTheSignIn) {
  // The texts are compared as prefixes. Cases that give just this one pin down the kind of error
  // and leave the decoder's wording open.
  const std::string invalid_body = "machine identity protocol error: invalid response body: ";
  const std::vector<AnswerCase> cases = {
      {"protocol version 2", [](auto& a) { a["protocolVersion"] = 2; }, true,
       "machine identity protocol error: unsupported enrollment protocol version 2"},
      {"null credentials", [](auto& a) { a["credentials"] = nullptr; }, true,
       "machine identity protocol error: response is missing the credential bundle"},
      {"control protocol 2", [](auto& a) { a["credentials"]["controlProtocolVersion"] = 2; }, true,
       "machine identity protocol error: unsupported control protocol version 2"},
      {"another public key",
       [](auto& a) { a["credentials"]["publicNkey"] = common::NKeyPair::create_user()->public_key(); }, true,
       "machine identity protocol error: credential bundle names a different public NKey"},
      {"no owner id", [](auto& a) { a.erase("ownerUserId"); }, true,
       invalid_body + "missing field `ownerUserId`"},
      {"null owner id", [](auto& a) { a["ownerUserId"] = nullptr; }, true, invalid_body},
      {"an extra key", [](auto& a) { a["note"] = "x"; }, true, invalid_body},
      {"a bundle with a fourteenth key", [](auto& a) { a["credentials"]["extra"] = 1; }, true, invalid_body},
      {"no owner for a sign-in", [](auto& a) { a["ownerUserId"] = ""; }, true,
       "machine identity protocol error: server returned no owner for a enrollment with a sign-in"},
      {"an owner without a sign-in", [](auto& a) { a["ownerUserId"] = "user-1"; }, false,
       "machine identity protocol error: server returned an owner for a enrollment with no sign-in"},
      {"the array form",
       [](auto& a) {
         a = {a["protocolVersion"], a["credentials"], a["ownerUserId"]};
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    // The supervisor of the case before is shut down before the next is made, so that no daemon of
    // it runs on into this case.
    if (supervisor_) run(rt_, supervisor_->shutdown());
    make_supervisor();
    // Set again in every case, since the handler uses the `c` of that case.
    sim_->on("POST", "/api/compute/enrollments", [&](const testing::SimRequest& request) {
      const auto body = request.json_body().value();
      nlohmann::ordered_json answer;
      answer["protocolVersion"] = 1;
      // The public key is copied from the request, because an answer naming another key is
      // refused. The bundle has thirteen keys; the case that adds `extra` makes it fourteen.
      answer["credentials"] = {
          {"computeId", "cmp-9"},          {"orgId", "org-1"},
          {"workspaceId", "ws-1"},         {"publicNkey", body["publicNkey"]},
          {"sessionId", "ses-9"},          {"apiAccessToken", "t"},
          {"apiAccessExpiresAtUnixMs", 1}, {"natsUserJwt", ""},
          {"natsExpiresAtUnixMs", 1},      {"natsServers", nlohmann::ordered_json::array()},
          {"connectionEpoch", 1},          {"inventoryRevision", 0},
          {"controlProtocolVersion", 1}};
      // The owner in the answer follows the token in the request, so the unchanged answer is
      // consistent either way. Two of the cases break this pairing, one in each direction.
      answer["ownerUserId"] = body["ownerToken"] == "" ? "" : "user-1";
      c.rewrite(answer);
      return testing::SimResponse::json(200, answer);
    });
    const auto generation = supervisor_->sign_in_slot().generation();
    auto enrolled = enroll(sim_->origin(), kGrant,
                           c.with_owner_token ? std::optional<std::string>(kAccessToken) : std::nullopt);
    // Only the array form gets here: the same three values by position, in the order protocol
    // version, credentials, owner. The decoder has to take it as it takes the object.
    if (c.text.empty()) {
      EXPECT_TRUE(enrolled);
      EXPECT_TRUE(stored_state());
      continue;
    }
    ASSERT_FALSE(enrolled);
    EXPECT_THAT(enrolled.error().text(), StartsWith(c.text));
    EXPECT_EQ(compute_core::command_error_from_api(enrolled.error()).code,
              ErrorCode::unexpectedServerResponse);
    EXPECT_FALSE(std::filesystem::exists(state_path()));
    // The answer is checked before anything is saved, so a refused one has left neither a seed nor
    // a state file behind.
    EXPECT_EQ(seeds_->writes, 0);
    EXPECT_FALSE(daemon_in_slot());
    EXPECT_EQ(supervisor_->sign_in_slot().generation(), generation);
    EXPECT_TRUE(status().is<ComputeStatus::NotEnrolled>());
  }
}

// The platform's side must hold the agent to the proof, or the tests above would pass a broken one.
struct TamperedRequest {
  const char* name;
  // Applied after the proof is built, so the signature still covers the original values and not
  // the changed ones.
  std::function<void(nlohmann::ordered_json&, std::vector<client_core::HttpHeader>&)> tamper;
  // Changes only the origin that is signed; the request itself still goes to the simulator.
  std::string proof_origin;  // empty: the simulator's
  int status;
};

TEST_F(EnrollmentTest, ThePlatformRefusesRequestsWhoseProofOrFormDoesNotHold) {
  const auto key = common::NKeyPair::create_user().value();
  auto http = client_core::HttpClient::create();
  ASSERT_TRUE(http) << http.error().text();
  // The order matters at the end: the untouched request uses up the grant, and the same grant is
  // then refused with 403. Its 200 also shows that none of the refused requests before it consumed
  // the grant. A proof that does not match gives 401, a malformed request 400.
  const std::vector<TamperedRequest> cases = {
      {"another nonce", [](auto& body, auto&) { body["clientNonce"] = std::string(43, 'A'); }, "", 401},
      {"another owner token", [](auto& body, auto&) { body["ownerToken"] = "someone-else"; }, "", 401},
      {"signed for another origin", nullptr, "http://127.0.0.1:1", 401},
      {"keys out of order",
       [](auto& body, auto&) {
         auto owner = body["ownerToken"];
         body.erase("ownerToken");
         // Builds the object again with `ownerToken` in front. Keys and values stay the same, so
         // only the order can be the reason for the refusal.
         nlohmann::ordered_json reordered{{"ownerToken", owner}};
         for (auto& [k, v] : body.items()) reordered[k] = v;
         body = reordered;
       },
       "", 400},
      {"a bearer token",
       [](auto&, auto& headers) {
         headers.push_back({"Authorization", "Bearer x"});
       },
       "", 400},
      {"the untouched request", nullptr, "", 200},
      {"the grant used again", nullptr, "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto origin = c.proof_origin.empty() ? sim_->origin() : c.proof_origin;
    // Built anew for each case with the same key, so the changes of one case do not carry over to
    // the next.
    auto proof = compute_core::build_grant_proof(origin, key, compute_core::kEnrollmentProofProfile, kGrant,
                                                 std::string(kAccessToken));
    ASSERT_TRUE(proof);
    auto body = onboarding_detail::grant_request_body(compute_core::kEnrollmentProofProfile, kGrant, *proof,
                                                      std::string(kAccessToken));
    std::vector<client_core::HttpHeader> headers{{"Content-Type", "application/json"}};
    if (c.tamper) c.tamper(body, headers);
    auto answer =
        (*http)->perform({"POST", sim_->origin() + "/api/compute/enrollments", headers, body.dump()});
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
}

// The grant is well formed, so it passes the local checks and the refusal comes from the platform.
// The 403 must reach the caller as a rejected grant and not as a general server error.
TEST_F(EnrollmentTest, AGrantThePlatformRefusesIsARejectedGrant) {
  make_supervisor();
  auto enrolled = enroll(sim_->origin(), kOtherGrant, kAccessToken);
  ASSERT_FALSE(enrolled);
  EXPECT_THAT(enrolled.error().text(), StartsWith("machine identity denied (HTTP 403): "));
  EXPECT_EQ(compute_core::command_error_from_api(enrolled.error()).code, ErrorCode::grantRejected);
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

// The platform enrols the machine, then loses the connection before answering. The request is not sent
// again (a second copy would find its grant used up, or enrol the machine twice): the person is told the
// platform could not be reached, and this machine keeps nothing. The sign-in's own requests leave a
// kept-alive connection to the platform, which the enrolment would otherwise ride.
TEST_F(EnrollmentTest, AnEnrolmentWhoseConnectionClosesUnansweredIsSentOnceAndSavesNothing) {
  auto http = client_core::HttpClient::create();
  ASSERT_TRUE(http) << http.error().text();
  for (const bool after_another_request : {false, true}) {
    SCOPED_TRACE(after_another_request ? "over a kept connection" : "over a new connection");
    std::filesystem::remove_all(dir_.path());
    if (supervisor_) run(rt_, supervisor_->shutdown());
    make_supervisor();
    {
      // The platform acts on the request in each round, so the first one leaves a compute behind
      // and uses up the grant. Both are reset here, or the second round would find two computes or
      // be refused.
      std::lock_guard lock(platform_.mutex);
      platform_.computes.clear();
      platform_.enrollment_grants[kGrant] = {"org-1", "ws-1"};
    }
    // Forgets the requests of the round before, so that the count of one below covers this round's
    // enrolment alone.
    sim_->clear_requests();
    if (after_another_request) {
      const auto answered = run(rt_, (*http)->send({"GET", sim_->origin() + "/api/users/me"}));
      ASSERT_TRUE(answered) << answered.error().text();
    }
    // The simulator still processes the request and only withholds the answer, which is why a
    // compute exists on its side although the enrolment fails here.
    sim_->script("POST", "/api/compute/enrollments", {testing::SimAnswer::close_unanswered()});
    const auto generation = supervisor_->sign_in_slot().generation();
    const auto writes = seeds_->writes;

    auto enrolled = enroll(sim_->origin(), kGrant, kAccessToken);
    ASSERT_FALSE(enrolled);
    EXPECT_THAT(enrolled.error().text(), StartsWith("machine identity transport error: "));
    // A lost connection is reported as being offline, not as a rejected grant, although the
    // platform has in fact used the grant.
    EXPECT_EQ(compute_core::command_error_from_api(enrolled.error()).code, ErrorCode::offline);
    EXPECT_EQ(requests_to("/api/compute/enrollments"), 1u);
    {
      std::lock_guard lock(platform_.mutex);
      EXPECT_EQ(platform_.computes.size(), 1u) << "the platform acted on the request";
    }
    EXPECT_FALSE(std::filesystem::exists(state_path()));
    EXPECT_EQ(seeds_->writes, writes);
    EXPECT_FALSE(daemon_in_slot());
    EXPECT_EQ(supervisor_->sign_in_slot().generation(), generation);
    EXPECT_TRUE(status().is<ComputeStatus::NotEnrolled>());
  }
}

// Stands in for a daemon whose state file was removed behind its back: it ends when its token is
// cancelled, after one more step a stop must wait for, and records how many enrolment requests the
// platform had seen by then.
boost::asio::awaitable<void> stale_daemon(runtime::CancellationToken token, runtime::BlockingPool& pool,
                                          const testing::PlatformSimulator& sim,
                                          std::atomic<int>& requests_seen) {
  co_await token.cancelled();
  // One more suspension after the cancellation. A stop that cancelled without joining could let
  // the request go out before the count below is taken.
  co_await pool.run([] {});
  requests_seen = static_cast<int>(sim.requests_for("POST", "/api/compute/enrollments").size());
}

TEST_F(EnrollmentTest, ADaemonStillInTheSlotEndsBeforeTheRequestGoesOut) {
  make_supervisor();
  // The slot's lock is released when this lambda returns. Held any longer, it would block the
  // enrolment, which has to take the slot to stop the daemon.
  auto place_stale_daemon = [&](std::atomic<int>& requests_seen) {
    runtime::CancellationToken token;
    auto task = runtime::spawn(rt_.executor(), stale_daemon(token, rt_.blocking(), *sim_, requests_seen));
    auto slot = supervisor_->daemon_slot().try_lock();
    ASSERT_TRUE(slot);
    **slot = DaemonHandle(token, std::move(task));
  };

  // A refused grant: the stale daemon is stopped all the same, and the status no longer claims it.
  std::atomic<int> seen_by_first{-1};
  place_stale_daemon(seen_by_first);
  supervisor_->publish_status(ComputeStatus::running({}));
  ASSERT_FALSE(enroll(sim_->origin(), kOtherGrant, kAccessToken));
  // Zero means that the daemon had ended before the first enrolment request reached the platform.
  EXPECT_EQ(seen_by_first.load(), 0);
  EXPECT_FALSE(daemon_in_slot());
  EXPECT_EQ(status(), ComputeStatus::not_enrolled());

  std::atomic<int> seen_by_second{-1};
  place_stale_daemon(seen_by_second);
  ASSERT_TRUE(enroll(sim_->origin(), kGrant, kAccessToken));
  // The one request seen is the refused one from the first half, as the simulator's record was not
  // cleared. A count of 2 would mean that the second request went out while the daemon was still
  // running.
  EXPECT_EQ(seen_by_second.load(), 1);
  // The slot now holds the daemon that the successful enrolment started in place of the stale one.
  EXPECT_TRUE(eventually([&] { return running() && daemon_in_slot(); }));
}

}  // namespace
}  // namespace velkor::desktop_core::test
