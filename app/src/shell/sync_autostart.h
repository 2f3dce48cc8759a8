#pragma once

// Keeps the launch-at-login entry in step with the preference `launch_at_login` and the enrolment:
// present while the preference is on and the machine is enrolled (any status but not_enrolled),
// absent otherwise. Run by the status and preferences forwarders as their on-change step.

#include <memory>
#include <mutex>

#include "platform/autostart_entry.h"

namespace velkor::desktop_core {
class ComputeSupervisor;
}

namespace velkor::app {

inline constexpr std::string_view kAutostartLogTarget = "velkor_desktop_app_lib";

class AutostartSync {
 public:
  explicit AutostartSync(std::shared_ptr<platform::AutostartEntry> entry);

  // One pass from the current preference and status (not a forwarder's copy). Both forwarders run it,
  // at once at start: one lock spans the reads and the entry's calls, so a pass that read older values
  // cannot act after one that read newer ones. While the status is still the supervisor's placeholder
  // (nothing published since it was made), the enrolment is unknown and the entry is left alone.
  // Failures are logged here and not retried; the next change brings the next pass.
  void sync_autostart(const desktop_core::ComputeSupervisor& supervisor);

 private:
  std::mutex mu_;
  std::shared_ptr<platform::AutostartEntry> entry_;
};

}  // namespace velkor::app
