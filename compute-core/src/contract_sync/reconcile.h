// The instance reconcile pass: brings every Instance of the contract towards its desired state
// through the executor and builds one runtime report entry per Instance. It never talks to the
// platform itself and cannot fail as a whole; what went wrong with one Instance is logged (target
// `velkor_compute_core::daemon`) and reported through fixed sentences, never raw engine text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "compute_core/contract/contract.h"
#include "compute_core/executor/create_context.h"
#include "compute_core/executor/instance_executor.h"
#include "contract_sync/disk_report.h"
#include "contract_sync/observation_time.h"
#include "contract_sync/runtime_report.h"
#include "runtime/clock.h"

namespace velkor::compute_core {

// The pass's memory of an Instance it saw running or started: at which desired-state revision, and
// whether its stop on its own has been logged since.
struct StartedRecord {
  std::uint64_t desired_state_revision = 0;
  bool exit_reported = false;
  bool operator==(const StartedRecord&) const = default;
};
using StartedByDaemon = std::unordered_map<std::string, StartedRecord>;

// What a runtime pass takes time and disk state from.
struct RuntimePassServices {
  // Monotonic instants, Unix milliseconds and the waits of the pass.
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<const DiskStateAccess> disk = std::make_shared<NoDiskState>();
};

enum class ReconcileAction { kNone, kStart, kStop, kHoldAsExited };

// The decision for one entry from its first observation, its desired state, the answer of
// `needs_apply` and whether this daemon started it at the entry's current revision.
ReconcileAction choose_reconcile_action(const InstanceObservation& first, DesiredRuntimeState desired,
                                        bool apply, bool started_by_this_daemon);

// The reason and detail a failed start is reported with.
struct StartFailureReport {
  std::optional<RuntimeErrorReason> reason;
  std::optional<std::string> detail;
  bool operator==(const StartFailureReport&) const = default;
};
StartFailureReport start_failure_report(const InstanceError& error, bool disk_guard_in_force);

// The fixed detail of a "start_failed" error: the first known pattern within the first 4096 bytes
// of the engine's message (ASCII case folded), else "Container start failed".
std::string start_failed_detail(std::string_view message);

// One pass over `entries`, appending a report per Instance observed to `reports`. `platform` is the
// access lent to starts that must make a container; none when the pass has no API access.
boost::asio::awaitable<void> reconcile_instances(
    const std::vector<RuntimeContractEntry>& entries, const std::optional<std::string>& registry_host,
    const std::optional<PlatformAccess>& platform, InstanceExecutor& executor,
    StartedByDaemon& started_by_daemon, LastObservedAt& last_observed_at, std::vector<RuntimeReport>& reports,
    const RuntimePassServices& services);

}  // namespace velkor::compute_core
