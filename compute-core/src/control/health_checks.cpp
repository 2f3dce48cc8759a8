#include "compute_core/control/health_checks.h"

#include <utility>

#include <fmt/format.h>

namespace velkor::compute_core {

namespace {

HealthCheck problem(std::string_view code, std::string_view detail) {
  return health_check(HealthStatus::kProblem, code, detail, HealthCheckKind::kDaemon);
}

HealthCheck daemon_check(const RuntimeFillView& fill) {
  using Kind = RuntimeFillView::Kind;
  switch (fill.kind) {
    case Kind::kNone:
      break;
    case Kind::kPending:
      return problem("runtime_fill_pending",
                     fmt::format("Preparing client {}; new desks wait for it", fill.version));
    case Kind::kReady:
      return health_check(HealthStatus::kOk, "ok", fmt::format("New desks use client {}", fill.version),
                          HealthCheckKind::kDaemon);
    case Kind::kFallback:
      return problem("runtime_fill_image_fallback",
                     fmt::format("Client {} unavailable; new desks use the App's bundled client ({})",
                                 fill.version, fill.reason));
  }
  return health_check(HealthStatus::kOk, "ok", "", HealthCheckKind::kDaemon);
}

}  // namespace

std::vector<HealthCheck> health_checks(const HealthInputs& inputs, runtime::Clock::time_point now) {
  std::vector<HealthCheck> checks;
  checks.push_back(daemon_check(inputs.runtime_fill));
  checks.push_back(health_check(HealthStatus::kOk, "ok", "", HealthCheckKind::kAlwaysOk));
  if (inputs.disk_guard) checks.push_back(disk_check(*inputs.disk_guard, now));
  return checks;
}

}  // namespace velkor::compute_core
