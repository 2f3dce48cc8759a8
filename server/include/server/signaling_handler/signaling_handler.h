#pragma once
// The shape of a signaling handler task of one served desktop (session create, start, messages,
// delete and the request-plane listener): it subscribes to its subject with the hub's current
// publisher, takes one message at a time to the end of its step (the request-plane listener's step
// only starts a task), and ends when its token fires (success), when its subscription ends (success)
// or when subscribing fails (that failure). A failed reply is logged and the handler goes on.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "server/session_shared/session_signals.h"
#include "server/signaling_handler/signaling_subscription.h"

namespace velkor::server {

class SessionHub;

using SignalingHandlerResult = std::expected<void, SignalingError>;

// A handler task of the endpoint, given its share of the hub and the endpoint's token.
using SignalingHandler = std::function<boost::asio::awaitable<SignalingHandlerResult>(
    std::shared_ptr<SessionHub> hub, runtime::CancellationToken cancel)>;
// The session start handler also gets the controller's command sender for the connections it makes.
using SessionStartHandler = std::function<boost::asio::awaitable<SignalingHandlerResult>(
    std::shared_ptr<SessionHub> hub, runtime::CancellationToken cancel,
    runtime::Sender<SessionCommand> commands)>;

// The handlers that the endpoint spawns beside its own delete handler and the request-plane
// listener; an empty one is not spawned.
struct SignalingHandlers {
  SignalingHandler create;
  SessionStartHandler start;
  SignalingHandler messages;
};

// What a handler does with one message; it runs to its end before the next is taken.
using SignalingMessageStep = std::function<boost::asio::awaitable<void>(SignalingMessage message)>;

// What a handler logs about its subscription: `refused` gets the client's error text when subscribing
// fails; `made` (may be empty) runs once the subscription exists.
struct SignalingSubscribeNotices {
  std::function<void(const std::string& error)> refused;
  std::function<void()> made;
};

// The loop every handler runs: subscribes to `subject` on the hub's current client (a failure is
// told to `notices.refused` and returned), then hands each message to `step` until `cancel` fires
// (checked first) or the subscription ends, and closes the subscription.
boost::asio::awaitable<SignalingHandlerResult> serve_signaling_subject(const SharedNatsConnection& client,
                                                                       std::string subject,
                                                                       SignalingSubscribeNotices notices,
                                                                       runtime::CancellationToken cancel,
                                                                       SignalingMessageStep step);

// The same, for the session handlers: a failure is logged as "Failed to subscribe to `{topic}` topic: {}".
boost::asio::awaitable<SignalingHandlerResult> serve_signaling_subject(const SharedNatsConnection& client,
                                                                       std::string subject,
                                                                       std::string_view topic,
                                                                       runtime::CancellationToken cancel,
                                                                       SignalingMessageStep step);

// Answers a request on its reply subject; a failure is logged under `what` ("delete reply") and the
// handler goes on.
void publish_signaling_reply(const SharedNatsConnection& client, const std::string& reply_subject,
                             const std::vector<std::uint8_t>& payload, std::string_view what);

// The subject "session.{id}.{kind}.{target}" names the session the payload names (`session_id`) and the
// handler's kind ("start", "msg", "delete"); tokens after the kind are not examined. A mismatch is
// logged and answers false.
bool check_subject_identity(std::string_view subject, std::string_view session_id, std::string_view kind);

}  // namespace velkor::server
