#pragma once

// The messages a viewer's connection sends as it ends (the input release beside them), built outside
// the coroutines that send them (g++ 12 mishandles brace-initialised values in coroutines).

#include <string>

#include "input_capture/release_all_input.h"
#include "server/session_shared/session_signals.h"

namespace velkor::server {

// Has signaling close the viewer's connection.
inline ClientSignal close_signal() {
  return ClientSignal{client_signal::Close{}};
}

// Tells the session that the connection of `session_id` is gone.
inline SessionCommand connection_closed(const std::string& session_id) {
  return SessionCommand{session_command::ConnectionClosed{session_id}};
}

}  // namespace velkor::server
