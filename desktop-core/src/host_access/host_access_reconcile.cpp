// The reconcile of a served Instance: the local policy and the display first, then the state of the
// Instance's session controller; a controller whose task has ended is reaped so that the daemon can
// serve the Instance again in the same pass.

#include <string>
#include <utility>

#include "common/log.h"
#include "host_access/host_access.h"
#include "server/session/signaling_endpoint.h"

namespace velkor::desktop_core {

namespace {

inline constexpr std::string_view kOrphanedSessionReason = "the session controller stopped";

// How the dead controller's task ended, as the reaping line says it.
std::string controller_reap_outcome(const std::expected<void, runtime::JoinError>& ended) {
  if (ended) return "the controller ended on its own";
  const std::string detail = ended.error().kind == runtime::JoinErrorKind::kAborted
                                 ? std::string("the task was aborted")
                                 : ended.error().message;
  return "the controller task panicked: " + detail;
}

void log_controller_reap(const std::string& instance_id, const std::string& outcome) {
  common::logger(kHostAccessLogTarget)
      ->warn(common::log_fields("reaping a dead session controller",
                                {{"instance", instance_id}, {"outcome", outcome}}));
}

// A controller that died stopped nothing of its own: its signaling handlers would go on admitting
// viewers into a hub nobody serves, beside the Instance's next controller on the same subjects. The
// stop runs as a task of its own, as every stop of host access does.
boost::asio::awaitable<void> stop_dead_controller_handlers(const boost::asio::any_io_executor& executor,
                                                           const server::SessionController& controller) {
  std::optional<server::SignalingEndpoint> endpoint;
  {
    std::lock_guard lock(controller.endpoint()->mu);
    endpoint = std::exchange(controller.endpoint()->endpoint, std::nullopt);
  }
  if (!endpoint) co_return;
  auto stop = runtime::spawn(executor, server::stop_signaling_handlers(std::move(*endpoint)));
  (void)co_await stop.join();
}

}  // namespace

boost::asio::awaitable<HostAccessOutcome> HostAccess::reconcile_instance(std::string instance_id) {
  // 1 and 2 without the host-access lock: stop_serving takes it itself.
  if (policy_now().host_access == compute_core::PolicyAllowance::kBlocked) {
    co_await stop_serving("remote access to this desktop is turned off");
    co_return HostAccessOutcome::kBlocked;
  }
  auto probed = co_await capture_.probe();
  if (!probed) {
    co_await stop_serving("the display session is no longer servable: " + probed.error());
    co_return HostAccessOutcome::kUnavailable;
  }

  auto state = co_await state_.lock();
  // The display may be back, but the capture lost its connections with the one that went.
  if (state->capture && state->capture->display_lost.is_cancelled()) {
    co_await stop_all_serving(*state, std::string(kDisplayLostStopReason));
    co_return HostAccessOutcome::kUnavailable;
  }
  auto found = state->served.find(instance_id);
  if (found == state->served.end()) co_return HostAccessOutcome::kNotRunning;
  if (!found->second.task.is_finished()) co_return HostAccessOutcome::kRunning;

  ServedInstance dead = std::move(found->second);
  state->served.erase(found);
  const auto ended = co_await dead.task.join();
  log_controller_reap(instance_id, controller_reap_outcome(ended));
  co_await stop_dead_controller_handlers(services_.executor, *dead.controller);
  co_await dead.controller->end_orphaned_sessions(std::string(kOrphanedSessionReason));
  // The hub's remaining tasks (its display-state watcher) end with it.
  dead.controller->hub()->shutdown.cancel();
  if (state->served.empty()) co_await stop_host_capture(*state);
  co_return HostAccessOutcome::kNotRunning;
}

}  // namespace velkor::desktop_core
