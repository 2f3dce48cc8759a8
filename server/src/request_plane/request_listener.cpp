#include "server/request_plane/request_listener.h"

#include "common/log.h"
#include "proto/encode.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace velkor::server {

namespace {

// How long the subscription's delivery thread waits for room in a full backlog before it drops a
// request; the listener only hands messages on, so a full backlog means a flood.
constexpr std::chrono::seconds kBacklogWait{1};

std::shared_ptr<spdlog::logger> log() {
  return common::logger(kNatsSignalingLogTarget);
}

// The subscription's side of the message stream. libnats calls the message handler on its delivery
// thread and, once the subscription has closed and the handler has returned for the last time, the
// completion handler, which drops the sender: the listener then sees the stream end.
struct RequestFeed {
  std::mutex mu;
  std::optional<runtime::Sender<RequestMessage>> sender;

  void end() {
    std::lock_guard lock(mu);
    sender.reset();
  }
};

RequestMessage copy_message(natsMsg* msg) {
  RequestMessage message;
  message.subject = natsMsg_GetSubject(msg);
  if (const char* reply = natsMsg_GetReply(msg); reply != nullptr && *reply != '\0') {
    message.reply_subject.emplace(reply);
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
  const int length = std::max(natsMsg_GetDataLength(msg), 0);
  if (data != nullptr) message.payload.assign(data, data + length);
  return message;
}

void on_request(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& feed = **static_cast<std::shared_ptr<RequestFeed>*>(closure);
  RequestMessage message = copy_message(msg);
  natsMsg_Destroy(msg);
  std::lock_guard lock(feed.mu);
  if (!feed.sender) return;
  auto queued =
      feed.sender->blocking_send_for(std::move(message), std::chrono::steady_clock::now() + kBacklogWait);
  if (!queued && queued.error().kind == runtime::TrySendError<RequestMessage>::Kind::kFull) {
    log()->warn("request-plane backlog is full; dropping a request");
  }
}

void on_subscription_complete(void* closure) {
  std::unique_ptr<std::shared_ptr<RequestFeed>> holder(static_cast<std::shared_ptr<RequestFeed>*>(closure));
  (*holder)->end();
}

std::string status_text(natsStatus status) {
  const char* text = nats_GetLastError(nullptr);
  if (text != nullptr && *text != '\0') return text;
  return natsStatus_GetText(status);
}

// The subscription and its message stream; destroying it ends the interest.
struct Subscription {
  natsSubscription* handle = nullptr;
  runtime::Receiver<RequestMessage> messages;

  Subscription(natsSubscription* h, runtime::Receiver<RequestMessage> m)
      : handle(h), messages(std::move(m)) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() {
    // libnats keeps what a handler still running needs; the completion handler ends the stream.
    if (handle != nullptr) natsSubscription_Destroy(handle);
  }
};

std::expected<std::unique_ptr<Subscription>, std::string> subscribe(natsConnection* connection,
                                                                    const std::string& subject) {
  auto [sender, receiver] = runtime::make_channel<RequestMessage>(kRequestBacklog);
  auto feed = std::make_shared<RequestFeed>();
  feed->sender.emplace(std::move(sender));
  auto closure = std::make_unique<std::shared_ptr<RequestFeed>>(feed);
  natsSubscription* handle = nullptr;
  natsStatus s = natsConnection_Subscribe(&handle, connection, subject.c_str(), on_request, closure.get());
  if (s != NATS_OK) return std::unexpected(status_text(s));
  s = natsSubscription_SetOnCompleteCB(handle, on_subscription_complete, closure.get());
  if (s != NATS_OK) {
    // Closed before the completion handler could be set: the handler may still run once, so its
    // closure stays (a few bytes, on a path where the connection died within this very call).
    const std::string text = status_text(s);
    closure.release();
    feed->end();
    natsSubscription_Destroy(handle);
    return std::unexpected(text);
  }
  closure.release();  // the completion handler's now
  return std::make_unique<Subscription>(handle, std::move(receiver));
}

void publish_reply(natsConnection* connection, const std::string& reply_subject,
                   const remote_desktop::v1::RequestReply& reply) {
  const std::vector<std::uint8_t> bytes = proto::encode(reply);
  const natsStatus s =
      natsConnection_Publish(connection, reply_subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  if (s != NATS_OK) log()->error("failed to publish request-plane reply: {}", status_text(s));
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
  publish_reply(connection.get(), reply_subject, reply);
  (void)place;
}

boost::asio::awaitable<std::expected<void, std::string>> run_request_listener(
    SharedNatsConnection connection, std::string target, runtime::CancellationToken shutdown,
    std::shared_ptr<const RequestPlaneContext> context) {
  const std::string subject = request_subject(target);
  auto subscription = subscribe(connection.get(), subject);
  if (!subscription) {
    log()->error("failed to subscribe to `{}`: {}", subject, subscription.error());
    co_return std::unexpected(std::move(subscription.error()));
  }
  log()->info("request plane listening on {}", subject);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto& messages = (*subscription)->messages;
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
    if (turn != Turn::kMessage) co_return std::expected<void, std::string>{};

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
      publish_reply(connection.get(), reply_subject, busy_reply(taken->payload));
      continue;
    }
    // Detached: the task answers its request even after this listener has ended.
    runtime::spawn(executor, serve_request(std::move(*taken), std::move(reply_subject), connection, context,
                                           std::move(*place)));
  }
}

}  // namespace velkor::server
