/*
 * Starts real NATS server processes through `NatsServer` and checks them from outside with the
 * NATS C client, in plain mode and in operator JWT mode. The tests start a server, connect with or
 * without credentials, and then either send one message round or expect a refusal. Credentials are
 * a user JWT plus the key pair that signs the server's nonce, so the refusal cases spoil one of
 * the two. The last two tests follow the process itself, through its pid and port, across stop and
 * restart.
 */
#include "testing/nats_server.h"

#include <nats/nats.h>

#include <gtest/gtest.h>

#include "testing/current_test.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

struct SubscriptionDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
struct MessageDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

// The client's status of a connection attempt (NATS_OK when it connected).
natsStatus fixture_connect_status(const NatsServer& server,
                                  const std::optional<NatsUserCredentials>& credentials) {
  // The connection lives only until this function returns; callers learn whether the handshake
  // succeeded and nothing more.
  const auto connection = server.connect_client(credentials);
  return connection ? NATS_OK : connection.error();
}

// Publishes on a subject and receives the message back through a subscription of the same connection.
void expect_round_trip(natsConnection* connection) {
  natsSubscription* raw_subscription = nullptr;
  // Subscribing has to come before publishing: core NATS does not store messages, so one published
  // earlier would never reach this subscription. On one connection the server handles the two in
  // the order sent.
  ASSERT_EQ(natsConnection_SubscribeSync(&raw_subscription, connection, "velkor.test.echo"), NATS_OK);
  // The raw pointer gets an owner right after the check, so a later ASSERT, which returns from
  // this helper, still destroys the subscription.
  std::unique_ptr<natsSubscription, SubscriptionDeleter> subscription(raw_subscription);
  ASSERT_EQ(natsConnection_PublishString(connection, "velkor.test.echo", "hello"), NATS_OK);
  natsMsg* raw_message = nullptr;
  // Waits at most 5000 ms, so a lost message fails the test instead of hanging it.
  ASSERT_EQ(natsSubscription_NextMsg(&raw_message, subscription.get(), 5000), NATS_OK);
  std::unique_ptr<natsMsg, MessageDeleter> message(raw_message);
  EXPECT_EQ(std::string(natsMsg_GetData(message.get()), natsMsg_GetDataLength(message.get())), "hello");
}

TEST(NatsServerFixture, PlainModeServesAnUnauthenticatedClient) {
  auto server = NatsServer::start({.keep_files_when = current_test_failed});
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_EQ((*server)->url(), "nats://127.0.0.1:" + std::to_string((*server)->port()));
  // In plain mode minting must give an error, even for a well-formed call.
  EXPECT_FALSE(
      (*server)->mint_user_jwt("UDLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRUVAL").has_value());

  auto connection = (*server)->connect_client();
  ASSERT_TRUE(connection.has_value()) << natsStatus_GetText(connection.error());
  expect_round_trip(connection->get());
}

// A fresh user of the served account with a JWT valid for an hour.
NatsUserCredentials new_user(const NatsServer& server) {
  auto user = server.new_user(std::chrono::system_clock::now() + 1h);
  // ASSERT macros cannot be used in a function that returns a value; GoogleTest reports the
  // exception as a failure of the calling test.
  if (!user) throw std::runtime_error(user.error());
  return std::move(*user);
}

TEST(NatsServerFixture, OperatorModeAcceptsAUserJwtWithASignedNonce) {
  auto server =
      NatsServer::start({.mode = NatsAuthMode::kOperatorJwt, .keep_files_when = current_test_failed});
  ASSERT_TRUE(server.has_value()) << server.error();
  const NatsUserCredentials credentials = new_user(**server);
  auto connection = (*server)->connect_client(credentials);
  // The server log is added to the message because the client's status alone seldom tells why the
  // server refused.
  ASSERT_TRUE(connection.has_value()) << natsStatus_GetText(connection.error()) << "\n" << (*server)->log();
  expect_round_trip(connection->get());

  // Without credentials the server turns the client away.
  EXPECT_NE(fixture_connect_status(**server, std::nullopt), NATS_OK);
}

TEST(NatsServerFixture, OperatorModeRefusesForeignOrMisusedCredentials) {
  auto server =
      NatsServer::start({.mode = NatsAuthMode::kOperatorJwt, .keep_files_when = current_test_failed});
  ASSERT_TRUE(server.has_value()) << server.error();
  auto user = common::NKeyPair::create_user();
  auto impostor = common::NKeyPair::create_user();
  auto other_account = common::NKeyPair::create_account();
  ASSERT_TRUE(user && impostor && other_account);
  const auto in_an_hour = std::chrono::system_clock::now() + 1h;

  // `jwt` stays an `expected` so that a failed minting is reported in the loop under the name of
  // its case. `signer` is the key that answers the nonce.
  struct Case {
    const char* name;
    std::expected<std::string, std::string> jwt;
    common::NKeyPair signer;
  };
  // Each case breaks one thing and keeps the rest valid: the signer does not own the JWT's public
  // key, the issuing account is a stranger, or the expiry lies one minute in the past.
  const Case cases[] = {
      {"nonce signed by another key", (*server)->mint_user_jwt(user->public_key(), in_an_hour), *impostor},
      {"JWT of an account the server does not know",
       mint_user_jwt(*other_account, user->public_key(), "stranger", {.expires = in_an_hour}), *user},
      {"expired JWT", (*server)->mint_user_jwt(user->public_key(), std::chrono::system_clock::now() - 1min),
       *user},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.jwt.has_value()) << c.jwt.error();
    // Any status but NATS_OK passes, so the test does not depend on which error the client
    // reports.
    EXPECT_NE(fixture_connect_status(**server, NatsUserCredentials{*c.jwt, c.signer}), NATS_OK);
  }
}

TEST(NatsServerFixture, RestartKeepsThePortAndTheKeysSoEarlierCredentialsStillWork) {
  auto server = NatsServer::start({.mode = NatsAuthMode::kOperatorJwt});
  ASSERT_TRUE(server.has_value()) << server.error();
  // Made before the stop, so that the later connections prove the restarted server still accepts
  // the old keys.
  const NatsUserCredentials credentials = new_user(**server);
  const auto port = (*server)->port();
  const pid_t first_pid = (*server)->pid();

  // Also from a stopped server: a test may keep it down for a while first.
  (*server)->stop();
  // Shows the port is really closed, so the connection further down can only come from the
  // restarted process.
  EXPECT_FALSE(wait_for_tcp_port(port, 100ms));
  auto restarted = (*server)->restart();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_EQ((*server)->port(), port);
  // A new pid tells a real restart from a server that never went down.
  EXPECT_NE((*server)->pid(), first_pid);

  auto connection = (*server)->connect_client(credentials);
  ASSERT_TRUE(connection.has_value()) << natsStatus_GetText(connection.error()) << "\n" << (*server)->log();
  expect_round_trip(connection->get());

  // And from a running one.
  ASSERT_TRUE((*server)->restart().has_value());
  // The same credentials outlive a second restart, this time without a stop before it.
  EXPECT_EQ(fixture_connect_status(**server, credentials), NATS_OK);
}

TEST(NatsServerFixture, StopsTheServerByPidAndFailsClearlyWithoutTheBinary) {
  auto server = NatsServer::start({.keep_files_when = current_test_failed});
  ASSERT_TRUE(server.has_value()) << server.error();
  const pid_t pid = (*server)->pid();
  // A pid of 0 would make the `kill` below address the test's own process group, which exists, so
  // it is ruled out first.
  ASSERT_GT(pid, 0);
  (*server)->stop();
  // Signal 0 only probes for existence. A zombie would still count as existing, so failure here
  // also means the process was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(wait_for_tcp_port((*server)->port(), 100ms));

  auto missing = NatsServer::start({.binary = "/nonexistent/nats-server"});
  ASSERT_FALSE(missing.has_value());
  // The message must name the program, so a machine without it gives a readable failure.
  EXPECT_NE(missing.error().find("nats-server"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace velkor::testing
