/*
 * Each pass reads the preference and status afresh, then enables the login entry, removes it or
 * leaves it alone.
 */
#include "shell/sync_autostart.h"

#include <utility>

#include "common/log.h"
#include "desktop_core/compute_supervisor.h"

namespace velkor::app {

AutostartSync::AutostartSync(std::shared_ptr<platform::AutostartEntry> entry) : entry_(std::move(entry)) {}

void AutostartSync::sync_autostart(const desktop_core::ComputeSupervisor& supervisor) {
  std::lock_guard lock(mu_);
  // With the preference off, the status is not consulted and control goes straight to the removal
  // below.
  if (supervisor.preferences()->current().launch_at_login) {
    const auto status = supervisor.status();
    if (!status.ever_sent()) return;
    // A machine that is not enrolled falls through to the removal, even with the preference on.
    if (!status.borrow().is<compute_core::ComputeStatus::NotEnrolled>()) {
      if (auto enabled = entry_->enable(); !enabled) {
        common::logger(kAutostartLogTarget)
            ->warn("could not register this machine to launch at login: {}", enabled.error().text());
      }
      return;
    }
  }
  // A failed question leaves the entry as it is, silently.
  auto enabled = entry_->is_enabled();
  if (!enabled || !*enabled) return;
  if (auto disabled = entry_->disable(); !disabled) {
    common::logger(kAutostartLogTarget)
        ->warn("could not clear the autostart entry: {}", disabled.error().text());
  }
}

}  // namespace velkor::app
