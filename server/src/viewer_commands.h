#pragma once

// The messages a viewer's connection sends as it ends, built outside the coroutines that send them
// (g++ 12 mishandles brace-initialised values in coroutines).

#include <string>
#include <utility>

#include "server/input_capture/input_injection.h"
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

// Lets go of every key and button the viewer holds.
inline InputCommand release_all_input() {
  remote_desktop::v1::InputEvent event;
  event.set_release_all(true);
  return InputCommand{InputCommand::Viewer{std::move(event)}};
}

}  // namespace velkor::server
