#include "server/signaling_handler/signaling_subscription.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "runtime/cancellation.h"

namespace velkor::server {

// The delivery side of a subscription, shared by the subscription and libnats' callbacks. The
// completion callback drops the sender (the handler then sees the stream end), fires `completed`
// and destroys the subscription when its owner left that to it.
struct SignalingSubscription::Feed {
  std::mutex mu;
  std::optional<runtime::Sender<SignalingMessage>> sender;
  bool complete = false;
  natsSubscription* orphan = nullptr;
  runtime::CancellationToken completed;
};

namespace {

// A full backlog is waited out in slices, so a closed backlog is noticed between them.
constexpr std::chrono::milliseconds kBacklogWaitSlice{200};

std::string status_text(natsStatus status) {
  const char* text = nats_GetLastError(nullptr);
  if (text != nullptr && *text != '\0') return text;
  return natsStatus_GetText(status);
}

SignalingMessage copy_message(natsMsg* msg) {
  SignalingMessage message;
  message.subject = natsMsg_GetSubject(msg);
  if (const char* reply = natsMsg_GetReply(msg); reply != nullptr && *reply != '\0') {
    message.reply_subject.emplace(reply);
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
  const int length = std::max(natsMsg_GetDataLength(msg), 0);
  if (data != nullptr) message.payload.assign(data, data + length);
  return message;
}

using FeedHolder = std::shared_ptr<SignalingSubscription::Feed>;

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& feed = **static_cast<FeedHolder*>(closure);
  SignalingMessage message = copy_message(msg);
  natsMsg_Destroy(msg);
  std::optional<runtime::Sender<SignalingMessage>> sender;
  {
    std::lock_guard lock(feed.mu);
    sender = feed.sender;
  }
  if (!sender) return;
  // Waits for room as long as the handler's side is open: a message is never dropped for a full
  // backlog, only when the handler has closed it.
  for (;;) {
    auto queued =
        sender->blocking_send_for(std::move(message), std::chrono::steady_clock::now() + kBacklogWaitSlice);
    if (queued || queued.error().kind == runtime::TrySendError<SignalingMessage>::Kind::kClosed) return;
    message = std::move(queued.error().value);
  }
}

void on_complete(void* closure) {
  std::unique_ptr<FeedHolder> holder(static_cast<FeedHolder*>(closure));
  auto& feed = **holder;
  natsSubscription* orphan = nullptr;
  {
    std::lock_guard lock(feed.mu);
    feed.sender.reset();
    feed.complete = true;
    orphan = std::exchange(feed.orphan, nullptr);
  }
  feed.completed.cancel();
  if (orphan != nullptr) natsSubscription_Destroy(orphan);
}

}  // namespace

std::string_view kind_text(SignalingErrorKind) {
  return {};
}

std::expected<std::unique_ptr<SignalingSubscription>, SignalingError> SignalingSubscription::subscribe(
    const SharedNatsConnection& connection, const std::string& subject, std::size_t backlog) {
  if (!connection) return common::fail(SignalingErrorKind::kClientFailed, "no signaling connection");
  auto [sender, receiver] = runtime::make_channel<SignalingMessage>(backlog);
  auto feed = std::make_shared<Feed>();
  feed->sender.emplace(std::move(sender));
  auto closure = std::make_unique<FeedHolder>(feed);
  natsSubscription* handle = nullptr;
  natsStatus s =
      natsConnection_Subscribe(&handle, connection.get(), subject.c_str(), on_message, closure.get());
  if (s != NATS_OK) return common::fail(SignalingErrorKind::kClientFailed, status_text(s));
  s = natsSubscription_SetOnCompleteCB(handle, on_complete, closure.get());
  if (s != NATS_OK) {
    // Closed within this call, before the completion callback could be set: the message callback
    // may still run once, so its closure stays (a few bytes, on a path where the connection died).
    const std::string text = status_text(s);
    closure.release();
    {
      std::lock_guard lock(feed->mu);
      feed->sender.reset();
    }
    natsSubscription_Destroy(handle);
    return common::fail(SignalingErrorKind::kClientFailed, std::move(text));
  }
  closure.release();  // the completion callback's now
  return std::unique_ptr<SignalingSubscription>(
      new SignalingSubscription(handle, std::move(feed), std::move(receiver)));
}

SignalingSubscription::SignalingSubscription(natsSubscription* handle, std::shared_ptr<Feed> feed,
                                             runtime::Receiver<SignalingMessage> messages)
    : handle_(handle), feed_(std::move(feed)), messages_(std::move(messages)) {}

SignalingSubscription::~SignalingSubscription() {
  if (handle_ == nullptr) return;
  natsSubscription* handle = std::exchange(handle_, nullptr);
  (void)natsSubscription_Unsubscribe(handle);
  messages_.close();  // a callback waiting for room returns
  bool complete = false;
  {
    std::lock_guard lock(feed_->mu);
    complete = feed_->complete;
    if (!complete) feed_->orphan = handle;
  }
  if (complete) natsSubscription_Destroy(handle);
}

boost::asio::awaitable<void> SignalingSubscription::close() {
  if (handle_ == nullptr) co_return;
  (void)natsSubscription_Unsubscribe(handle_);
  messages_.close();
  co_await feed_->completed.cancelled();
  natsSubscription_Destroy(std::exchange(handle_, nullptr));
}

std::expected<void, SignalingError> publish_signaling(const SharedNatsConnection& connection,
                                                      const std::string& subject,
                                                      const std::vector<std::uint8_t>& payload) {
  if (!connection) return common::fail(SignalingErrorKind::kClientFailed, "no signaling connection");
  const natsStatus s = natsConnection_Publish(connection.get(), subject.c_str(), payload.data(),
                                              static_cast<int>(payload.size()));
  if (s != NATS_OK) return common::fail(SignalingErrorKind::kClientFailed, status_text(s));
  return {};
}

}  // namespace velkor::server
