// The compute daemon's two container settings (container_settings.h), read once per daemon start from
// the environment.
#pragma once

#include <optional>

#include "compute_core/container/container_settings.h"

namespace velkor::compute_core {

struct DaemonSettings {
  container::AdvertiseSetting advertise;
  container::PortPool port_pool;
  bool operator==(const DaemonSettings&) const = default;
};

// Reads the advertise setting, then the port pool. Unset (or not UTF-8) gives the default silently; a
// malformed value logs WARN "unreadable compute setting; using the default" {error, variable}.
DaemonSettings read_daemon_settings();

// INFO "workload containers advertise this" {setting, advertised, pool, instances, ports_each}, under
// `velkor_compute_core::networking`, once the routable address is known.
void log_advertised_address(const DaemonSettings& settings,
                            const std::optional<container::IpAddress>& routable);

}  // namespace velkor::compute_core
