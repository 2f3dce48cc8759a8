// The checks of the health report: what the daemon says about itself (the fill of the shared runtime
// volume), a second check that is always ok and, while the platform asks for the disk guard, the free
// space of the container engine's storage (judged by the disk guard's own rules).
//
// The inputs are plain snapshots so that the checks stay pure: whoever builds a report copies the
// executor's runtime-fill state and, under the disk guard's lock, the guard's state into them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compute_core/executor/instance_records.h"
#include "disk/disk_guard.h"
#include "disk/health_check.h"
#include "runtime/clock.h"

namespace velkor::compute_core {

class InstanceExecutor;

// The executor's runtime-fill state as the daemon check reads it: no fill known; a fill (or refill
// after a loss) under way; the volume filled; or the fill failed, with the failure's text.
struct RuntimeFillView {
  enum class Kind { kNone, kPending, kReady, kFallback };
  Kind kind = Kind::kNone;
  std::string version;
  std::string reason;  // kFallback only
  bool operator==(const RuntimeFillView&) const = default;
};

// No fill (or none known) gives none; filling and lost give pending; filled gives ready; a failed
// fill gives fallback with the failure's text.
RuntimeFillView runtime_fill_view(const std::optional<RuntimeFillState>& state);

struct HealthInputs {
  RuntimeFillView runtime_fill;
  // Present only while the guard is in force (the platform asked for it within the last 600 s).
  std::optional<DiskGuardView> disk_guard;
};

// The snapshot of what `executor` holds at `now`: its runtime-fill state, and its disk guard's state
// while the guard is in force.
HealthInputs health_inputs(const InstanceExecutor& executor, runtime::Clock::time_point now);

// Takes a fresh snapshot for each report.
using HealthInputSource = std::function<HealthInputs()>;

// The report's checks in order: daemon, kind 2, and the disk check when the guard is in force. `now`
// ages the disk reading.
std::vector<HealthCheck> health_checks(const HealthInputs& inputs, runtime::Clock::time_point now);

}  // namespace velkor::compute_core
