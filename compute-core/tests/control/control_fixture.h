// What the CONTROL tests share: a real nats-server in operator (JWT) mode, the machine key and a
// credential bundle for it, the run time that runs the code under test, and a subscriber of the test's
// own that reads what the Compute publishes and publishes commands to it.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/base64.h"
#include "common/nkeys.h"
#include "compute_core/control/control_connection.h"
#include "compute_core/nats/nats_client.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "testing/eventually.h"
#include "testing/nats_server.h"
#include "testing/process.h"

namespace velkor::compute_core::control_test {

using namespace std::chrono_literals;

inline constexpr auto kBoundedWait = 30s;

inline bool eventually(const std::function<bool()>& condition) {
  return testing::eventually(condition, std::chrono::duration_cast<std::chrono::milliseconds>(kBoundedWait),
                             5ms);
}

// Runs `task` on its own task of `rt` and waits (bounded) for its result; nothing when it did not end.
template <class T>
std::optional<T> run_bounded(runtime::Runtime& rt, boost::asio::awaitable<T> task,
                             std::chrono::milliseconds limit = kBoundedWait) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto body = [](std::shared_ptr<std::promise<T>> done,
                 boost::asio::awaitable<T> work) -> boost::asio::awaitable<void> {
    done->set_value(co_await std::move(work));
  };
  runtime::spawn_detached(rt.executor(), body(promise, std::move(task)));
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

inline bool run_bounded(runtime::Runtime& rt, boost::asio::awaitable<void> task,
                        std::chrono::milliseconds limit = kBoundedWait) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  auto body = [](std::shared_ptr<std::promise<void>> done,
                 boost::asio::awaitable<void> work) -> boost::asio::awaitable<void> {
    co_await std::move(work);
    done->set_value();
  };
  runtime::spawn_detached(rt.executor(), body(promise, std::move(task)));
  return future.wait_for(limit) == std::future_status::ready;
}

inline NatsNonceSigner signer_for(const common::NKeyPair& key) {
  return control_nonce_signer(std::make_shared<const common::NKeyPair>(key));
}

// Reconnects quickly and often, so a test can stop and restart the server within a second or two.
inline NatsReconnectPolicy quick_reconnects(int attempts = 100) {
  return {attempts, [](int) { return 50ms; }};
}

// One message as the test subscriber received it.
struct Received {
  std::string subject;
  std::string payload;
};

// A client of the test's own, on the same server, with a user key of its own.
class TestPeer {
 public:
  static std::unique_ptr<TestPeer> connect(const testing::NatsServer& server) {
    auto key = common::NKeyPair::create_user();
    EXPECT_TRUE(key);
    auto jwt = server.mint_user_jwt(key->public_key(), std::chrono::system_clock::now() + 1h);
    EXPECT_TRUE(jwt) << jwt.error();
    auto client =
        connect_nats({{server.url()}, *jwt, signer_for(*key), "test-peer", std::nullopt, quick_reconnects()});
    EXPECT_TRUE(client) << client.error().text();
    if (!client) return nullptr;
    return std::unique_ptr<TestPeer>(new TestPeer(std::move(*client)));
  }

  ~TestPeer() {
    if (subscription_ != nullptr) natsSubscription_Destroy(subscription_);
  }

  // Subscribes (synchronously) to `subject`, wildcards allowed; one subscription per peer.
  void subscribe(const std::string& subject) {
    ASSERT_EQ(natsConnection_SubscribeSync(&subscription_, client_.native(), subject.c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(client_.native(), 5000), NATS_OK);
  }

  // The next message within `limit`, or nothing.
  std::optional<Received> next(std::chrono::milliseconds limit = 10s) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, subscription_, limit.count()) != NATS_OK) return std::nullopt;
    Received out{natsMsg_GetSubject(msg),
                 std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)))};
    natsMsg_Destroy(msg);
    return out;
  }

  bool publish(const std::string& subject, const std::string& payload) {
    return natsConnection_Publish(client_.native(), subject.c_str(), payload.data(),
                                  static_cast<int>(payload.size())) == NATS_OK &&
           natsConnection_FlushTimeout(client_.native(), 5000) == NATS_OK;
  }

 private:
  explicit TestPeer(NatsClient client) : client_(std::move(client)) {}
  NatsClient client_;
  natsSubscription* subscription_ = nullptr;
};

// protoc's schema-less reading of `bytes`, independent of the generated code.
inline std::string decode_raw(const std::string& bytes) {
  std::string path = ::testing::TempDir() + "velkor_control_decode_raw_XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "cannot create a temporary file";
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  std::string output = written ? std::string() : "cannot write the temporary file";
  if (written) {
    const std::string command = std::string(VELKOR_PROTOC) + " --decode_raw < '" + path + "' 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t read = 0;
      while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
      if (::pclose(pipe) != 0) output = "protoc failed: " + output;
    } else {
      output = "cannot run protoc";
    }
  }
  std::remove(path.c_str());
  return output;
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nats = testing::NatsServer::start({testing::NatsAuthMode::kOperatorJwt});
    ASSERT_TRUE(nats) << nats.error();
    nats_ = std::move(*nats);
    bundle_ = bundle_for(*nats_);
  }

  CredentialBundle bundle_for(const testing::NatsServer& server) const {
    CredentialBundle bundle;
    bundle.compute_id = "cmp-1";
    bundle.org_id = "org-1";
    bundle.workspace_id = "ws-1";
    bundle.public_nkey = key_.public_key();
    bundle.session_id = "ses-1";
    bundle.api_access_token = "api-token";
    bundle.nats_user_jwt =
        server.mint_user_jwt(key_.public_key(), std::chrono::system_clock::now() + 1h).value();
    bundle.nats_servers = {server.url()};
    bundle.connection_epoch = 7;
    bundle.control_protocol_version = 1;
    return bundle;
  }

  ControlConnectSettings settings(std::shared_ptr<runtime::Clock> clock, NatsReconnectPolicy reconnect = {}) {
    return {&rt_.blocking(), std::move(clock), [this] { ++contacts_; }, std::move(reconnect)};
  }

  // Connects with the system clock and a generous deadline; fails the test when it does not connect.
  std::optional<ControlConnection> connect(NatsReconnectPolicy reconnect = {}) {
    auto clock = std::make_shared<runtime::SystemClock>();
    const auto deadline = clock->deadline_after(60s);
    auto outcome =
        run_bounded(rt_, connect_control(deadline, bundle_, signer_for(key_), settings(clock, reconnect)));
    if (!outcome || !std::holds_alternative<ControlConnection>(*outcome)) {
      ADD_FAILURE() << "connect_control did not connect";
      return std::nullopt;
    }
    return std::move(std::get<ControlConnection>(*outcome));
  }

  runtime::Runtime rt_{2, 4};
  std::unique_ptr<testing::NatsServer> nats_;
  common::NKeyPair key_ = common::NKeyPair::create_user().value();
  CredentialBundle bundle_;
  std::atomic<int> contacts_{0};
};

}  // namespace velkor::compute_core::control_test
