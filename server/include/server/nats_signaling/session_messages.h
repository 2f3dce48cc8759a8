#pragma once
// The session-message handler of one served desktop: what a viewer sends about a session it created
// (remote ICE candidates, its viewport, screen, frame-rate, monitor and encoder requests), taken one
// message at a time from "session.*.msg.{target}". A reply subject that no step answered gets an
// empty payload.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "server/signaling_handler/signaling_handler.h"

namespace velkor::server {

class SessionHub;

// Remote candidates kept for a session whose connection does not exist yet; the oldest goes first.
inline constexpr std::size_t kPendingIceLimit = 64;
// How long a viewer waits for desktop capture to acknowledge a screen or encoder configuration.
inline constexpr std::chrono::seconds kConfigureAckWait{10};

// Subscribes to "session.*.msg.{target}" on the hub's current client and handles every message to
// its end (all its waits included) before taking the next.
boost::asio::awaitable<SignalingHandlerResult> handle_session_messages(std::shared_ptr<SessionHub> hub,
                                                                       runtime::CancellationToken cancel);

}  // namespace velkor::server
