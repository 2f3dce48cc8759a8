#pragma once
// The signaling handler tasks of one served desktop as a group: spawned together, stopped together,
// and respawned on a renewed signaling connection by the publisher swap, so that every subscription
// is made again on the new client. Sessions, connections and the controller are not touched by a swap.

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "server/request_plane/request_listener.h"
#include "server/session/session_controller.h"
#include "server/session_hub/session_hub.h"
#include "server/signaling_handler/signaling_handler.h"

namespace velkor::server {

// How long one handler may take to end once told to, before it is aborted.
inline constexpr std::chrono::seconds kSignalingHandlerStopBound{2};

// Spawns create, delete, start, messages and (when the hub serves the request plane) the request
// listener, unless an endpoint is already in the controller's slot.
void spawn_signaling_handlers(const SessionController& controller);

// Cancels the endpoint's token and joins its handlers in spawn order, each within
// kSignalingHandlerStopBound, aborting one that does not end.
boost::asio::awaitable<void> stop_signaling_handlers(SignalingEndpoint endpoint);

// Stops the running handlers, installs `publisher` in the hub and spawns the handlers again.
boost::asio::awaitable<void> swap_signaling_publisher(const SessionController& controller,
                                                      SignalingPublisher publisher);

}  // namespace velkor::server
