#pragma once

// The agent's run without its interface: start the supervisor, enrol this machine through the
// device-code sign-in when it is not enrolled yet, then report the machine's identity and follow its
// status.

#include <boost/asio/awaitable.hpp>

#include "desktop_core/compute_supervisor.h"
#include "runtime/cancellation.h"

namespace velkor::app {

// Runs until cancelled; answers a non-zero exit code only when the machine could not be enrolled.
boost::asio::awaitable<int> run_agent(desktop_core::ComputeSupervisor& supervisor);

// The program's run: run_agent raced against `stop` (cancelled by the stop signals, possibly before
// the run starts); the daemon is stopped either way. Answers the exit code.
boost::asio::awaitable<int> run_until_stopped(desktop_core::ComputeSupervisor& supervisor,
                                              runtime::CancellationToken stop);

}  // namespace velkor::app
