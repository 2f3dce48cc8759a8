#include "desktop_core/desktop_host_access.h"

#include <utility>

#include "desktop_core/compute_supervisor.h"
#include "host_access/host_access_executor.h"
#include "host_access/host_capture.h"

namespace velkor::desktop_core {

std::function<compute_core::HostAccessBuilder(ComputeSupervisor&)> desktop_host_access(
    boost::asio::any_io_executor executor, runtime::BlockingPool& blocking,
    std::shared_ptr<runtime::Clock> clock) {
  // One monitor source for every run: its connection is opened by the first display probe, before any
  // capture starts, and kept, so no run opens one while an earlier run's capture may still hold the
  // server.
  std::shared_ptr<platform::MonitorSource> monitors = platform::MonitorSource::create();
  return [executor, &blocking, clock, monitors](ComputeSupervisor& supervisor) {
    HostAccessServices services;
    services.executor = executor;
    services.blocking = &blocking;
    services.clock = clock;
    // Each run starts from a fresh query of the display: monitors may have changed since the last.
    services.capture = [executor, &blocking, clock, monitors] {
      return real_host_capture_ops(
          HostCaptureServices{executor, &blocking, clock, first_monitor_query(monitors), monitors});
    };
    services.consent = supervisor.consent_broker();
    services.live_sessions = supervisor.live_sessions();
    services.description = supervisor.machine_description();
    return make_host_access_builder(std::move(services));
  };
}

}  // namespace velkor::desktop_core
