#include "desktop_core/end_session.h"

#include <memory>
#include <vector>

#include "desktop_core/compute_supervisor.h"
#include "host_access/host_access.h"
#include "host_access/host_access_executor.h"

namespace velkor::desktop_core {

namespace {

// The controllers of every served Instance, copied under the host-access lock and released at once.
boost::asio::awaitable<std::vector<std::shared_ptr<server::SessionController>>> served_session_controllers(
    HostAccess& host) {
  std::vector<std::shared_ptr<server::SessionController>> controllers;
  auto state = co_await host.state().lock();
  for (const auto& [instance_id, served] : state->served) controllers.push_back(served.controller);
  co_return controllers;
}

}  // namespace

boost::asio::awaitable<bool> end_live_session(ComputeSupervisor& supervisor, std::string session_id) {
  auto running = co_await supervisor.running_executors();
  if (!running) co_return false;
  // The run's host access is the executor its builder made; a run without one serves nothing.
  auto executor = std::dynamic_pointer_cast<HostAccessExecutor>(running->host_access);
  if (!executor) co_return false;
  const auto controllers = co_await served_session_controllers(*executor->host_access());
  for (const auto& controller : controllers) {
    if (co_await controller->request_session_end(session_id, std::string(kEndedByHostReason))) co_return true;
  }
  co_return false;
}

}  // namespace velkor::desktop_core
