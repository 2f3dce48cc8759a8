/*
 * Turns the executor's state into the checks of a health report in two steps. health_inputs copies
 * the runtime-fill and disk-guard state into a snapshot, and health_checks judges that snapshot
 * without touching the executor again.
 */
#include "control/health_checks.h"

#include <fmt/format.h>

#include "compute_core/executor/instance_executor.h"

namespace velkor::compute_core {

namespace {

HealthCheck daemon_check(const RuntimeFillView& fill) {
  using Kind = RuntimeFillView::Kind;
  switch (fill.kind) {
    case Kind::kNone:
      // Falls through to the plain ok at the end: having no fill to report isn't a problem.
      break;
    case Kind::kPending:
      return health_check(HealthStatus::kProblem, "runtime_fill_pending",
                          fmt::format("Preparing client {}; new desks wait for it", fill.version),
                          HealthCheckKind::kDaemon);
    case Kind::kReady:
      return health_check(HealthStatus::kOk, "ok", fmt::format("New desks use client {}", fill.version),
                          HealthCheckKind::kDaemon);
    case Kind::kFallback:
      return health_check(HealthStatus::kProblem, "runtime_fill_image_fallback",
                          fmt::format("Client {} unavailable; new desks use the App's bundled client ({})",
                                      fill.version, fill.reason),
                          HealthCheckKind::kDaemon);
  }
  return health_check(HealthStatus::kOk, "ok", "", HealthCheckKind::kDaemon);
}

}  // namespace

RuntimeFillView runtime_fill_view(const std::optional<RuntimeFillState>& state) {
  using Kind = RuntimeFillView::Kind;
  // An unknown state and a known NoFill both give kNone, so the report can't tell them apart.
  if (!state) return {};
  return std::visit(
      [](const auto& fill) -> RuntimeFillView {
        using T = std::decay_t<decltype(fill)>;
        if constexpr (std::is_same_v<T, RuntimeFillState::NoFill>) {
          return {};
        } else if constexpr (std::is_same_v<T, RuntimeFillState::Filled>) {
          return {Kind::kReady, fill.version, {}};
        } else if constexpr (std::is_same_v<T, RuntimeFillState::FillFailed>) {
          return {Kind::kFallback, fill.version, std::string(text(fill.failure))};
        } else {
          // Filling, or lost and waiting for the refill.
          return {Kind::kPending, fill.version, {}};
        }
      },
      state->kind);
}

HealthInputs health_inputs(const InstanceExecutor& executor, runtime::Clock::time_point now) {
  HealthInputs inputs{runtime_fill_view(executor.runtime_fill_state()), std::nullopt};
  // `guard` holds the result of one disk_guard() call for both the test and the view. With no
  // guard, or one no longer in force at `now`, the field stays empty and the report carries no
  // disk check.
  if (const auto guard = executor.disk_guard(); guard && disk_guard_state(*guard, now)) {
    inputs.disk_guard = guard->view();
  }
  return inputs;
}

std::vector<HealthCheck> health_checks(const HealthInputs& inputs, runtime::Clock::time_point now) {
  std::vector<HealthCheck> checks;
  // Added unconditionally, because publish_health_report refuses a report without a daemon check.
  // The result has two checks, or three with the disk guard.
  checks.push_back(daemon_check(inputs.runtime_fill));
  checks.push_back(health_check(HealthStatus::kOk, "ok", "", HealthCheckKind::kAlwaysOk));
  if (inputs.disk_guard) checks.push_back(disk_check(*inputs.disk_guard, now));
  return checks;
}

}  // namespace velkor::compute_core
