#include "testing/nats_server.h"

#include <nats/nats.h>

#include <gtest/gtest.h>

#include "testing/current_test.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

struct ConnectionDeleter {
  void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
};
struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct SubscriptionDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
struct MessageDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using Connection = std::unique_ptr<natsConnection, ConnectionDeleter>;
using Options = std::unique_ptr<natsOptions, OptionsDeleter>;

// What the client presents in operator mode: a user JWT and the key that signs the server's nonce.
struct UserCredentials {
  std::string jwt;
  common::NKeyPair key;
  // libnats 3.4 sends no signature at all when its first byte is zero; such an attempt is retried.
  bool signature_began_with_zero = false;
};

natsStatus provide_jwt(char** user_jwt, char** /*error_text*/, void* closure) {
  *user_jwt = ::strdup(static_cast<UserCredentials*>(closure)->jwt.c_str());
  return *user_jwt ? NATS_OK : NATS_NO_MEMORY;
}

// The client sends the raw 64-byte Ed25519 signature of the nonce; libnats encodes it as unpadded base64url.
natsStatus sign_nonce(char** error_text, unsigned char** signature, int* length, const char* nonce,
                      void* closure) {
  auto signed_nonce = static_cast<UserCredentials*>(closure)->key.sign(common::as_bytes(nonce));
  if (!signed_nonce) {
    *error_text = ::strdup(signed_nonce.error().message().c_str());
    return NATS_ERR;
  }
  *signature = static_cast<unsigned char*>(std::malloc(signed_nonce->size()));
  if (*signature == nullptr) return NATS_NO_MEMORY;
  std::memcpy(*signature, signed_nonce->data(), signed_nonce->size());
  *length = static_cast<int>(signed_nonce->size());
  static_cast<UserCredentials*>(closure)->signature_began_with_zero = (*signed_nonce)[0] == 0;
  return NATS_OK;
}

// One connection attempt, no reconnects; credentials only when given.
std::pair<natsStatus, Connection> connect(const NatsServer& server, UserCredentials* credentials) {
  natsOptions* raw_options = nullptr;
  if (natsOptions_Create(&raw_options) != NATS_OK) return {NATS_NO_MEMORY, nullptr};
  Options options(raw_options);
  natsOptions_SetURL(options.get(), server.url().c_str());
  natsOptions_SetAllowReconnect(options.get(), false);
  natsOptions_SetTimeout(options.get(), 5000);
  if (credentials != nullptr) {
    natsOptions_SetUserCredentialsCallbacks(options.get(), provide_jwt, credentials, sign_nonce, credentials);
  }
  natsConnection* connection = nullptr;
  natsStatus status = natsConnection_Connect(&connection, options.get());
  // A fresh nonce gives a fresh signature: retry only the attempt the client library spoiled.
  for (int retry = 0; retry < 3 && status != NATS_OK && credentials && credentials->signature_began_with_zero;
       ++retry) {
    status = natsConnection_Connect(&connection, options.get());
  }
  return {status, Connection(connection)};
}

// Publishes on a subject and receives the message back through a subscription of the same connection.
void expect_round_trip(natsConnection* connection) {
  natsSubscription* raw_subscription = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&raw_subscription, connection, "velkor.test.echo"), NATS_OK);
  std::unique_ptr<natsSubscription, SubscriptionDeleter> subscription(raw_subscription);
  ASSERT_EQ(natsConnection_PublishString(connection, "velkor.test.echo", "hello"), NATS_OK);
  natsMsg* raw_message = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&raw_message, subscription.get(), 5000), NATS_OK);
  std::unique_ptr<natsMsg, MessageDeleter> message(raw_message);
  EXPECT_EQ(std::string(natsMsg_GetData(message.get()), natsMsg_GetDataLength(message.get())), "hello");
}

TEST(NatsServerFixture, PlainModeServesAnUnauthenticatedClient) {
  auto server = NatsServer::start({.keep_files_when = current_test_failed});
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_EQ((*server)->url(), "nats://127.0.0.1:" + std::to_string((*server)->port()));
  EXPECT_FALSE(
      (*server)->mint_user_jwt("UDLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRUVAL").has_value());

  auto [status, connection] = connect(**server, nullptr);
  ASSERT_EQ(status, NATS_OK) << natsStatus_GetText(status);
  expect_round_trip(connection.get());
}

// A fresh user of the served account with a JWT valid for an hour.
UserCredentials new_user(const NatsServer& server) {
  auto user = common::NKeyPair::create_user();
  EXPECT_TRUE(user.has_value());
  auto jwt = server.mint_user_jwt(user->public_key(), std::chrono::system_clock::now() + 1h);
  EXPECT_TRUE(jwt.has_value()) << jwt.error();
  return {jwt.value_or(""), *user};
}

TEST(NatsServerFixture, OperatorModeAcceptsAUserJwtWithASignedNonce) {
  auto server =
      NatsServer::start({.mode = NatsAuthMode::kOperatorJwt, .keep_files_when = current_test_failed});
  ASSERT_TRUE(server.has_value()) << server.error();
  UserCredentials credentials = new_user(**server);
  auto [status, connection] = connect(**server, &credentials);
  ASSERT_EQ(status, NATS_OK) << natsStatus_GetText(status) << "\n" << (*server)->log();
  expect_round_trip(connection.get());

  // Without credentials the server turns the client away.
  EXPECT_NE(connect(**server, nullptr).first, NATS_OK);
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

  struct Case {
    const char* name;
    std::expected<std::string, std::string> jwt;
    common::NKeyPair signer;
  };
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
    UserCredentials credentials{*c.jwt, c.signer};
    auto [status, connection] = connect(**server, &credentials);
    EXPECT_NE(status, NATS_OK);
    EXPECT_EQ(connection, nullptr);
  }
}

TEST(NatsServerFixture, RestartKeepsThePortAndTheKeysSoEarlierCredentialsStillWork) {
  auto server = NatsServer::start({.mode = NatsAuthMode::kOperatorJwt});
  ASSERT_TRUE(server.has_value()) << server.error();
  UserCredentials credentials = new_user(**server);
  const auto port = (*server)->port();
  const pid_t first_pid = (*server)->pid();

  // Also from a stopped server: a test may keep it down for a while first.
  (*server)->stop();
  EXPECT_FALSE(wait_for_tcp_port(port, 100ms));
  auto restarted = (*server)->restart();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_EQ((*server)->port(), port);
  EXPECT_NE((*server)->pid(), first_pid);

  auto [status, connection] = connect(**server, &credentials);
  ASSERT_EQ(status, NATS_OK) << natsStatus_GetText(status) << "\n" << (*server)->log();
  expect_round_trip(connection.get());

  // And from a running one.
  ASSERT_TRUE((*server)->restart().has_value());
  EXPECT_EQ(connect(**server, &credentials).first, NATS_OK);
}

TEST(NatsServerFixture, StopsTheServerByPidAndFailsClearlyWithoutTheBinary) {
  auto server = NatsServer::start({.keep_files_when = current_test_failed});
  ASSERT_TRUE(server.has_value()) << server.error();
  const pid_t pid = (*server)->pid();
  ASSERT_GT(pid, 0);
  (*server)->stop();
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(wait_for_tcp_port((*server)->port(), 100ms));

  auto missing = NatsServer::start({.binary = "/nonexistent/nats-server"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("nats-server"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace velkor::testing
