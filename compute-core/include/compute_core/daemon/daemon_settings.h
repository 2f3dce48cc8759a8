// The compute daemon's two container settings, read once per daemon start from the environment: the
// pool of host ports that workload containers take their UDP port slices from, and the address those
// containers advertise to viewers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::compute_core {

inline constexpr std::string_view kPortPoolVariable = "VELKOR_COMPUTE_CONTAINER_PORT_POOL";
inline constexpr std::string_view kAdvertiseIpVariable = "VELKOR_COMPUTE_CONTAINER_ADVERTISE_IP";
// Each workload Instance takes a slice of this many ports.
inline constexpr std::uint16_t kPortsPerInstance = 16;

// Inclusive range of host ports; 24000-26999 (187 Instances) unless set otherwise.
struct PortPool {
  std::uint16_t start = 24000;
  std::uint16_t end = 26999;

  // How many port slices the pool holds.
  std::size_t instances() const { return (static_cast<std::size_t>(end) - start + 1) / kPortsPerInstance; }
  // "24000-26999".
  std::string text() const;
  bool operator==(const PortPool&) const = default;
};

// One literal IPv4 or IPv6 address.
struct IpAddress {
  enum class Family { kV4, kV6 };
  Family family = Family::kV4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  // The canonical text ("192.0.2.7", "2001:db8::7").
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// A literal address, nothing else (no names, no zone suffix, no brackets).
std::optional<IpAddress> parse_ip_address(std::string_view text);

// What workload containers advertise: detect the routable address, advertise nothing, or one address.
struct AdvertiseSetting {
  enum class Kind { kAuto, kNone, kAddress };
  Kind kind = Kind::kAuto;
  IpAddress address;  // kAddress only

  // "auto", "none" or the address.
  std::string text() const;
  bool operator==(const AdvertiseSetting&) const = default;
};

struct DaemonSettings {
  AdvertiseSetting advertise;
  PortPool port_pool;
  bool operator==(const DaemonSettings&) const = default;
};

// The variable's rule: "24000-26999"; each side may carry white space and a leading "+". Errors:
// "expected a port range like 24000-26999, got `{}`", "`{}` is not a valid start port" (or end),
// "port pool {}-{} ends before it starts", "port pool {}-{} holds no Instance: 16 ports are needed for
// one".
std::expected<PortPool, std::string> parse_port_pool(std::string_view text);

// Trimmed, then exactly "auto" or "none" (letter case matters) or a literal address; else "expected
// `auto`, `none`, or an IP address, got `{}`".
std::expected<AdvertiseSetting, std::string> parse_advertise_setting(std::string_view text);

// Reads the advertise setting, then the port pool. Unset (or not UTF-8) gives the default silently; a
// malformed value logs WARN "unreadable compute setting; using the default" {error, variable}.
DaemonSettings read_daemon_settings();

// INFO "workload containers advertise this" {setting, advertised, pool, instances, ports_each}, under
// `velkor_compute_core::networking`, once the routable address is known.
void log_advertised_address(const DaemonSettings& settings, const std::optional<IpAddress>& routable);

}  // namespace velkor::compute_core
