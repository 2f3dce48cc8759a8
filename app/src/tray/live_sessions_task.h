#pragma once

// While somebody views this desktop the person at the machine sees it: on every change of the
// supervisor's live-session list this task emits `compute://sessions`, brings the tray's status and
// update item up to date, and shows the indicator pill (340 by 56) in the lower-right corner, or
// hides it when no session is live. Six seconds after the last change with sessions live the pill
// shrinks to a 44 by 44 dot. Ends only when the list's watch closes.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.h"
#include "tray/tray_context.h"

namespace velkor::app {

inline constexpr std::chrono::seconds kIndicatorShrinkDelay{6};

boost::asio::awaitable<void> live_sessions_task(std::shared_ptr<TrayContext> context,
                                                std::shared_ptr<runtime::Clock> clock);

// Spawns the task on the context's executor; nothing waits for it.
void spawn_live_sessions_task(const std::shared_ptr<TrayContext>& context,
                              std::shared_ptr<runtime::Clock> clock);

}  // namespace velkor::app
