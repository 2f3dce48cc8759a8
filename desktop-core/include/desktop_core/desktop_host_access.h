#pragma once
// The product's host access: each daemon run serves this X display with capture of its own and
// webrtcbin peer connections, over the supervisor's consent broker, live-session list and machine
// description.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "compute_core/executor/host_access_builder.h"
#include "runtime/blocking_pool.h"
#include "runtime/clock.h"

namespace velkor::desktop_core {

class ComputeSupervisor;

// For SupervisorOptions::host_access. `blocking` must outlive the supervisor.
std::function<compute_core::HostAccessBuilder(ComputeSupervisor&)> desktop_host_access(
    boost::asio::any_io_executor executor, runtime::BlockingPool& blocking,
    std::shared_ptr<runtime::Clock> clock);

}  // namespace velkor::desktop_core
