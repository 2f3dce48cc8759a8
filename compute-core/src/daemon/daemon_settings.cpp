/*
 * Reads the container settings from the environment through one helper that takes a variable name,
 * a default and a parser, and later logs them. The two steps are separate because the log line
 * also needs the routable address, which the caller passes in once it is known.
 */
#include "daemon/daemon_settings.h"

#include <string>

#include "common/log.h"
#include "common/settings.h"

namespace velkor::compute_core {

DaemonSettings read_daemon_settings() {
  DaemonSettings settings;
  settings.advertise = common::read_setting(container::kAdvertiseIpVariable, container::AdvertiseSetting{},
                                            container::parse_advertise_setting);
  settings.port_pool =
      common::read_setting(container::kPortPoolVariable, container::PortPool{}, container::parse_port_pool);
  return settings;
}

void log_advertised_address(const DaemonSettings& settings,
                            const std::optional<container::IpAddress>& routable) {
  // A missing address is logged as the word "none", so the field is present either way.
  const std::string advertised = routable ? routable->text() : "none";
  common::logger("velkor_compute_core::networking")
      ->info("{}", common::log_fields("workload containers advertise this",
                                      {{"setting", settings.advertise.text()},
                                       {"advertised", advertised},
                                       {"pool", settings.port_pool.text()},
                                       {"instances", std::to_string(settings.port_pool.instances())},
                                       {"ports_each", std::to_string(container::kPortsPerInstance)}}));
}

}  // namespace velkor::compute_core
