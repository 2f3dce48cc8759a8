#pragma once
// A connection with TURN servers checks once, a while after it was set up, that a relay candidate
// was gathered, and says so when none was: the viewer can then only reach it directly or through STUN.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "connection/connection_events.h"
#include "runtime/clock.h"

namespace velkor::server {

// How long a TURN server has to answer with a relay candidate.
inline constexpr auto kTurnRelayDeadline = std::chrono::seconds(15);

// Ends at the deadline (with an error line when no relay candidate was seen) or when the connection
// is cancelled first. Observes only.
boost::asio::awaitable<void> watch_turn_relay(std::shared_ptr<ConnectionEventHandler> handler,
                                              std::shared_ptr<runtime::Clock> clock);

}  // namespace velkor::server
