#pragma once
// The session create handler of one served desktop: the one way a viewer's session enters the hub.
// Each request on "session.create.{target}" is authenticated by the hub's authenticator, admitted
// by the person at the machine through the consent gate, registered once no encoder change runs,
// and answered with the session's id, the displays, monitors, encoders, screen selection and ICE
// servers; a refused request is answered with a refusal text and code alone.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "server/signaling_handler/signaling_handler.h"

namespace velkor::server {

class SessionHub;

// What an accepted create reply names as the host's operating system.
inline constexpr std::string_view kHostPlatform = "linux";
// The refusal of a request that carries no credentials.
inline constexpr std::string_view kNoCredentialsText = "no credentials provided";

// Subscribes to "session.create.{target}" on the hub's current client and handles each request to
// its end before taking the next. Ends with success when `cancel` fires (also while a consent
// prompt is open: the prompt is withdrawn and the request gets no answer) or the subscription ends.
boost::asio::awaitable<SignalingHandlerResult> handle_session_create(std::shared_ptr<SessionHub> hub,
                                                                     runtime::CancellationToken cancel);

}  // namespace velkor::server
