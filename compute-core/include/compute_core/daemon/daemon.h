#pragma once

// The compute daemon of an enrolled machine: one run per start, enrolment or recovery, spawned by the
// supervisor and stopped through its cancellation token.
//
// A run takes the single-instance lock beside the state file, builds host access and the composite
// executor (host access plus a container executor built once an engine answers), publishes the status
// `running` and then works in connection epochs: it refreshes the machine session (asking for a new
// connection epoch), saves the state when the fresh credentials changed it, connects CONTROL,
// publishes its first presence and runs the epoch (heartbeats, inventory reports, runtime syncs on
// every command, change, tick or policy change) until the epoch must rotate or the run ends. A
// failure it cannot mend ends the run with the status `failed`; it never restarts itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "compute_core/container/container_executor_inputs.h"
#include "compute_core/daemon/compute_status.h"
#include "compute_core/daemon/routable_address.h"
#include "compute_core/executor/host_access_builder.h"
#include "compute_core/executor/instance_executor.h"
#include "compute_core/identity/api_error.h"
#include "compute_core/identity/persisted_compute_state.h"
#include "compute_core/identity/state_store.h"
#include "compute_core/local_policy/local_policy.h"
#include "compute_core/nats/nats_client.h"
#include "compute_core/reachability/reachability.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace velkor::compute_core {

class SoftwareUpdater;

// The supervisor's slots a run fills at its start and empties at its end.
class SupervisorLink {
 public:
  virtual ~SupervisorLink() = default;
  // Empties the machine description; host access fills it again once it has fetched one.
  virtual boost::asio::awaitable<void> clear_machine_description() = 0;
  // Keeps the run's host access (none without one) and composite, dropping what was there.
  virtual boost::asio::awaitable<void> register_host_access(std::shared_ptr<InstanceExecutor> host_access,
                                                            std::shared_ptr<InstanceExecutor> composite) = 0;
  virtual boost::asio::awaitable<void> unregister_host_access() = 0;
};

// The supervisor's handles a run is given: shared clones it keeps for the whole run.
struct DaemonHandles {
  // Saves the state after a refresh that changed it; its path places the lock file.
  std::shared_ptr<ComputeStateStore> store;
  // Written at start (`running`), on suspension and when the run fails.
  std::shared_ptr<runtime::WatchSender<ComputeStatus>> status;
  // `Unknown` at start and again when the run ends; `Reachable` after each contact.
  std::shared_ptr<runtime::WatchSender<Reachability>> reachability;
  // Carries the lock, the state saves and the HTTP transfers; outlives every run.
  runtime::BlockingPool* blocking = nullptr;
  // Drives every wait and timer of the run.
  std::shared_ptr<runtime::Clock> clock;
  // The person's local switches; a change makes the epoch report the inventory again. Absent: the
  // defaults, never changing.
  std::optional<runtime::WatchReceiver<LocalPolicy>> local_policy;
  // Absent: the composite has no fixed member.
  HostAccessBuilder host_access;
  // Absent: the composite never gains a container member.
  container::ContainerExecutorFactory container_executor;
  // Absent: nothing is registered.
  std::shared_ptr<SupervisorLink> supervisor;
  // The product hands none; a daemon holding one claims self-updates in each runtime sync pass and
  // offers the `software_update` capability.
  std::shared_ptr<SoftwareUpdater> software_updater;
  // This program's version, for the inventory report.
  std::string client_version = "0.0.0";
  // How CONTROL reconnects; tests shorten it.
  NatsReconnectPolicy control_reconnect;
  // Asks the routing table for this machine's address; empty: the real probe.
  RoutableProbe routable_probe;
};

// The status a run leaves when `error` ends it: the error's command code and text; recovery is
// offered when the stored key is unusable or the platform refused the machine session for any
// reason but a suspended organization.
ComputeStatus daemon_failure_status(const ApiError& error);

// How much sooner than its expiry a credential is renewed, and the shortest wait before a renewal.
inline constexpr std::chrono::seconds kRenewalLead{60};
inline constexpr std::chrono::seconds kShortestRenewalWait{10};

// The monotonic instant at which a credential expiring at `expires_at_unix_ms` is renewed: now +
// max(remaining - 60 s, 10 s), where remaining is the expiry minus the wall clock (0 once past; the
// expiry itself while the wall clock reads before 1970) and remaining - 60 s counts as 0 under 60 s.
runtime::Clock::time_point session_deadline(std::int64_t expires_at_unix_ms, const runtime::Clock& clock);

// The task body of one run with the state it serves (seed included). Returns when `shutdown` is
// cancelled or a failure has ended the run; its outcomes are the status, the reachability value and
// the log. Must run as a task of its own (spawn).
boost::asio::awaitable<void> run_daemon(PersistedComputeState state, DaemonHandles handles,
                                        runtime::CancellationToken shutdown);

}  // namespace velkor::compute_core
