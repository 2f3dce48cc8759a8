#pragma once

// The one orderly quit, for the tray's Quit and the interface's quit_app: the daemon is stopped
// under the supervisor's daemon slot (so it never overlaps a start or a sign-out), then the shell
// ends its loop with exit code 0. It cannot be withdrawn; a second one finds nothing left to stop.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tray/tray_context.h"

namespace velkor::app {

// Starts quit_task on the context's executor and returns at once.
void request_quit(const std::shared_ptr<TrayContext>& context);

boost::asio::awaitable<void> quit_task(std::shared_ptr<TrayContext> context);

}  // namespace velkor::app
