// connect_signaling end to end: credentials from the platform simulator's route, then a real
// nats-server in operator (JWT) mode that only admits a client which signs its nonce with the
// machine key named in the user JWT.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client_core/api_origin.h"
#include "common/base64.h"
#include "common/log.h"
#include "compute_core/signaling/signaling_connection.h"
#include "runtime/blocking_pool.h"
#include "testing/current_test.h"
#include "testing/eventually.h"
#include "testing/nats_jwt.h"
#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/platform_world.h"
#include "testing/sim_platform.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;
using testing::SimAnswer;
using testing::SimResponse;

// This limit only stops a hung connect from blocking the test run; it is far above the 10 s
// allowed for a failed first connection below.
constexpr auto kConnectWait = std::chrono::seconds(30);
constexpr std::string_view kControlLogTarget = "velkor_compute_core::control";
const std::string kCredentialsRoute = "/api/compute/signaling-credentials";
const std::string kApiToken = "api-token-1";

// `zero_first`, when given, records per nonce whether its signature began with a zero byte, the
// case libnats sends no signature for and the client connects again with a fresh nonce.
NatsNonceSigner signer_for(const common::NKeyPair& key, std::vector<std::string>* nonces = nullptr,
                           std::vector<bool>* zero_first = nullptr) {
  // The key is captured by value, but the two vectors only by pointer, so they must outlive every
  // call of the signer, including calls for later connection attempts.
  return [key, nonces, zero_first](std::string_view nonce) -> std::expected<std::string, NatsError> {
    // The nonce is noted before it is signed, so the vector's size already counts the current
    // attempt when the signer returns.
    if (nonces) nonces->emplace_back(nonce);
    auto signature = key.sign(common::as_bytes(nonce));
    if (!signature) return common::fail(NatsErrorKind::kSigningFailed, signature.error().message());
    // The emptiness check comes first because the first byte is read right after it.
    if (zero_first) zero_first->push_back(!signature->empty() && (*signature)[0] == 0);
    return common::encode_base64url(*signature);
  };
}

std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor closes when the function returns,
  // which leaves a port number with no listener behind it.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class SignalingConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The compute is registered with the public half of key_ and with kApiToken. The same key has
    // to sign the nonce and the same token has to fetch the credentials for a connection to
    // succeed.
    const auto world =
        world_.start({.routes = {testing::register_session_routes},
                      .compute = testing::SimCompute{"cmp-1", "org-1", "ws-1", key_.public_key(), "ses-1", "",
                                                     1, 0, kApiToken},
                      .keep_files_when = testing::current_test_failed});
    ASSERT_TRUE(world) << world.error();
    auto api = client_core::build_api_client(sim_->origin());
    ASSERT_TRUE(api) << api.error().text();
    api_ = *api;
    // The coroutines started by connect() run on this thread, which leaves the test thread free to
    // block on their result.
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // run() does not return while the work guard is held, so the guard has to go before the join,
    // or the join would wait forever.
    work_.reset();
    io_thread_.join();
  }

  static common::NKeyPair make_key() {
    auto key = common::NKeyPair::create_user();
    EXPECT_TRUE(key);
    return *key;
  }

  std::expected<SignalingConnection, std::string> connect(NatsNonceSigner signer,
                                                          std::string token = kApiToken,
                                                          NatsReconnectPolicy reconnect = {}) {
    ApiTokenSource source = [this, token] {
      // The count shows how often the token was asked for. It is atomic because the source is
      // called away from the test thread.
      ++token_reads_;
      return token;
    };
    // A SignalingConnection has no empty state, so the result travels through a promise rather than
    // use_future.
    using Result = std::expected<SignalingConnection, std::string>;
    // The promise is shared because the coroutine can still be running after this function gave up
    // waiting; it then sets a result nobody reads, but on an object that still exists.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io_,
        [promise, api = api_, source = std::move(source), signer = std::move(signer),
         reconnect = std::move(reconnect), pool = &pool_]() mutable -> boost::asio::awaitable<void> {
          auto connected = co_await connect_signaling(std::move(api), std::move(source), std::move(signer),
                                                      *pool, std::move(reconnect));
          // The tests read the text a log line or an operator sees.
          if (!connected) {
            // The error is turned into text at this point, so the failure tests compare complete
            // messages and not error kinds.
            promise->set_value(std::unexpected(connected.error().text()));
          } else {
            promise->set_value(std::move(*connected));
          }
        },
        boost::asio::detached);
    if (future.wait_for(kConnectWait) != std::future_status::ready) {
      ADD_FAILURE() << "connect_signaling did not finish";
      return std::unexpected("did not finish");
    }
    return future.get();
  }

  static bool round_trips(const NatsClient& client) {
    // A flush sends a ping and waits up to 5000 ms for the pong, so it shows that the server
    // answers on this connection, not merely that the client believes itself connected.
    return natsConnection_FlushTimeout(client.native(), 5000) == NATS_OK;
  }

  // The simulated platform; its parts under the names the tests use.
  testing::PlatformWorld world_;
  // These references are bound to members of world_, so world_ has to be declared before them.
  std::unique_ptr<testing::NatsServer>& nats_ = world_.nats;
  std::unique_ptr<testing::PlatformSimulator>& sim_ = world_.sim;
  testing::SimPlatformState& platform_ = world_.state;
  // The key exists before SetUp() runs, which needs its public half to register the compute.
  common::NKeyPair key_ = make_key();
  std::atomic<int> token_reads_{0};
  client_core::ApiClient api_;
  boost::asio::io_context io_;
  // Without the guard, run() would return as soon as no coroutine is pending, and a later
  // connect() would find no thread to run on.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread io_thread_;
  runtime::BlockingPool pool_{2};
};

TEST_F(SignalingConnectionTest, ConnectsAsThisMachineAndEndsQuietlyWhenClosed) {
  common::LogCapture logs;
  std::vector<std::string> nonces;
  std::vector<bool> zero_first;
  auto connection = connect(signer_for(key_, &nonces, &zero_first));
  ASSERT_TRUE(connection) << connection.error();

  EXPECT_EQ(connection->credentials.nats_url, nats_->url());
  EXPECT_EQ(connection->credentials.compute_id, "cmp-1");
  EXPECT_GT(connection->credentials.nats_expires_at_unix_ms, 0);
  auto jwt = testing::decode_nats_jwt(connection->credentials.nats_user_jwt);
  ASSERT_TRUE(jwt) << jwt.error();
  // The subject of the JWT is the machine's public key, which ties the credentials to the key that
  // signs the nonce.
  EXPECT_EQ(jwt->claims.value("sub", ""), key_.public_key());
  // One nonce, or more only after signatures that began with a zero byte.
  ASSERT_FALSE(nonces.empty());
  ASSERT_EQ(zero_first.size(), nonces.size());
  // Every attempt but the last must have had a zero-led signature. With three nonces, entries 0
  // and 1 are checked; with the usual single nonce the loop does nothing.
  for (std::size_t i = 0; i + 1 < nonces.size(); ++i) EXPECT_TRUE(zero_first[i]) << "attempt " << i + 1;
  EXPECT_FALSE(nonces.back().empty());
  // The token is read once and, as checked below, the credentials are requested once, even if the
  // client needed several nonces to connect.
  EXPECT_EQ(token_reads_, 1);

  const auto requests = sim_->requests_for("POST", kCredentialsRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kApiToken);
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_FALSE(requests[0].header("Content-Type"));

  EXPECT_TRUE(round_trips(connection->client));
  EXPECT_FALSE(connection->connection_ended.is_cancelled());
  connection->client.close();
  // The signal is not required to have fired when close() returns, so the test waits for it.
  EXPECT_TRUE(testing::eventually([&] { return connection->connection_ended.is_cancelled(); }));
  // An orderly close leaves no line at all under the control target, whatever its level.
  for (const auto& line : logs.lines()) EXPECT_NE(line.target, kControlLogTarget) << line.text;
}

TEST_F(SignalingConnectionTest, SignatureStartingWithAZeroByteIsRetriedWithAFreshNonce) {
  // libnats sends no signature at all when its first byte is zero (one Ed25519 signature in 256).
  // Such a signature cannot be made on purpose, so the first one handed over is a zero-led stand-in.
  std::vector<std::string> nonces;
  auto genuine = signer_for(key_, &nonces);
  NatsNonceSigner signer = [&](std::string_view nonce) -> std::expected<std::string, NatsError> {
    auto text = genuine(nonce);
    // genuine() has just recorded this nonce, so the size is 1 during the first call and 2 during
    // the second. Only the first signature is altered.
    if (nonces.size() > 1) return text;
    // The text is decoded to raw bytes because the zero has to be the first byte of the signature
    // itself, not a character of its encoding.
    auto raw = common::decode_base64url(*text);
    (*raw)[0] = 0;
    return common::encode_base64url(*raw);
  };
  auto connection = connect(signer);
  ASSERT_TRUE(connection) << connection.error();
  // One nonce went with the altered signature and one with the genuine signature that was
  // admitted; they differ, so the first was not simply signed again.
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_TRUE(round_trips(connection->client));
}

TEST_F(SignalingConnectionTest, SuccessiveCallsGiveIndependentClientsAndSignals) {
  auto first = connect(signer_for(key_));
  auto second = connect(signer_for(key_));
  ASSERT_TRUE(first && second);
  // Both connections use the same key and credentials route, yet each has its own native handle.
  // Closing the first must therefore leave the second able to make a round trip.
  EXPECT_NE(first->client.native(), second->client.native());

  first->client.close();
  ASSERT_TRUE(testing::eventually([&] { return first->connection_ended.is_cancelled(); }));
  EXPECT_FALSE(second->connection_ended.is_cancelled());
  EXPECT_TRUE(round_trips(second->client));

  // The last copy of a client closes it, which ends that connection too.
  std::optional<SignalingConnection> held(std::move(*second));
  // The signal is copied out before the connection is destroyed, because it is to be read
  // afterwards.
  auto ended = held->connection_ended;
  held.reset();
  EXPECT_TRUE(testing::eventually([&] { return ended.is_cancelled(); }));
}

TEST_F(SignalingConnectionTest, ServerGoingAwayUsesUpTheReconnectsThenEndsTheConnection) {
  common::LogCapture logs;
  const std::string warning = "NATS reconnect budget exhausted; the client has given up link=signaling";
  // Two immediate attempts keep the test short; the rule itself is pinned by its own table.
  auto connection = connect(signer_for(key_), kApiToken, {2, [](int) { return 0ms; }});
  ASSERT_TRUE(connection) << connection.error();
  // What the log held when the signal fired; set on the client's thread.
  std::atomic<int> warned_when_fired{-1};
  auto registration = connection->connection_ended.on_cancel(
      [&] { warned_when_fired = logs.contains(warning, kControlLogTarget) ? 1 : 0; });

  // With the server gone both allowed attempts fail, the client gives up, and the connection ends
  // without close() being called by the test.
  nats_->stop();
  ASSERT_TRUE(testing::eventually([&] { return warned_when_fired != -1; }));
  EXPECT_EQ(warned_when_fired, 1);
  EXPECT_TRUE(connection->client.is_closed());
}

TEST_F(SignalingConnectionTest, CredentialFailuresAreReportedAroundTheMachineError) {
  const std::string prefix = "cannot obtain signaling credentials: ";
  // Everything but the compute id is present, so the error must name that field.
  nlohmann::ordered_json no_compute{
      {"natsUrl", nats_->url()}, {"natsUserJwt", "x"}, {"natsExpiresAtUnixMs", 1}};
  const struct {
    std::string name;
    std::optional<SimAnswer> answer;  // the route's own answer when absent
    std::string token;
    std::string starts_with;
  } cases[] = {
      {"unknown token", std::nullopt, "stale-token", prefix + "machine identity denied (HTTP 401): "},
      {"route not served", SimAnswer::respond(SimResponse::text(404, "not here")), kApiToken,
       prefix + "machine identity denied (HTTP 404): this API does not serve the route: "},
      {"compute id missing", SimAnswer::respond(SimResponse::json(200, no_compute)), kApiToken,
       prefix + "machine identity protocol error: invalid response body: missing field `computeId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) sim_->script("POST", kCredentialsRoute, {*c.answer});
    auto connection = connect(signer_for(key_), c.token);
    ASSERT_FALSE(connection);
    // The machine error is kept whole behind the prefix, so the text still tells a refused token
    // from an unknown route or an unreadable answer.
    EXPECT_TRUE(connection.error().starts_with(c.starts_with)) << connection.error();
    EXPECT_EQ(connection.error().find(kApiToken), std::string::npos) << "the token leaked into the error";
  }
}

TEST_F(SignalingConnectionTest, ExtraKeysInTheCredentialsAreIgnored) {
  std::string jwt;
  {
    std::lock_guard lock(platform_.mutex);
    // The JWT has to be a real one for this key, since the server still checks it when the client
    // connects.
    jwt = *nats_->mint_user_jwt(key_.public_key());
  }
  nlohmann::ordered_json answer{{"natsUrl", nats_->url()},
                                {"natsUserJwt", jwt},
                                {"natsExpiresAtUnixMs", 1'700'000'000'000},
                                {"computeId", "cmp-9"},
                                {"region", "eu"}};
  // The scripted compute id "cmp-9" differs from the registered "cmp-1", so the comparison below
  // can hold only if the values come from this answer. The extra "region" key must not get in the
  // way.
  sim_->script("POST", kCredentialsRoute, {SimAnswer::respond(SimResponse::json(200, answer))});
  auto connection = connect(signer_for(key_));
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(connection->credentials,
            (TargetSignalingCredentials{nats_->url(), jwt, 1'700'000'000'000, "cmp-9"}));
}

TEST_F(SignalingConnectionTest, FailedFirstConnectionNamesTheAddressAndTheClientsReason) {
  // This is a valid key, but the JWT names key_. The server therefore receives a well-formed
  // signature that does not fit and refuses the client.
  auto other_key = make_key();
  const std::string unreachable = "nats://127.0.0.1:" + std::to_string(closed_port());
  // The answer carries a JWT that fits key_, and only the address varies, so the address is what
  // the rows using it put to the test.
  auto credentials_for = [&](const std::string& url) {
    std::lock_guard lock(platform_.mutex);
    nlohmann::ordered_json answer{{"natsUrl", url},
                                  {"natsUserJwt", *nats_->mint_user_jwt(key_.public_key())},
                                  {"natsExpiresAtUnixMs", 1},
                                  {"computeId", "cmp-1"}};
    return SimAnswer::respond(SimResponse::json(200, answer));
  };
  // The signer's own message has to come through as the reason, in place of whatever the client
  // would report for a missing signature.
  NatsNonceSigner failing = [](std::string_view) -> std::expected<std::string, NatsError> {
    return common::fail(NatsErrorKind::kSigningFailed, "the keyring is locked");
  };

  const struct {
    std::string name;
    std::optional<std::string> url;  // the route's own answer when absent
    NatsNonceSigner signer;
    std::optional<std::string> reason;  // the whole text after the prefix, when it is ours to pin
  } cases[] = {
      {"signer fails", std::nullopt, failing, "the keyring is locked"},
      {"nonce signed by another key", std::nullopt, signer_for(other_key), "Authorization Violation"},
      {"nobody listens", unreachable, signer_for(key_), std::nullopt},
      {"malformed address", "nats://", signer_for(key_), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.url) sim_->script("POST", kCredentialsRoute, {credentials_for(*c.url)});
    const auto started = std::chrono::steady_clock::now();
    auto connection = connect(c.signer);
    ASSERT_FALSE(connection);
    // The address named is the one from the credentials: the scripted one where there is one,
    // otherwise that of the running server.
    const std::string prefix = "cannot connect to SIGNALING NATS at " + c.url.value_or(nats_->url()) + ": ";
    EXPECT_TRUE(connection.error().starts_with(prefix)) << connection.error();
    // For the rows without a pinned reason this is the only demand on the text after the prefix:
    // that there is some.
    EXPECT_GT(connection.error().size(), prefix.size()) << "no reason given";
    if (c.reason) {
      EXPECT_EQ(connection.error(), prefix + *c.reason);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

}  // namespace
}  // namespace velkor::compute_core
