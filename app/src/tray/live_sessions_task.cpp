/*
 * Mirrors the supervisor's live-session list to the interface, the tray and the indicator window
 * in one loop. Each pass takes the current list, applies it and then waits: without sessions for a
 * change alone, with sessions for a change or the shrink deadline, whichever comes first. A change
 * starts the next pass, and a closed watch ends the coroutine.
 */
#include "tray/live_sessions_task.h"

#include "commands/forward_watch.h"
#include "common/json.h"
#include "desktop_core/compute_supervisor.h"
#include "platform/app_shell.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "tray/place_indicator.h"
#include "tray/tray_status.h"
#include "tray/update_item.h"

namespace velkor::app {

boost::asio::awaitable<void> live_sessions_task(std::shared_ptr<TrayContext> context,
                                                std::shared_ptr<runtime::Clock> clock) {
  auto sessions = context->supervisor->live_sessions()->sessions.subscribe();
  const auto reachability = context->supervisor->reachability();
  auto& shell = *context->shell;
  for (;;) {
    // The first pass runs at once with the value current at the subscription.
    const auto list = sessions.borrow_and_update();
    shell.emit(kSessionsEvent, common::to_compact_json(desktop_core::live_sessions_json(list)));
    // Reachability is only read here; a change of it alone does not wake this loop.
    update_tray_status(*context, list.size(), reachability.borrow());
    update_tray_update_item(*context);
    if (list.empty()) {
      shell.hide(platform::ShellWindow::kIndicator);
      if (!co_await sessions.changed()) co_return;
      continue;
    }
    shell.show(platform::ShellWindow::kIndicator);
    place_indicator_window(shell, kIndicatorFullWidth, kIndicatorFullHeight);

    bool changed = false;
    bool closed = false;
    // Built anew in each pass, so the deadline starts again: a change after five seconds gives the
    // full pill another six.
    runtime::Select select;
    select
        .on(runtime::branch::changed(sessions),
            [&](bool open) {
              changed = true;
              closed = !open;
            })
        .on(runtime::branch::deadline(*clock, clock->deadline_after(kIndicatorShrinkDelay)), [] {});
    co_await select.run();
    // A close sets changed as well, so closed has to be tested first.
    if (closed) co_return;
    if (changed) continue;
    place_indicator_window(shell, kIndicatorCompactSide, kIndicatorCompactSide);
    if (!co_await sessions.changed()) co_return;
  }
}

void spawn_live_sessions_task(const std::shared_ptr<TrayContext>& context,
                              std::shared_ptr<runtime::Clock> clock) {
  runtime::spawn_detached(context->executor, live_sessions_task(context, std::move(clock)));
}

}  // namespace velkor::app
