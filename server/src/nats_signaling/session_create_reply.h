#pragma once
// The answer to an admitted create request: the ICE servers the viewer and the host will use
// (stored into the session as well) and everything the viewer needs before it starts.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/messages.h"

namespace velkor::server {

class SessionHub;
struct ViewerIdentity;

// The screen selection read when the session was registered.
struct CreateScreenSelection {
  std::uint32_t index = 0;
  std::uint32_t rate = 0;
  std::uint32_t encoder_index = 0;
  std::uint32_t monitor = 0;
};

// Enumerates the monitors, encoders and displays, chooses the ICE servers (the grant's, else the
// viewer's, else the TURN manager's, else the STUN fallback), puts them into the session
// `session_id` when it is still in the hub, and returns the accepted reply.
boost::asio::awaitable<session::v1::SessionCreateResponse> accepted_create_reply(
    SessionHub& hub, const session::v1::SessionCreateRequest& request, const ViewerIdentity& identity,
    std::string session_id, CreateScreenSelection selection);

}  // namespace velkor::server
