#include "tray/quit.h"

#include "desktop_core/compute_supervisor.h"
#include "platform/app_shell.h"
#include "runtime/spawn.h"

namespace velkor::app {

void request_quit(const std::shared_ptr<TrayContext>& context) {
  runtime::spawn_detached(context->executor, quit_task(context));
}

boost::asio::awaitable<void> quit_task(std::shared_ptr<TrayContext> context) {
  // No time limit of its own: the quit waits as long as the daemon's stop takes.
  co_await context->supervisor->shutdown();
  context->shell->exit(0);
}

}  // namespace velkor::app
