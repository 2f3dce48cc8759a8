#include "server/request_plane/request_listener.h"

#include "common/log.h"
#include "proto/encode.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace velkor::server {

namespace {

std::shared_ptr<spdlog::logger> log() {
  return common::logger(kNatsSignalingLogTarget);
}

void publish_reply(const SharedNatsConnection& connection, const std::string& reply_subject,
                   const remote_desktop::v1::RequestReply& reply) {
  if (auto sent = publish_signaling(connection, reply_subject, proto::encode(reply)); !sent) {
    log()->error("failed to publish request-plane reply: {}", sent.error());
  }
}

std::uint64_t max_payload_of(natsConnection* connection) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(natsConnection_GetMaxPayload(connection), 0));
}

enum class Turn { kMessage, kShutdown, kEnded };

}  // namespace

std::string request_subject(std::string_view target) {
  return "request." + std::string(target);
}

boost::asio::awaitable<void> serve_request(RequestMessage message, std::string reply_subject,
                                           SharedNatsConnection connection,
                                           std::shared_ptr<const RequestPlaneContext> context,
                                           RequestAdmission::Place place) {
  // The connection's limit, read per request: a reconnect may land on a server with another one.
  const std::uint64_t max_payload = max_payload_of(connection.get());
  auto reply = co_await handle_request(std::move(context), std::move(message.payload), max_payload);
  publish_reply(connection, reply_subject, reply);
  (void)place;
}

boost::asio::awaitable<std::expected<void, std::string>> run_request_listener(
    SharedNatsConnection connection, std::string target, runtime::CancellationToken shutdown,
    std::shared_ptr<const RequestPlaneContext> context) {
  const std::string subject = request_subject(target);
  auto subscription = SignalingSubscription::subscribe(connection, subject);
  if (!subscription) {
    log()->error("failed to subscribe to `{}`: {}", subject, subscription.error());
    co_return std::unexpected(std::move(subscription.error()));
  }
  log()->info("request plane listening on {}", subject);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto& messages = (*subscription)->messages();
  for (;;) {
    Turn turn = Turn::kEnded;
    std::optional<RequestMessage> taken;
    {
      auto on_shutdown = [&turn] { turn = Turn::kShutdown; };
      auto on_message = [&turn, &taken](std::optional<RequestMessage> message) {
        turn = message ? Turn::kMessage : Turn::kEnded;
        taken = std::move(message);
      };
      runtime::Select select;
      select.on(runtime::branch::cancelled(shutdown), on_shutdown)
          .on(runtime::branch::recv(messages), on_message);
      co_await select.run();
    }
    if (turn != Turn::kMessage) break;

    if (!taken->reply_subject) {
      log()->warn("request-plane message arrived with no reply subject");
      continue;
    }
    std::string reply_subject = std::move(*taken->reply_subject);
    if (!reply_subject.starts_with(kRequestReplyPrefix)) {
      log()->warn("request-plane reply subject `{}` is outside `{}`", reply_subject, kRequestReplyPrefix);
      continue;
    }
    auto place = RequestAdmission::try_admit(context->admission);
    if (!place) {
      log()->warn("request plane is serving {} requests; refusing one", kMaxRequestsInFlight);
      publish_reply(connection, reply_subject, busy_reply(taken->payload));
      continue;
    }
    // Detached: the task answers its request even after this listener has ended.
    runtime::spawn(executor, serve_request(std::move(*taken), std::move(reply_subject), connection, context,
                                           std::move(*place)));
  }
  co_await (*subscription)->close();
  co_return std::expected<void, std::string>{};
}

}  // namespace velkor::server
