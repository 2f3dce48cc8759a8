#pragma once

// The person at the machine ending a live remote session: each served Instance's session controller
// is asked in turn until one reports that it held the session and ended it.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velkor::desktop_core {

class ComputeSupervisor;

// The reason every such end carries, to the viewer and in the session report.
inline constexpr std::string_view kEndedByHostReason = "ended by the person at the host";

// True when a controller of the running daemon's host access ended a session of that id; false with
// no daemon, no served Instance, an unknown id, or controllers that are gone or do not answer (each
// silent one bounded and logged by the controller's request). No lock is held while a controller is
// asked.
boost::asio::awaitable<bool> end_live_session(ComputeSupervisor& supervisor, std::string session_id);

}  // namespace velkor::desktop_core
