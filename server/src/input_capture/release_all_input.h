#pragma once

// The input command a viewer's connection sends as it ends, built outside the coroutines that send it
// (g++ 12 mishandles brace-initialised values in coroutines).

#include <utility>

#include "server/input_capture/input_injection.h"

namespace velkor::server {

// Lets go of every key and button the viewer holds.
inline InputCommand release_all_input() {
  remote_desktop::v1::InputEvent event;
  event.set_release_all(true);
  return InputCommand{InputCommand::Viewer{std::move(event)}};
}

}  // namespace velkor::server
