// The container executor's settings: the extra environment given to every workload container, the
// hardware workload containers may be lent, and where the Docker engine answers. They are read from the
// environment afresh each time the executor is built, so a changed setting takes effect at the next
// build. A malformed value never stops the agent: it is logged and the default is used.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The comma-separated pieces of the extra environment: each trimmed of white space, empty ones skipped,
// cut at the first "=" into name and value (no further trimming; an empty name or value is kept).
ContainerEnvList parse_container_env(std::string_view text);

// Trimmed and lower-cased: "auto", "none", "nvidia", "intel". Error: "unknown GPU offer {}; expected
// auto, none, nvidia, or intel".
std::expected<GpuOffer, std::string> parse_gpu_offer(std::string_view text);
// "auto", "none". Error: "unknown KVM offer {}; expected auto or none".
std::expected<KvmOffer, std::string> parse_kvm_offer(std::string_view text);

// A positive byte count: digits with an optional unit k, m or g (powers of 1024) and an optional
// trailing "b", letters in any case ("2g", "512M", "1024", "2gb"). Errors, quoting the value as given:
// "size {} must be greater than zero" and "cannot read {} as a size; try 2g, 512m, or a byte count".
std::expected<std::int64_t, std::string> parse_shm_size(std::string_view text);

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
std::expected<void, std::string> check_executor_inputs(std::string_view compute_id,
                                                       std::string_view workspace_id,
                                                       const EnvPairs& extra_env);

}  // namespace velkor::compute_core::container
