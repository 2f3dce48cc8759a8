#include "compute_core/daemon/daemon_settings.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "common/settings.h"
#include "compute_core_internal.h"

namespace velkor::compute_core {

namespace {

constexpr std::string_view kPortPoolExample = "24000-26999";

}  // namespace

std::string PortPool::text() const {
  return fmt::format("{}-{}", start, end);
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  const int af = family == Family::kV4 ? AF_INET : AF_INET6;
  if (::inet_ntop(af, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  const std::string terminated(text);
  IpAddress address;
  if (::inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  address.family = IpAddress::Family::kV6;
  if (::inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string AdvertiseSetting::text() const {
  switch (kind) {
    case Kind::kAuto:
      return "auto";
    case Kind::kNone:
      return "none";
    case Kind::kAddress:
      break;
  }
  return address.text();
}

std::expected<PortPool, std::string> parse_port_pool(std::string_view text) {
  auto range = common::parse_port_range(text, {kPortPoolExample, /*trim_sides=*/true});
  if (!range) return std::unexpected(std::move(range.error()));
  const PortPool pool{range->first, range->last};
  if (pool.end < pool.start)
    return std::unexpected(fmt::format("port pool {} ends before it starts", pool.text()));
  if (pool.instances() == 0) {
    return std::unexpected(fmt::format("port pool {} holds no Instance: {} ports are needed for one",
                                       pool.text(), kPortsPerInstance));
  }
  return pool;
}

std::expected<AdvertiseSetting, std::string> parse_advertise_setting(std::string_view text) {
  const std::string_view value = trim(text);
  if (value == "auto") return AdvertiseSetting{AdvertiseSetting::Kind::kAuto, {}};
  if (value == "none") return AdvertiseSetting{AdvertiseSetting::Kind::kNone, {}};
  if (auto address = parse_ip_address(value))
    return AdvertiseSetting{AdvertiseSetting::Kind::kAddress, *address};
  return std::unexpected(fmt::format("expected `auto`, `none`, or an IP address, got `{}`", value));
}

DaemonSettings read_daemon_settings() {
  DaemonSettings settings;
  settings.advertise =
      common::read_setting(kAdvertiseIpVariable, AdvertiseSetting{}, parse_advertise_setting);
  settings.port_pool = common::read_setting(kPortPoolVariable, PortPool{}, parse_port_pool);
  return settings;
}

void log_advertised_address(const DaemonSettings& settings, const std::optional<IpAddress>& routable) {
  const std::string advertised = routable ? routable->text() : "none";
  common::logger("velkor_compute_core::networking")
      ->info("{}", common::log_fields("workload containers advertise this",
                                      {{"setting", settings.advertise.text()},
                                       {"advertised", advertised},
                                       {"pool", settings.port_pool.text()},
                                       {"instances", std::to_string(settings.port_pool.instances())},
                                       {"ports_each", std::to_string(kPortsPerInstance)}}));
}

}  // namespace velkor::compute_core
