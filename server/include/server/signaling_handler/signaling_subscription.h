#pragma once
// One subscription of a signaling handler on the signaling connection. libnats delivers on its own
// thread; the delivery callback only copies the message into the handler's bounded backlog, waiting
// for room when the backlog is full (a message is never dropped), and the handler takes one message
// at a time on the runtime. The subscription's end (unsubscribed, or the connection closed) is seen
// through libnats' completion callback; the subscription is destroyed only after it has fired.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <nats/nats.h>
#include "runtime/channel.h"
#include "server/signaling_handler/signaling_error.h"

namespace velkor::server {

// A connection shared by the handlers and the tasks they start: a task finishing after its handler
// ended still publishes through it. Whoever hands it in keeps the connection open while any copy
// lives (an aliasing pointer into the owner of the client does that).
using SharedNatsConnection = std::shared_ptr<natsConnection>;

// Messages taken off a subscription that its handler has not yet taken.
inline constexpr std::size_t kSignalingBacklog = 64;

struct SignalingMessage {
  std::string subject;
  std::optional<std::string> reply_subject;
  std::vector<std::uint8_t> payload;
};

class SignalingSubscription {
 public:
  // Subscribes to `subject` (wildcards allowed); fails with the client's error text.
  static std::expected<std::unique_ptr<SignalingSubscription>, SignalingError> subscribe(
      const SharedNatsConnection& connection, const std::string& subject,
      std::size_t backlog = kSignalingBacklog);

  SignalingSubscription(const SignalingSubscription&) = delete;
  SignalingSubscription& operator=(const SignalingSubscription&) = delete;
  // Without close(): ends the interest at once and leaves the destruction to the completion.
  ~SignalingSubscription();

  // The messages in arrival order; the stream ends when the subscription has closed.
  runtime::Receiver<SignalingMessage>& messages() { return messages_; }

  // Ends the interest, drops what is still queued and waits for the completion callback.
  boost::asio::awaitable<void> close();

  struct Feed;

 private:
  SignalingSubscription(natsSubscription* handle, std::shared_ptr<Feed> feed,
                        runtime::Receiver<SignalingMessage> messages);

  natsSubscription* handle_;
  std::shared_ptr<Feed> feed_;
  runtime::Receiver<SignalingMessage> messages_;
};

// Publishes `payload` on `subject` (no reply subject, no headers) and waits until the client has
// taken it; fails with the client's error text.
std::expected<void, SignalingError> publish_signaling(const SharedNatsConnection& connection,
                                                      const std::string& subject,
                                                      const std::vector<std::uint8_t>& payload);

}  // namespace velkor::server
