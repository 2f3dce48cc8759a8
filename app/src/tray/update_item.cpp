/*
 * Derives the tray update item's text and enabled state from the checker's state and the
 * live-session count, and touches the item only when that view differs from the cached one.
 * update_item_view decides without side effects; update_tray_update_item gathers its inputs and
 * applies the result.
 */
#include "tray/update_item.h"

#include <fmt/format.h>

#include "desktop_core/compute_supervisor.h"
#include "tray/tray_status.h"

namespace velkor::app {

UpdateItemView update_item_view(const UpdateState& state, std::size_t live_sessions) {
  using Phase = UpdateState::Phase;
  if (!state.version) {
    // Tested before the failure, which a starting check leaves set, so a retry shows as checking.
    if (state.phase == Phase::kChecking) return {"Checking for updates", false};
    if (state.failure) return {"Could not check for updates", false};
    if (state.last_checked_unix_ms) return {"Up to date", false};
    return {"Checking for updates", false};
  }
  if (state.phase == Phase::kInstalling) return {fmt::format("Installing {}", *state.version), false};
  // Ranked below installing: a session that starts during an installation does not change the
  // text.
  if (live_sessions > 0) return {"Update waits until the session ends", false};
  return {fmt::format("Update to {} and restart", *state.version), true};
}

void update_tray_update_item(TrayContext& context) {
  if (!context.items || !context.checker) return;
  // Read under the lock: a caller that read older values must not apply them after a newer one.
  std::lock_guard lock(context.update_item_cache.mu);
  const auto view = update_item_view(context.checker->state(), live_session_count(context));
  auto& cache = context.update_item_cache;
  if (cache.text == view.text && cache.enabled == view.enabled) return;
  cache.text = view.text;
  cache.enabled = view.enabled;
  context.items->update.set_text(view.text);
  context.items->update.set_enabled(view.enabled);
}

}  // namespace velkor::app
