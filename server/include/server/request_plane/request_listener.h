#pragma once

// The request plane's NATS transport on the SIGNALING connection: one subscription to
// "request.{target}", one serving task per accepted message, the reply published on the message's
// reply subject. Whoever may publish on the subject is the platform's business (its subject
// permissions); a request is served whether or not its client has a media session.

#include "runtime/cancellation.h"
#include "server/log_targets.h"
#include "server/request_plane/request_plane.h"
#include "server/signaling_handler/signaling_subscription.h"

#include <boost/asio/awaitable.hpp>

#include <nats/nats.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::server {

// Replies go only to subjects under this prefix, which the platform routes back to requesters.
inline constexpr std::string_view kRequestReplyPrefix = "request-reply.";

using RequestMessage = SignalingMessage;

// "request.{target}", the subject of one served Instance (`target` is "{compute id}.{instance id}").
std::string request_subject(std::string_view target);

// Subscribes and serves until `shutdown` fires or the subscription ends (success), or fails with the
// subscription's error text: the signaling handlers' loop, whose step only checks the reply subject and
// starts the message's serving task (at most kMaxRequestsInFlight at once; a further one is answered
// busy). Running serving tasks are never cancelled by it. Must run inside a task.
boost::asio::awaitable<std::expected<void, SignalingError>> run_request_listener(
    SharedNatsConnection connection, std::string target, runtime::CancellationToken shutdown,
    std::shared_ptr<const RequestPlaneContext> context);

// Answers one accepted message (its reply subject checked) and publishes the encoded reply on
// `reply_subject`; a failed publish is logged and the reply lost. `place` is held until then.
boost::asio::awaitable<void> serve_request(RequestMessage message, std::string reply_subject,
                                           SharedNatsConnection connection,
                                           std::shared_ptr<const RequestPlaneContext> context,
                                           RequestAdmission::Place place);

}  // namespace velkor::server
