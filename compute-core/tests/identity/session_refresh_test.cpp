// The machine-session refresh: the proof check as a pure function (payload faults and epoch rules),
// then one attempt and the retry loop against the platform simulator's session routes, with scripted
// faults and a manual clock so every wait of the loop is pinned to the second without sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client_core/api_origin.h"
#include "common/log.h"
#include "compute_core/identity/grant_proof.h"
#include "compute_core/identity/session_refresh.h"
#include "runtime/clock.h"
#include "testing/eventually.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace velkor::compute_core {
namespace {

using client_core::MachineIdentityError;
using testing::SimAnswer;
using testing::SimResponse;
using namespace std::chrono_literals;

// Real-time limit on a blocking wait in these tests. The refresh loop's own waits run on the
// manual clock, so this only decides how long a stuck run hangs before it fails.
constexpr auto kRefreshWait = std::chrono::seconds(30);
// Log target the daemon lines are filtered by; SetUp lowers this logger to debug level.
constexpr std::string_view kDaemonTarget = "velkor_compute_core::daemon";
const std::string kChallengeRoute = "/api/compute/session-challenges";
// The `{id}` form names the route when answers are scripted or requests are looked up; the target
// that really goes out carries the encoded session id in that place.
const std::string kRefreshRoute = "/api/compute/sessions/{id}/refresh";

// ---- the proof payload, laid out by hand ----------------------------------------------------------

struct PayloadFields {
  // Kept apart from `fields` because it is framed differently: a zero byte ends it, where a field
  // has its length in front.
  std::string domain{kSessionRefreshDomain};
  std::vector<std::string> fields;
  std::string trailing;  // bytes after the last field
};

// Most significant byte first: the shift runs 24, 16, 8, 0, so 9 becomes 00 00 00 09.
void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Eight bytes, most significant first. The cast to unsigned keeps the bit pattern of a negative
// epoch, so INT64_MIN comes out as 80 followed by seven zero bytes, and 5 as seven zero bytes and
// 05.
std::string epoch_bytes(std::int64_t epoch) {
  std::string out;
  const auto raw = static_cast<std::uint64_t>(epoch);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(raw >> shift));
  return out;
}

// The tests change fields by index, so this order is fixed: 0 origin, 1 context, 2 compute, 3
// session, 4 challenge, 5 the 32-byte server nonce, 6 the epoch, 7 the one-byte rotation flag.
PayloadFields valid_fields(std::string_view origin, std::int64_t epoch, bool rotate) {
  return PayloadFields{
      std::string(kSessionRefreshDomain),
      {std::string(origin), std::string(kSessionRefreshContext), "cmp-1", "ses-1", "chl-1",
       std::string(32, '\x5a'), epoch_bytes(epoch), std::string(1, rotate ? '\x01' : '\x00')},
      ""};
}

// Writes the domain, one zero byte, then each field behind its four-byte length. Lengths come from
// the fields as they stand, so a changed field is still framed correctly; framing faults have to
// come from `trailing` or from cutting the result.
std::string lay_out(const PayloadFields& p) {
  std::string out = p.domain;
  out.push_back('\0');
  for (const auto& field : p.fields) {
    append_u32(out, static_cast<std::uint32_t>(field.size()));
    out += field;
  }
  return out + p.trailing;
}

// A protocol error yields its bare message, which is what the case tables hold. Any other kind
// falls back to its full text, so a case that ends in the wrong kind of error fails with something
// readable.
std::string error_text(const MachineIdentityError& error) {
  if (const auto* protocol = error.get_if<MachineIdentityError::Protocol>()) return protocol->message;
  return error.text();
}

// ---- check_challenge_proof ------------------------------------------------------------------------

// The checks run in a fixed order (framing, domain, field count, our own fields, server nonce, rotation
// flag, connection epoch); a payload with several faults is reported by the first.
TEST(CheckChallengeProof, PayloadFaultsAreReportedInTheOrderOfTheChecks) {
  const std::string origin = "https://api.example.test";
  const std::string malformed = "malformed challenge proof payload";
  const std::string mismatch = "challenge proof payload does not match this machine identity";
  const std::string rotation = "challenge proof payload asserts a rotation we did not request";

  // Starts from a fresh valid payload each time and changes it before it is laid out, so a case
  // has only the faults it names and none carries over to the next.
  auto with = [&](auto change) {
    PayloadFields p = valid_fields(origin, 5, false);
    change(p);
    return lay_out(p);
  };
  std::string truncated_wrong_domain = with([](PayloadFields& p) { p.domain = "other-domain"; });
  // Cuts the byte of the rotation flag, whose length still says 1. The payload now has a framing
  // fault besides its wrong domain, and the framing fault must be the one reported.
  truncated_wrong_domain.pop_back();

  // The framing cases turn on the four-byte length: two stray bytes are too few to hold one, and a
  // length of 9 with only "zz" behind it runs past the end. That string is built with an explicit
  // size of 6 because it begins with zero bytes.
  const struct {
    std::string name;
    std::string payload;
    std::string message;
  } cases[] = {
      {"empty", "", malformed},
      {"no zero byte", std::string(kSessionRefreshDomain), malformed},
      {"two stray bytes after eight fields", with([](PayloadFields& p) { p.trailing = "xy"; }), malformed},
      {"field longer than the rest",
       with([](PayloadFields& p) { p.trailing = std::string("\0\0\0\x09zz", 6); }), malformed},
      {"wrong domain and a truncated field", truncated_wrong_domain, malformed},
      {"wrong domain", with([](PayloadFields& p) { p.domain = "velkor-compute-session-refresh-v2"; }),
       "challenge proof payload has an unexpected domain"},
      {"nothing after the zero byte", std::string(kSessionRefreshDomain) + std::string(1, '\0'),
       "challenge proof payload has an unexpected field count"},
      {"nine fields", with([](PayloadFields& p) { p.fields.push_back("extra"); }),
       "challenge proof payload has an unexpected field count"},
      {"origin with a trailing slash", with([&](PayloadFields& p) { p.fields[0] = origin + "/"; }), mismatch},
      {"other context", with([](PayloadFields& p) { p.fields[1] = "velkor-compute-sessions"; }), mismatch},
      {"other compute", with([](PayloadFields& p) { p.fields[2] = "cmp-2"; }), mismatch},
      {"other session", with([](PayloadFields& p) { p.fields[3] = "ses-2"; }), mismatch},
      {"other challenge", with([](PayloadFields& p) { p.fields[4] = "chl-2"; }), mismatch},
      {"31-byte nonce", with([](PayloadFields& p) { p.fields[5].pop_back(); }),
       "challenge proof payload has an invalid server nonce"},
      {"bad nonce before bad flag", with([](PayloadFields& p) {
         // Both faults at once: a 31-byte nonce and a flag that asserts a rotation. The nonce
         // comes first in the checks.
         p.fields[5].pop_back();
         p.fields[7] = "\x01";
       }),
       "challenge proof payload has an invalid server nonce"},
      {"rotation asserted", with([](PayloadFields& p) { p.fields[7] = "\x01"; }), rotation},
      {"two-byte flag", with([](PayloadFields& p) { p.fields[7] = std::string(2, '\0'); }), rotation},
      {"bad flag before bad epoch", with([](PayloadFields& p) {
         // A flag of 2 is neither of the two values the payload uses, and the epoch is a byte
         // short as well; the flag must be reported although its field lies after the epoch.
         p.fields[7] = "\x02";
         p.fields[6].pop_back();
       }),
       rotation},
      {"seven-byte epoch", with([](PayloadFields& p) { p.fields[6].pop_back(); }),
       "challenge proof payload has an invalid connection epoch"},
      {"epoch behind", with([](PayloadFields& p) { p.fields[6] = epoch_bytes(4); }),
       "challenge proof payload names connection epoch 4, behind this machine's 5: the API does not know "
       "this "
       "machine session"},
      {"epoch with the sign bit set", with([](PayloadFields& p) { p.fields[6] = epoch_bytes(INT64_MIN); }),
       "challenge proof payload names connection epoch -9223372036854775808, behind this machine's 5: the "
       "API "
       "does not know this machine session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The machine's own side stays the same for all cases: epoch 5 and no rotation. The payload
    // epoch is read as signed, which is why the one with the sign bit set counts as behind 5 and
    // not far ahead of it.
    auto checked =
        check_challenge_proof(common::as_bytes(c.payload), origin, "cmp-1", "ses-1", "chl-1", 5, false);
    ASSERT_FALSE(checked) << "accepted with epoch " << *checked;
    EXPECT_EQ(error_text(checked.error()), c.message);
  }
}

// The machine stands at epoch 5 throughout. An equal epoch passes with or without rotation; an
// epoch ahead passes only when a rotation was requested, because a plain renewal would have to
// keep an epoch the machine does not hold.
TEST(CheckChallengeProof, EpochRulesDependOnRotation) {
  const std::string origin = "https://api.example.test";
  const struct {
    std::int64_t observed;
    bool rotate;
    // Empty when the check must refuse with an epoch mismatch.
    std::optional<std::int64_t> accepted;
  } cases[] = {
      {5, false, 5},
      {5, true, 5},  // the bundle must then carry a greater epoch
      {7, true, 7},
      {7, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("observed " + std::to_string(c.observed) +
                 (c.rotate ? " with rotation" : " without rotation"));
    // The same `rotate` goes into the payload and into the call below, so the flag check passes
    // and the epoch alone decides the case.
    const auto payload = lay_out(valid_fields(origin, c.observed, c.rotate));
    auto checked =
        check_challenge_proof(common::as_bytes(payload), origin, "cmp-1", "ses-1", "chl-1", 5, c.rotate);
    if (c.accepted) {
      ASSERT_TRUE(checked) << checked.error().text();
      EXPECT_EQ(*checked, *c.accepted);
    } else {
      ASSERT_FALSE(checked);
      // Own epoch first, the API's second. The literal 7 fits because the only refused case
      // observes 7.
      EXPECT_EQ(checked.error(), MachineIdentityError(MachineIdentityError::EpochMismatch{5, 7}));
      EXPECT_EQ(checked.error().text(), "this machine is at connection epoch 5 and the API at 7");
    }
  }
}

// ---- against the simulator ------------------------------------------------------------------------

class RecordingNotifier final : public SuspensionNotifier {
 public:
  // Runs on the io thread while the test thread reads the results, hence the mutex. An asio
  // awaitable does nothing until it is awaited, so a call is counted only if the loop awaited it.
  // The lock is never held across a suspension point.
  boost::asio::awaitable<void> notify_organization_suspended(const MachineIdentityError& error) override {
    std::lock_guard lock(mu_);
    ++calls_;
    last_ = error;
    co_return;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::optional<MachineIdentityError> last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  int calls_ = 0;
  std::optional<MachineIdentityError> last_;
};

// The code matters as much as the status: a 409 with `challenge_in_progress` is retried, while a
// 409 with `conflict` ends the call.
SimResponse json_refusal(int status, std::string_view code) {
  return SimResponse::json(status, {{"code", code}, {"message", "refused by the test"}});
}

// No value leaves the header out altogether, which is a different case from a header of "0".
SimResponse rate_limited(std::optional<std::string> retry_after) {
  auto response = json_refusal(429, "rate_limited");
  if (retry_after) response.headers.set("Retry-After", *retry_after);
  return response;
}

// Two threads work here. The test thread scripts answers, sets the session and moves the clock;
// the io thread runs the refresh coroutine. They meet through the future that `start` returns,
// through the clock, and through the state guarded by `session_mu_` and `platform_.mutex`.
class SessionRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A refresh entered while paused logs its retries at debug level, and a test reads those
    // lines.
    common::logger(kDaemonTarget)->set_level(spdlog::level::debug);
    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    {
      std::lock_guard lock(platform_.mutex);
      platform_.api_origin = sim_->origin();
      // Must agree with the initial `session_` (ses-1, epoch 5) and with `key_`, or the first
      // refresh of a test would be refused. The 3 is the inventory revision that a refreshed
      // bundle brings back.
      platform_.computes["cmp-1"] =
          testing::SimCompute{"cmp-1", "org-1", "ws-1", key_.public_key(), "ses-1", "", 5, 3, "token-0"};
    }
    testing::register_session_routes(*sim_, platform_);
    auto api = client_core::build_api_client(sim_->origin());
    ASSERT_TRUE(api) << api.error().text();
    api_ = *api;
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // The work guard keeps `run` from returning by itself, so the context has to be stopped before
    // the join. After the join no coroutine runs any more, and the members can be destroyed.
    io_.stop();
    io_thread_.join();
  }

  // Called by the initializer of `key_`, before SetUp runs. It uses EXPECT because the ASSERT
  // macros return without a value and so do not compile in a function that returns one.
  static common::NKeyPair make_key() {
    auto key = common::NKeyPair::create_user();
    EXPECT_TRUE(key);
    return *key;
  }

  void set_session(MachineSession session) {
    std::lock_guard lock(session_mu_);
    session_ = std::move(session);
  }

  // The coroutine is spawned on `io_` and runs on the io thread; the caller gets a future at once
  // and can drive the clock meanwhile. The session is passed as a source and not as a value, so
  // the loop can read it again for a later attempt, and `session_reads_` counts those reads.
  std::future<std::expected<CredentialBundle, ApiError>> start(bool rotate, bool paused = false) {
    MachineSessionSource source = [this] {
      std::lock_guard lock(session_mu_);
      ++session_reads_;
      return session_;
    };
    return boost::asio::co_spawn(
        io_, refresh_session_with_retry(api_, key_, std::move(source), notifier_, rotate, paused, clock_),
        boost::asio::use_future);
  }

  // A loop that sleeps once more than the test expects ends up here, since nobody advances the
  // clock for it. The failure is recorded first; the error returned after it only gives the caller
  // a value to go on with.
  std::expected<CredentialBundle, ApiError> finish(
      std::future<std::expected<CredentialBundle, ApiError>>& f) {
    if (f.wait_for(kRefreshWait) != std::future_status::ready) {
      ADD_FAILURE() << "the refresh did not finish";
      return std::unexpected(ApiError(ApiError::NotEnrolled{}));
    }
    return f.get();
  }

  // Waits (bounded) until the loop has gone to sleep on the clock.
  void wait_for_sleeper() {
    // Polls in real time, every millisecond, because the loop reaches its sleep on the other
    // thread. A timeout is not reported here; callers check the sleeper count or the requests
    // themselves.
    testing::eventually([&] { return clock_.sleeper_count() != 0; }, kRefreshWait, 1ms);
  }

  // The loop must be asleep for exactly `wait`; then time moves on by it. (Once woken the loop may
  // sleep again at once, so the wait is read from its deadline, not probed by advancing around it.)
  void expect_wait(std::chrono::seconds wait) {
    wait_for_sleeper();
    // Exactly one sleeper, so that the next deadline can only belong to the loop under test.
    ASSERT_EQ(clock_.sleeper_count(), 1u)
        << "the loop did not go to sleep before a " << wait.count() << " s wait";
    const auto due = clock_.next_deadline();
    ASSERT_TRUE(due);
    // Compared to the nanosecond: the clock stands still between advances, so a jittered or
    // rounded wait would show.
    ASSERT_EQ(*due - clock_.now(), std::chrono::nanoseconds(wait))
        << "the loop's wait was not " << wait.count() << " s";
    // Moves exactly onto the deadline, which wakes the loop for its next attempt. If an assertion
    // above failed, the time does not move and the loop stays asleep.
    clock_.advance(wait);
  }

  std::size_t challenges_sent() const { return sim_->requests_for("POST", kChallengeRoute).size(); }

  // Reads the platform's side of the epoch, under the lock because the simulator's routes use the
  // same state.
  std::uint64_t platform_epoch() {
    std::lock_guard lock(platform_.mutex);
    return platform_.computes["cmp-1"].connection_epoch;
  }

  std::unique_ptr<testing::PlatformSimulator> sim_;
  testing::SimPlatformState platform_;
  common::NKeyPair key_ = make_key();
  runtime::ManualClock clock_;
  RecordingNotifier notifier_;
  std::mutex session_mu_;
  // What the source hands out until a test calls `set_session`. A refresh does not write its
  // result back here, so a test that goes on after a rotation must set the new epoch itself.
  MachineSession session_{"cmp-1", "ses-1", 5};
  // Written on the io thread under the lock; a test reads it without the lock only after the
  // future is ready.
  int session_reads_ = 0;
  common::LogCapture logs_;
  client_core::ApiClient api_;
  // Members are destroyed in reverse order, so the context goes before the clock, the notifier and
  // the key declared above it, which a refresh left unfinished may still refer to.
  boost::asio::io_context io_;
  // Keeps `run` going while no coroutine is active, so the io thread started in SetUp is still
  // there when a test spawns its first or second refresh.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread io_thread_;
};

// Two refreshes in a row: the rotation takes the epoch from 5 to 6 on both the bundle and the
// platform, and the renewal then stays at 6.
TEST_F(SessionRefreshTest, RotationMovesToANewEpochAndRenewalKeepsIt) {
  auto rotated_future = start(/*rotate=*/true);
  auto rotated = finish(rotated_future);
  ASSERT_TRUE(rotated) << rotated.error().text();
  EXPECT_EQ(rotated->connection_epoch, 6u);
  EXPECT_EQ(rotated->session_id, "ses-1");
  EXPECT_EQ(rotated->public_nkey, key_.public_key());
  EXPECT_EQ(rotated->inventory_revision, 3u);
  EXPECT_EQ(platform_epoch(), 6u);

  // Takes over the rotated epoch as the daemon would. With 5 left here the platform would be ahead
  // at 6, and the renewal would end in an epoch mismatch.
  set_session({"cmp-1", "ses-1", 6});
  auto renewed_future = start(/*rotate=*/false);
  auto renewed = finish(renewed_future);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->connection_epoch, 6u);
  // Same epoch but another token: the renewal really issued new credentials.
  EXPECT_NE(renewed->api_access_token, rotated->api_access_token);

  // The simulator refuses any other key order or a bearer token; here we pin what went out.
  for (const auto& request : sim_->requests()) {
    EXPECT_FALSE(request.header("Authorization")) << request.target;
  }
  const auto challenges = sim_->requests_for("POST", kChallengeRoute);
  ASSERT_EQ(challenges.size(), 2u);
  // The whole body is compared as text, so key order and spacing are pinned along with the values.
  EXPECT_EQ(challenges[0].body,
            R"({"protocolVersion":1,"computeId":"cmp-1","sessionId":"ses-1","publicNkey":")" +
                key_.public_key() + R"(","rotateConnectionEpoch":true})");
  EXPECT_EQ(clock_.sleeper_count(), 0u);
}

// The id holds what would break a path if pasted in raw: slashes that add segments, dots that
// climb, a space, and a question mark that starts a query. Encoded, the slash becomes %2F, the
// space %20 and the question mark %3F, while the dots may stay.
TEST_F(SessionRefreshTest, SessionIdEntersTheRefreshPathAsOneEncodedSegment) {
  const std::string odd = "ses/../x y?";
  {
    std::lock_guard lock(platform_.mutex);
    // Platform and machine must both use the odd id; otherwise the refresh would fail for an
    // unknown session before the path is put to the test.
    platform_.computes["cmp-1"].session_id = odd;
  }
  set_session({"cmp-1", odd, 5});
  auto future = start(false);
  auto bundle = finish(future);
  ASSERT_TRUE(bundle) << bundle.error().text();
  const auto refreshes = sim_->requests_for("POST", kRefreshRoute);
  // The lookup goes by the route with `{id}`, so a hit also shows that the id arrived as a single
  // segment.
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].target, "/api/compute/sessions/ses%2F..%2Fx%20y%3F/refresh");
}

// Each case spoils either the challenge answer or the credentials bundle. Whatever the fault, the
// call must end as a denied session after one challenge, since asking again would not mend an
// answer that breaks the protocol.
TEST_F(SessionRefreshTest, AnswersThatFailTheChecksEndTheCallWithoutRetry) {
  // Valid for this origin, for epoch 5 and for challenge chl-1. Changing only `challengeId` in the
  // answer therefore leaves a payload that names another challenge.
  const std::string payload =
      common::encode_base64url(common::as_bytes(lay_out(valid_fields(sim_->origin(), 5, false))));
  auto challenge = [&](nlohmann::ordered_json body) {
    return SimAnswer::respond(SimResponse::json(200, body));
  };
  nlohmann::ordered_json good{
      {"protocolVersion", 1}, {"challengeId", "chl-1"}, {"proofPayload", payload}, {"expiresAtUnixMs", 1}};
  auto changed = [&](auto change) {
    auto body = good;
    change(body);
    return challenge(body);
  };
  // A complete bundle of thirteen keys that fits the machine and a renewal at epoch 5, before
  // `change` spoils it. Left unchanged it is wrong only for a rotation, which needs an epoch
  // greater than the observed 5.
  auto bundle = [&](auto change) {
    nlohmann::ordered_json body{
        {"computeId", "cmp-1"},          {"orgId", "org-1"},
        {"workspaceId", "ws-1"},         {"publicNkey", key_.public_key()},
        {"sessionId", "ses-1"},          {"apiAccessToken", "t"},
        {"apiAccessExpiresAtUnixMs", 1}, {"natsUserJwt", "j"},
        {"natsExpiresAtUnixMs", 1},      {"natsServers", nlohmann::ordered_json::array()},
        {"connectionEpoch", 5},          {"inventoryRevision", 0},
        {"controlProtocolVersion", 1}};
    change(body);
    return SimAnswer::respond(SimResponse::json(200, body));
  };

  // The oversized payload is 4100 characters, a multiple of four, and would decode to 3075 zero
  // bytes. Its encoding is in order, so only the length limit can refuse it.
  const struct {
    std::string name;
    bool rotate;
    // In the bundle cases the challenge comes from the route itself, so the refresh passes a
    // genuine proof at epoch 5 before it meets the scripted bundle.
    std::optional<SimAnswer> challenge_answer;  // the routes' own answer when absent
    std::optional<SimAnswer> refresh_answer;
    std::string starts_with;
  } cases[] = {
      {"fifth key", false, changed([](auto& b) { b["extra"] = 1; }), std::nullopt,
       "invalid response body: unknown field `extra`"},
      {"expiry missing", false, changed([](auto& b) { b.erase("expiresAtUnixMs"); }), std::nullopt,
       "invalid response body: missing field `expiresAtUnixMs`"},
      {"challenge version", false, changed([](auto& b) { b["protocolVersion"] = 2; }), std::nullopt,
       "unsupported challenge protocol version 2"},
      {"padded payload", false, changed([&](auto& b) { b["proofPayload"] = payload + "="; }), std::nullopt,
       "challenge proof payload must use unpadded canonical base64url"},
      {"payload over 4096 characters", false,
       changed([](auto& b) { b["proofPayload"] = std::string(4100, 'A'); }), std::nullopt,
       "challenge proof payload must use unpadded canonical base64url"},
      {"payload for another challenge", false, changed([](auto& b) { b["challengeId"] = "chl-2"; }),
       std::nullopt, "challenge proof payload does not match this machine identity"},
      {"bundle control version", false, std::nullopt,
       bundle([](auto& b) { b["controlProtocolVersion"] = 2; }), "unsupported control protocol version 2"},
      {"bundle for another session", false, std::nullopt, bundle([](auto& b) { b["sessionId"] = "ses-2"; }),
       "refreshed credentials identify a different machine session"},
      {"bundle for another key", false, std::nullopt, bundle([](auto& b) { b["publicNkey"] = "UOTHER"; }),
       "refreshed credentials identify a different machine session"},
      {"bundle with a fourteenth key", false, std::nullopt, bundle([](auto& b) { b["extra"] = 1; }),
       "invalid response body: unknown field `extra`"},
      {"renewal that moved the epoch", false, std::nullopt, bundle([](auto& b) { b["connectionEpoch"] = 6; }),
       "refreshed connection epoch 6 contradicts observed epoch 5"},
      {"rotation that kept the epoch", true, std::nullopt, bundle([](auto&) {}),
       "refreshed connection epoch 5 contradicts observed epoch 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request count below is per case, while the simulator lives through all of them.
    sim_->clear_requests();
    if (c.challenge_answer) sim_->script("POST", kChallengeRoute, {*c.challenge_answer});
    if (c.refresh_answer) sim_->script("POST", kRefreshRoute, {*c.refresh_answer});
    auto future = start(c.rotate);
    auto result = finish(future);
    ASSERT_FALSE(result);
    const auto* denied = result.error().get_if<ApiError::SessionDenied>();
    ASSERT_NE(denied, nullptr) << result.error().text();
    EXPECT_TRUE(error_text(denied->error).starts_with(c.starts_with)) << error_text(denied->error);
    EXPECT_EQ(result.error().text(), "machine session refresh denied: " + denied->error.text() +
                                         ". Issue a recovery grant and run recovery to repair this identity");
    // A retry would show twice: as a second challenge here, and before that as a timeout in
    // `finish`, because nothing advances the clock.
    EXPECT_EQ(challenges_sent(), 1u);
    // The scripted answer was used up, so the failure came from it, and nothing is left over for
    // the next case.
    EXPECT_EQ(sim_->pending_answers(), 0u);
  }
}

TEST_F(SessionRefreshTest, EpochAheadOfTheMachineIsAMismatchForRenewalAndAcceptedForRotation) {
  {
    std::lock_guard lock(platform_.mutex);
    // Puts the platform two epochs ahead of the machine, which stays at 5 for both calls below.
    platform_.computes["cmp-1"].connection_epoch = 7;
  }
  auto renewal_future = start(false);
  auto renewal = finish(renewal_future);
  ASSERT_FALSE(renewal);
  EXPECT_EQ(
      renewal.error(),
      ApiError(ApiError::SessionDenied{MachineIdentityError(MachineIdentityError::EpochMismatch{5, 7})}));

  auto rotation_future = start(true);
  auto rotation = finish(rotation_future);
  ASSERT_TRUE(rotation) << rotation.error().text();
  // The rotation counts on from the platform's 7, not from the machine's 5.
  EXPECT_EQ(rotation->connection_epoch, 8u);
}

// The backoff doubles from 1 s with each failure, and a longer Retry-After replaces it; either is
// capped at 60 s. The 120 s request is thus cut to 60, the 0 s request loses to the backoff of 8,
// and the seventh failure would give 64 but waits 60.
TEST_F(SessionRefreshTest, RetriableFailuresBackOffAndHonourRetryAfterUpToTheCeiling) {
  sim_->script("POST", kChallengeRoute,
               {SimAnswer::respond(json_refusal(503, "unavailable")),  // waits 1 s
                SimAnswer::respond(json_refusal(502, "bad_gateway")),  // waits 2 s
                SimAnswer::respond(rate_limited("120")),               // backoff 4 s, capped at 60 s
                SimAnswer::respond(rate_limited("0")),                 // backoff 8 s wins
                SimAnswer::respond(rate_limited(std::nullopt)),        // 16 s
                SimAnswer::respond(json_refusal(409, "challenge_in_progress")),  // 32 s
                SimAnswer::drop_connection(),                                    // 60 s
                SimAnswer::respond(json_refusal(500, "internal"))});             // 60 s
  auto future = start(true);
  // One wait for each scripted answer, in order. The 8 s after the 60 s shows that Retry-After
  // neither resets nor stretches the backoff itself.
  for (const auto wait : {1s, 2s, 60s, 8s, 16s, 32s, 60s, 60s}) {
    SCOPED_TRACE("wait of " + std::to_string(wait.count()) + " s");
    expect_wait(wait);
    // A failed ASSERT inside `expect_wait` leaves only that helper. Without this return the loop
    // would go on and could sit through the real-time limit for each remaining wait.
    if (HasFatalFailure()) return;
  }
  auto result = finish(future);
  ASSERT_TRUE(result) << result.error().text();
  // Eight scripted failures, the dropped connection among them, and the ninth attempt that the
  // route answers itself.
  EXPECT_EQ(challenges_sent(), 9u);
  EXPECT_EQ(session_reads_, 9);
  EXPECT_EQ(notifier_.calls(), 0);

  std::size_t warnings = 0;
  for (const auto& line : logs_.lines()) {
    if (line.target != kDaemonTarget) continue;
    EXPECT_EQ(line.level, common::LogLevel::kWarn) << line.text;
    EXPECT_TRUE(line.text.starts_with("session refresh failed; retrying error=")) << line.text;
    ++warnings;
  }
  EXPECT_EQ(warnings, 8u);
}

// The counterpart of the retry test: here the refusal must come back after one challenge, with no
// sleep on the clock. A suspension belongs in this list only for a renewal; a rotation waits it
// out.
TEST_F(SessionRefreshTest, FailuresThatWaitingCannotMendEndTheCallAtOnce) {
  const struct {
    std::string name;
    SimResponse answer;
    bool rotate;
  } cases[] = {
      {"409 with another code", json_refusal(409, "conflict"), true},
      {"403 terms not accepted", json_refusal(403, "terms_not_accepted"), true},
      {"401", json_refusal(401, "unauthorized"), true},
      {"404", SimResponse::text(404, "no such route"), true},
      {"renewal meeting a suspension", json_refusal(403, "organization_suspended"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_requests();
    sim_->script("POST", kChallengeRoute, {SimAnswer::respond(c.answer)});
    auto future = start(c.rotate);
    auto result = finish(future);
    ASSERT_FALSE(result);
    const auto* denied = result.error().get_if<ApiError::SessionDenied>();
    ASSERT_NE(denied, nullptr) << result.error().text();
    const auto* refused = denied->error.get_if<MachineIdentityError::Denied>();
    ASSERT_NE(refused, nullptr) << denied->error.text();
    EXPECT_EQ(refused->status, c.answer.status);
    // True for the last case alone. It has a text of its own, without the advice to run recovery
    // that other denials carry.
    if (client_core::is_organization_suspended(denied->error)) {
      EXPECT_EQ(
          result.error().text(),
          "Organization suspended. Wait for it to resume, or contact support. Velkor retries automatically.");
    }
    EXPECT_EQ(challenges_sent(), 1u);
  }
  // Even the suspended renewal leaves the notifier alone; telling the executors is part of the
  // rotation's wait.
  EXPECT_EQ(notifier_.calls(), 0);
  EXPECT_EQ(clock_.sleeper_count(), 0u);
}

// Suspensions follow the same doubling backoff as other retriable failures: 1, 2 and 4 s for three
// refusals, and the fourth attempt succeeds.
TEST_F(SessionRefreshTest, RotationMeetingASuspensionTellsTheExecutorsOnceAndKeepsWaiting) {
  sim_->script("POST", kChallengeRoute,
               {SimAnswer::respond(json_refusal(403, "organization_suspended")),
                SimAnswer::respond(json_refusal(403, "organization_suspended")),
                SimAnswer::respond(json_refusal(403, "organization_suspended"))});
  auto future = start(true);
  expect_wait(1s);
  expect_wait(2s);
  expect_wait(4s);
  auto result = finish(future);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(notifier_.calls(), 1);
  ASSERT_TRUE(notifier_.last());
  EXPECT_TRUE(client_core::is_organization_suspended(*notifier_.last()));

  std::vector<std::string> daemon_lines;
  for (const auto& line : logs_.lines()) {
    if (line.target == kDaemonTarget) daemon_lines.push_back(line.text);
  }
  // Two lines for three refusals: the first goes to the notifier and leaves no line under this
  // target, and the later ones log the wait that follows them.
  EXPECT_EQ(daemon_lines, (std::vector<std::string>{"organization still suspended; retrying wait=2s",
                                                    "organization still suspended; retrying wait=4s"}));
}

// Entered as paused, the loop spends the first backoff step before it sends anything. The two
// scripted failures therefore wait 2 s and 4 s, not 1 s and 2 s.
TEST_F(SessionRefreshTest, EntryWhilePausedWaitsFirstAndLogsRetriesAtDebugLevel) {
  sim_->script("POST", kChallengeRoute,
               {SimAnswer::respond(json_refusal(403, "organization_suspended")),
                SimAnswer::respond(json_refusal(503, "unavailable"))});
  auto future = start(/*rotate=*/true, /*paused=*/true);
  wait_for_sleeper();
  // Cannot race with the first attempt: the loop is asleep on a clock that only this thread moves.
  EXPECT_EQ(challenges_sent(), 0u);
  expect_wait(1s);
  expect_wait(2s);
  expect_wait(4s);
  auto result = finish(future);
  ASSERT_TRUE(result) << result.error().text();
  // The suspension met here is not announced, since the caller already entered in the paused
  // state.
  EXPECT_EQ(notifier_.calls(), 0);

  std::vector<std::pair<common::LogLevel, std::string>> daemon_lines;
  for (const auto& line : logs_.lines()) {
    if (line.target == kDaemonTarget) daemon_lines.emplace_back(line.level, line.text);
  }
  ASSERT_EQ(daemon_lines.size(), 2u);
  EXPECT_EQ(daemon_lines[0], std::make_pair(common::LogLevel::kDebug,
                                            std::string("organization still suspended; retrying wait=2s")));
  // While paused, a failure of another kind is logged at debug level too, where the same 503 gives
  // a warning in an ordinary rotation.
  EXPECT_EQ(daemon_lines[1].first, common::LogLevel::kDebug);
  EXPECT_TRUE(daemon_lines[1].second.starts_with("session refresh still paused; retrying error="))
      << daemon_lines[1].second;
  EXPECT_TRUE(daemon_lines[1].second.ends_with(" wait=4s")) << daemon_lines[1].second;
}

TEST_F(SessionRefreshTest, StateIsReadAfreshForEveryAttemptAndAnEpochBeyondRangeEndsTheCall) {
  sim_->script("POST", kChallengeRoute, {SimAnswer::respond(json_refusal(503, "unavailable"))});
  set_session({"cmp-1", "ses-stale", 5});
  auto future = start(false);
  // The new session may be set only once the loop sleeps. Any earlier, the first attempt could
  // already read ses-1, and the stale id would never be sent.
  wait_for_sleeper();
  set_session({"cmp-1", "ses-1", 5});
  expect_wait(1s);
  auto result = finish(future);
  ASSERT_TRUE(result) << result.error().text();
  const auto challenges = sim_->requests_for("POST", kChallengeRoute);
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_NE(challenges[0].body.find("\"ses-stale\""), std::string::npos);
  EXPECT_NE(challenges[1].body.find("\"ses-1\""), std::string::npos);

  sim_->clear_requests();
  // One past the largest signed 64-bit value, 2^63. It fits the session's unsigned field but not
  // the signed epoch the proof is checked against.
  set_session({"cmp-1", "ses-1", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1});
  auto beyond_future = start(true);
  auto beyond = finish(beyond_future);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), ApiError(ApiError::EpochOutOfRange{}));
  // The range is checked before anything goes out, so no challenge is spent on an epoch that
  // cannot be used.
  EXPECT_EQ(challenges_sent(), 0u);
}

}  // namespace
}  // namespace velkor::compute_core
