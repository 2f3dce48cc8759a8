// One runtime sync pass: brings this Compute in line with the platform's runtime contract once.
//
// A pass fetches the contract, applies its disk switches, forgets what it remembers of Instances
// that left it, removes departed Instances, sweeps the declared volumes of archived ones, converges
// networks, reconciles every entry (reporting the progress of starts under way every 2 s meanwhile),
// converges again and restarts in place containers whose connects keep being refused, and sends the
// runtime report. It completes with no value: every failure is logged (target
// `velkor_compute_core::daemon`) and the next pass starts from a freshly fetched contract.
//
// Passes must not overlap: the connection epoch loop awaits each one before its next trigger. The
// memory below belongs to the daemon for its whole run and is lent to the running pass alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "client_core/machine_identity_error.h"
#include "compute_core/contract/contract.h"
#include "compute_core/executor/instance_executor.h"
#include "contract_sync/observation_time.h"
#include "contract_sync/reconcile.h"
#include "runtime/clock.h"

namespace velkor::compute_core {

// How often start progress is looked at while a reconcile pass runs.
inline constexpr std::chrono::seconds kStartProgressPeriod{2};
// A connect refused on this many passes in a row restarts the container in place ...
inline constexpr std::uint32_t kRefusedPassesBeforeRestart = 2;
// ... unless the last restart in place is more recent than this.
inline constexpr std::chrono::seconds kRestartInPlaceSpacing{3600};

struct RefusedConnectRecord {
  // When this Instance's container was last restarted in place.
  std::optional<runtime::Clock::time_point> last_restart_at;
  // Passes in a row whose convergence reported a refused connect.
  std::uint32_t refused_passes = 0;
  bool operator==(const RefusedConnectRecord&) const = default;
};

// The daemon's three maps, keyed by Instance id, created empty when the daemon starts and kept
// across connection epochs. Each pass prunes them to the Instances of the contract it read.
struct RuntimeSyncMemory {
  StartedByDaemon started_by_daemon;
  LastObservedAt last_observed_at;
  std::unordered_map<std::string, RefusedConnectRecord> refused_connects;
};

// A daemon holding a software updater runs its claim step after the disk switches; answering true
// (the updater's restart signal is raised) ends the pass right there.
using SoftwareUpdateClaim = std::function<boost::asio::awaitable<bool>(const RuntimeContract&)>;

// Steps 1 and 2 of a pass: GET /api/compute/instances with the bearer token, read strictly, and
// refused unless its protocol version is this agent's.
boost::asio::awaitable<std::expected<RuntimeContract, client_core::MachineIdentityError>>
fetch_runtime_contract(client_core::ApiClient api, std::string access_token);

// The pass. `access_token` is the API access token held at the start of the pass; it goes with
// every platform request of the pass and is never logged. The executor is shared with the tasks the
// pass starts (concurrent removals, the start-progress reports). Never fails.
boost::asio::awaitable<void> sync_runtime(client_core::ApiClient api, std::string access_token,
                                          std::shared_ptr<InstanceExecutor> executor,
                                          RuntimeSyncMemory& memory, RuntimePassServices services,
                                          SoftwareUpdateClaim claim_software_update = nullptr);

}  // namespace velkor::compute_core
