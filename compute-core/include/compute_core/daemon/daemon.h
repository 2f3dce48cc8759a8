#pragma once

// The compute daemon of an enrolled machine: one run per start, enrolment or recovery, spawned by the
// supervisor and stopped through its cancellation token.
//
// A run builds its API client from the state's origin, publishes the status `running`, refreshes the
// machine session (asking for a new connection epoch), saves the state when the fresh credentials
// changed it and then serves until it is cancelled. A failure it cannot mend ends the run with the
// status `failed`; it never restarts itself.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "compute_core/daemon/compute_status.h"
#include "compute_core/identity/api_error.h"
#include "compute_core/identity/persisted_compute_state.h"
#include "compute_core/identity/state_store.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace velkor::compute_core {

// The supervisor's handles a run is given: shared clones it keeps for the whole run.
struct DaemonHandles {
  // Saves the state after a refresh that changed it.
  std::shared_ptr<ComputeStateStore> store;
  // Written at start (`running`) and when the run fails.
  std::shared_ptr<runtime::WatchSender<ComputeStatus>> status;
  // `Unknown` at start and again when the run ends.
  std::shared_ptr<runtime::WatchSender<Reachability>> reachability;
  // Carries the state saves and the HTTP transfers; outlives every run.
  runtime::BlockingPool* blocking = nullptr;
  // Measures the refresh's waits between attempts.
  std::shared_ptr<runtime::Clock> clock;
};

// The status a run leaves when `error` ends it: the error's command code and text; recovery is
// offered when the stored key is unusable or the platform refused the machine session for any
// reason but a suspended organization.
ComputeStatus daemon_failure_status(const ApiError& error);

// The task body of one run with the state it serves (seed included). Returns when `shutdown` is
// cancelled or a failure has ended the run; its outcomes are the status, the reachability value and
// the log.
boost::asio::awaitable<void> run_daemon(PersistedComputeState state, DaemonHandles handles,
                                        runtime::CancellationToken shutdown);

}  // namespace velkor::compute_core
