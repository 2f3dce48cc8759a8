#pragma once
// The session delete handler of one served desktop: a viewer ends its own session.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "server/signaling_handler/signaling_handler.h"

namespace velkor::server {

class SessionHub;

// Serves "session.*.delete.{target}".
boost::asio::awaitable<SignalingHandlerResult> handle_session_delete(std::shared_ptr<SessionHub> hub,
                                                                     runtime::CancellationToken cancel);

}  // namespace velkor::server
