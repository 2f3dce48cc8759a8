#pragma once

// The request plane's NATS side for tests: a nats-server on loopback, the listener's connection and a
// requester that asks on "request.{target}" with reply subjects under "request-reply.".

#include "request_plane/request_rig.h"
#include "server/request_plane/request_listener.h"

#include "common/log.h"
#include "proto/decode.h"
#include "testing/nats_server.h"

#include <nats/nats.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace velkor::server::request_testing {

inline constexpr std::string_view kNatsTestTarget = "compute-1.instance-1";

// A plain connection to `server` (no reconnects), closed with its last copy.
inline SharedNatsConnection connect_to(const testing::NatsServer& server) {
  auto connection = server.connect_client();
  EXPECT_TRUE(connection.has_value()) << natsStatus_GetText(connection.error());
  return connection.value_or(nullptr);
}

// Publishes envelopes on the target's request subject and reads the replies.
class Requester {
 public:
  explicit Requester(const testing::NatsServer& server) : Requester(connect_to(server)) {}
  // On a connection of the test's own (a user of a server in operator mode).
  explicit Requester(SharedNatsConnection connection) : connection_(std::move(connection)) {
    EXPECT_EQ(natsConnection_SubscribeSync(&replies_, connection_.get(), "request-reply.>"), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&inbox_, connection_.get(), "_INBOX.>"), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(connection_.get()), NATS_OK);
  }
  ~Requester() {
    natsSubscription_Destroy(replies_);
    natsSubscription_Destroy(inbox_);
  }
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // Sends `payload` with `reply_subject` (none when empty).
  void send(const std::vector<std::uint8_t>& payload, const std::string& reply_subject) {
    const auto* data = payload.data();
    const int size = static_cast<int>(payload.size());
    if (reply_subject.empty()) {
      EXPECT_EQ(natsConnection_Publish(connection_.get(), subject().c_str(), data, size), NATS_OK);
    } else {
      EXPECT_EQ(natsConnection_PublishRequest(connection_.get(), subject().c_str(), reply_subject.c_str(),
                                              data, size),
                NATS_OK);
    }
    EXPECT_EQ(natsConnection_Flush(connection_.get()), NATS_OK);
  }

  // The next reply on "request-reply.>" with its subject; nothing within `bound`.
  std::optional<std::pair<std::string, pb::RequestReply>> next_reply(
      std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return next(replies_, bound);
  }
  // A reply that went to "_INBOX.>", if one came within `bound`.
  std::optional<std::pair<std::string, pb::RequestReply>> next_inbox_reply(std::chrono::milliseconds bound) {
    return next(inbox_, bound);
  }

  pb::RequestReply ask(const pb::RequestEnvelope& envelope, const std::string& reply_subject) {
    send(proto::encode(envelope), reply_subject);
    auto reply = next_reply();
    if (!reply) {
      ADD_FAILURE() << "no reply on " << reply_subject;
      return {};
    }
    EXPECT_EQ(reply->first, reply_subject);
    return reply->second;
  }

  static std::string subject() { return request_subject(kNatsTestTarget); }

 private:
  static std::optional<std::pair<std::string, pb::RequestReply>> next(natsSubscription* subscription,
                                                                      std::chrono::milliseconds bound) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, subscription, bound.count()) != NATS_OK) return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
    const std::vector<std::uint8_t> bytes(data, data + natsMsg_GetDataLength(msg));
    std::pair<std::string, pb::RequestReply> out{natsMsg_GetSubject(msg), {}};
    natsMsg_Destroy(msg);
    auto reply = proto::decode_request_reply(bytes);
    EXPECT_TRUE(reply.has_value());
    if (reply) out.second = std::move(*reply);
    return out;
  }

  SharedNatsConnection connection_;
  natsSubscription* replies_ = nullptr;
  natsSubscription* inbox_ = nullptr;
};

// A nats-server, the listener on its own connection over a rig's context, and a requester.
class ListenerRig {
 public:
  explicit ListenerRig(RequestRig& rig) {
    auto server = testing::NatsServer::start();
    if (!server) throw std::runtime_error(server.error());
    server_ = std::move(*server);
    connection_ = connect_to(*server_);
    listener_ = capture_test::start_on_strand(
        rig.executor(),
        run_request_listener(connection_, std::string(kNatsTestTarget), shutdown, rig.context));
    EXPECT_TRUE(testing::eventually([&] {
      return logs.contains("request plane listening on " + Requester::subject(), kNatsSignalingLogTarget);
    }));
    // The server has read the subscription once a round trip on its connection has completed.
    EXPECT_EQ(natsConnection_Flush(connection_.get()), NATS_OK);
    requester.emplace(*server_);
  }
  ~ListenerRig() {
    stop();
    requester.reset();
  }
  ListenerRig(const ListenerRig&) = delete;
  ListenerRig& operator=(const ListenerRig&) = delete;

  std::expected<void, std::string> stop() {
    shutdown.cancel();
    if (!listener_.valid()) return {};
    if (listener_.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return std::unexpected("hung");
    auto ended = listener_.get();
    if (!ended) return std::unexpected(ended.error().text());
    return {};
  }

  common::LogCapture logs;
  runtime::CancellationToken shutdown;
  std::optional<Requester> requester;

 private:
  std::unique_ptr<testing::NatsServer> server_;
  SharedNatsConnection connection_;
  std::future<std::expected<void, SignalingError>> listener_;
};

}  // namespace velkor::server::request_testing
