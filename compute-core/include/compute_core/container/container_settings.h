// The container executor's settings: the extra environment given to every workload container, the
// hardware workload containers may be lent, and where the Docker engine answers. They are read from the
// environment afresh each time the executor is built, so a changed setting takes effect at the next
// build. A malformed value never stops the agent: it is logged and the default is used.
//
// Also here, the two settings the daemon reads once per start and hands to every build: the pool of
// host ports that workload containers take their UDP port slices from, and the address those
// containers advertise to viewers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

#include "engine/docker_endpoint.h"

namespace velkor::compute_core::container {

inline constexpr std::string_view kContainerEnvVariable = "VELKOR_COMPUTE_CONTAINER_ENV";
inline constexpr std::string_view kContainerGpuVariable = "VELKOR_COMPUTE_CONTAINER_GPU";
inline constexpr std::string_view kContainerKvmVariable = "VELKOR_COMPUTE_CONTAINER_KVM";
inline constexpr std::string_view kContainerShmSizeVariable = "VELKOR_COMPUTE_CONTAINER_SHM_SIZE";

// Which detected GPU kinds may be lent: Auto both, None neither, Nvidia only an NVIDIA GPU, Intel
// only render nodes.
enum class GpuOffer { kAuto, kNone, kNvidia, kIntel };
// Whether a detected /dev/kvm may be lent.
enum class KvmOffer { kAuto, kNone };

// "Auto", "None", "Nvidia", "Intel"; "Auto", "None".
std::string_view log_text(GpuOffer offer);
std::string_view log_text(KvmOffer offer);

struct HardwareOffer {
  GpuOffer gpu = GpuOffer::kAuto;
  KvmOffer kvm = KvmOffer::kAuto;
  // The shared-memory size of desk containers; none leaves the engine's default.
  std::optional<std::int64_t> shm_size_bytes;

  // "HardwareOffer { gpu: Auto, kvm: None, shm_size_bytes: 536870912 }" ("none" without a size).
  std::string log_text() const;
  bool operator==(const HardwareOffer&) const = default;
};

// (name, value) pairs in the order given.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ContainerEnvList {
  EnvPairs entries;
  // The trimmed pieces that held no "=" and were skipped.
  std::vector<std::string> ignored;
  bool operator==(const ContainerEnvList&) const = default;
};

// How a container setting or the executor's inputs are refused; the detail says why.
enum class ContainerSettingErrorKind {
  kUnreadable,     // a setting's text
  kInvalidInputs,  // the executor's inputs
};
std::string_view kind_text(ContainerSettingErrorKind kind);
using ContainerSettingError = common::Error<ContainerSettingErrorKind>;

// The comma-separated pieces of the extra environment: each trimmed of white space, empty ones skipped,
// cut at the first "=" into name and value (no further trimming; an empty name or value is kept).
ContainerEnvList parse_container_env(std::string_view text);

// Trimmed and lower-cased: "auto", "none", "nvidia", "intel". Error: "unknown GPU offer {}; expected
// auto, none, nvidia, or intel".
std::expected<GpuOffer, ContainerSettingError> parse_gpu_offer(std::string_view text);
// "auto", "none". Error: "unknown KVM offer {}; expected auto or none".
std::expected<KvmOffer, ContainerSettingError> parse_kvm_offer(std::string_view text);

// A positive byte count: digits with an optional unit k, m or g (powers of 1024) and an optional
// trailing "b", letters in any case ("2g", "512M", "1024", "2gb"). Errors, quoting the value as given:
// "size {} must be greater than zero" and "cannot read {} as a size; try 2g, 512m, or a byte count".
std::expected<std::int64_t, ContainerSettingError> parse_shm_size(std::string_view text);

using engine::DockerEndpointSettings;

struct ContainerSettings {
  EnvPairs extra_env;
  HardwareOffer offer;
  DockerEndpointSettings docker;
  bool operator==(const ContainerSettings&) const = default;
};

// Reads the settings in this order: extra environment (INFO "passing extra environment to spawned
// workload containers" {keys} when it yields an entry; WARN "VELKOR_COMPUTE_CONTAINER_ENV expects
// KEY=VALUE; ignoring this entry" {pair} per piece without "="), GPU and KVM offers (WARN "unreadable
// compute setting; using the default" {error, variable}, then Auto), shared-memory size (WARN
// "VELKOR_COMPUTE_CONTAINER_SHM_SIZE is not a size; leaving the default" {error}), then the Docker
// endpoint variables. An unset variable, or one that is not UTF-8, takes its default silently. Values of
// the extra environment are never logged.
ContainerSettings read_container_settings();

// The checks of the executor's inputs before anything is built: the Compute id, then the workspace id,
// must not be empty; then no extra-environment name may be one the executor derives itself
// (ENABLE_NAT_1TO1, ICE_CANDIDATE_TYPE, NAT_1TO1_IPS, UDP_PORT_MIN, UDP_PORT_MAX) or lie in the
// platform's "VELKOR_AGENT_" namespace. The error names every offending key, in list order.
std::expected<void, ContainerSettingError> check_executor_inputs(std::string_view compute_id,
                                                                 std::string_view workspace_id,
                                                                 const EnvPairs& extra_env);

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

// The variable's rule: "24000-26999"; each side may carry white space and a leading "+". Errors:
// "expected a port range like 24000-26999, got `{}`", "`{}` is not a valid start port" (or end),
// "port pool {}-{} ends before it starts", "port pool {}-{} holds no Instance: 16 ports are needed for
// one".
std::expected<PortPool, ContainerSettingError> parse_port_pool(std::string_view text);

// Trimmed, then exactly "auto" or "none" (letter case matters) or a literal address; else "expected
// `auto`, `none`, or an IP address, got `{}`".
std::expected<AdvertiseSetting, ContainerSettingError> parse_advertise_setting(std::string_view text);

}  // namespace velkor::compute_core::container
