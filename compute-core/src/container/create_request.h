// The one request that creates a workload Instance's container: its name, image, labels, environment,
// exposed ports, network attachment and host configuration. The labels mark the container as this
// Compute's and record what it was made from; the environment tells a desk who it is, where its
// runtime and port slice are, and carries the platform's and the person's variables.
//
// Assembly is split in two so that a create refused for its port slice can be tried again with another
// slice: `prepare_container_spec` builds everything but the slice, `render_create_body` adds a slice to
// a copy and writes the JSON body.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compute_core/container/container_settings.h"
#include "compute_core/container/provenance.h"
#include "compute_core/contract/contract.h"
#include "compute_core/executor/instance_records.h"
#include "compute_core/platform_access/instance_platform_access.h"
#include "container/host_config.h"

namespace velkor::compute_core::container {

inline constexpr std::string_view kManagedLabel = "velkor.managed";
inline constexpr std::string_view kInstanceIdLabel = "velkor.instance_id";
inline constexpr std::string_view kComputeIdLabel = "velkor.compute_id";
inline constexpr std::string_view kKindLabel = "velkor.kind";
inline constexpr std::string_view kSlugLabel = "velkor.slug";
inline constexpr std::string_view kEnvRevisionLabel = "velkor.env_revision";
inline constexpr std::string_view kAdoptedLabel = "velkor.adopted";
inline constexpr std::string_view kRuntimeVersionLabel = "velkor.runtime_version";
inline constexpr std::string_view kDiskPolicyLabel = "velkor.disk_policy";
// Where a desk keeps the identity it enrolled with.
inline constexpr std::string_view kRuntimeStateFile = "/var/lib/velkor/runtime-identity.json";
// The platform's own environment names; only the create exchange's `platformEnv` may carry them.
inline constexpr std::string_view kAgentEnvNamespace = "VELKOR_AGENT_";

// Names are unique; std::map keeps them in byte order.
using LabelMap = std::map<std::string, std::string>;
using EnvMap = std::map<std::string, std::string>;

// A volume the declared-volume step mounts at one of the image's declared paths.
struct DeclaredMount {
  std::string volume_name;
  std::string container_path;
  bool operator==(const DeclaredMount&) const = default;
};

// The image a container is created from: the reference given to the engine, the image's ID ("sha256:"
// and 64 hex digits) and the digest the pull reported, if any.
struct ImageRecord {
  std::string reference;
  std::string image_id;
  std::optional<std::string> pulled_digest;
  bool operator==(const ImageRecord&) const = default;
};

// "{first 12 hex digits of SHA-256 of the path}={volume}".
std::string adopted_volume_entry(const DeclaredMount& mount);

// `velkor.managed`, `velkor.instance_id`, `velkor.compute_id`, `velkor.kind`, and `velkor.slug` and
// `velkor.env_revision` when given.
LabelMap instance_labels(std::string_view instance_id, std::string_view compute_id, WorkloadKind kind,
                         const std::optional<std::string>& slug,
                         const std::optional<std::string>& env_revision);

// Every `platformEnv` name must begin with "VELKOR_AGENT_". Refusal (no reason): "the platform sent {},
// outside its own VELKOR_AGENT_* namespace; refusing the spawn rather than letting it overwrite a value
// this machine owns", the offending names in byte order joined by ", ".
std::expected<void, InstanceError> check_platform_env(const std::optional<CreateExchange>& exchange);

// The extra environment (of one name the last pair wins), then the exchange's `launchEnv` and
// `secretEnv`.
EnvMap base_workload_env(const EnvPairs& extra_env, const std::optional<CreateExchange>& exchange);

// A desk's: `base_workload_env`, then RUNTIME_API_ORIGIN, U_CODE, RUNTIME_STATE_FILE, PLATFORM_JWKS_URL,
// RUNTIME_BOOTSTRAP_GRANT (with a grant token) and the exchange's `platformEnv`.
EnvMap runtime_identity_env(std::string_view api_origin, const EnvPairs& extra_env,
                            std::string_view instance_id, const std::optional<CreateExchange>& exchange);

// (NVIDIA_DRIVER_CAPABILITIES, "all") when an NVIDIA GPU is lent; else nothing.
std::vector<std::pair<std::string, std::string>> nvidia_driver_env(bool nvidia_lent);

// The adopted-volume list of the mounts whose volume is an anonymous one (64 lower-case hex digits),
// in their order, joined by ","; nothing when none is.
std::optional<std::string> adopted_label_value(std::span<const DeclaredMount> mounts);

// What the executor and the start's earlier steps hand the assembly.
struct CreateInputs {
  const RuntimeContractEntry* entry = nullptr;
  std::string compute_id;
  std::string api_origin;
  EnvPairs extra_env;
  std::optional<CreateExchange> exchange;
  ImageRecord image;
  // In ascending byte order of the container path.
  std::vector<DeclaredMount> declared;
  // A desk's ready runtime volume (ignored for a service).
  std::optional<RuntimeMount> runtime;
  // A desk's lent hardware (ignored for a service, which is lent nothing).
  LentHardware lent;
  // The data and agent volume names, when the entry has those paths.
  std::optional<std::string> data_volume_name;
  std::optional<std::string> agent_volume_name;
  // The Compute's key; without one the create is held.
  const docker::ProvenanceKey* provenance_key = nullptr;
};

// Everything of the create request but the port slice.
struct ContainerSpec {
  std::string name;
  LabelMap labels;
  EnvMap env;
  HostConfig host_config;
  bool operator==(const ContainerSpec&) const = default;
};

// Refused without a provenance key. The entry's names are checked first (`check_entry_names`, reason
// `create_refused`), then the exchange's `platformEnv` (`check_platform_env`). Nothing else fails.
std::expected<ContainerSpec, InstanceError> prepare_container_spec(const CreateInputs& inputs);

// What the body needs beside the spec.
struct CreateTarget {
  const RuntimeContractEntry* entry = nullptr;
  std::string image_reference;
  // A desk's chosen slice.
  std::optional<UdpSlice> slice;
  // The Compute's advertised address (desks announce it as their one-to-one NAT address).
  std::optional<IpAddress> advertised_address;
  // The network to attach: the Instance's own network when isolated, else the workspace network.
  std::string network;
};

// The JSON body of POST /containers/create for a copy of `spec` with the desk's slice variables and
// bindings (or a service's host ports).
std::string render_create_body(const ContainerSpec& spec, const CreateTarget& target);

// The request's query parameters, in this order: `name` (the container name) and `platform` (empty,
// the engine's own). The engine client percent-encodes them.
std::vector<std::pair<std::string, std::string>> create_query(std::string_view container_name);

}  // namespace velkor::compute_core::container
