#pragma once
// The session start handler of one served desktop: turns an admitted session into a running viewer
// connection when the viewer sends its offer on "session.*.start.{target}". A start for a session
// that already has a connection, or that says it reconnects, first takes the old connection down.
// The answer and the host's candidates go out through the session controller, not here.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "server/session_shared/session_signals.h"
#include "server/signaling_handler/signaling_handler.h"

namespace velkor::server {

class SessionHub;

// Subscribes to "session.*.start.{target}" on the hub's current client and handles one start at a
// time to its end. `commands` reaches the session controller; every connection gets a clone.
boost::asio::awaitable<SignalingHandlerResult> handle_session_start(std::shared_ptr<SessionHub> hub,
                                                                    runtime::CancellationToken cancel,
                                                                    runtime::Sender<SessionCommand> commands);

}  // namespace velkor::server
