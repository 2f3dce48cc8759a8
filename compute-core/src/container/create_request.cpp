/*
 * Builds the Docker create request for an Instance in two stages. `prepare_container_spec` checks
 * the inputs and fixes what doesn't depend on the chosen ports: labels, environment, mounts and
 * host settings. `render_create_body` then works on copies of that spec, adds the port slice,
 * advertised address, image and network of one target, and writes the JSON. In the environment
 * later writes replace earlier ones, so the order of the inserts decides which source wins. The
 * labels written here are what later checks read back to recognise and compare the container.
 */
#include "container/create_request.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/text.h"
#include "container/names.h"
#include "container/text_checks.h"

namespace velkor::compute_core::container {
namespace {

using nlohmann::ordered_json;

// An unnamed volume's name: 64 lower-case hex digits.
constexpr std::size_t kAnonymousVolumeNameLength = 64;
// Twelve hex digits keep 48 bits of the path's hash.
constexpr std::size_t kPathDigestDigits = 12;

// Replaces a value already there; this is what makes the order of calls matter.
void insert(EnvMap& env, std::string_view name, std::string value) {
  env.insert_or_assign(std::string(name), std::move(value));
}

void insert_all(EnvMap& env, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) env.insert_or_assign(name, value);
}

// Empty lists and unset options are left out of the JSON, so Docker applies its defaults.
// `sysctls` and `port_bindings` are optionals: set but empty, they are written as empty objects.
ordered_json host_config_json(const HostConfig& config) {
  ordered_json out = ordered_json::object();
  if (config.shm_size) out["ShmSize"] = *config.shm_size;
  if (!config.devices.empty()) {
    ordered_json devices = ordered_json::array();
    for (const auto& path : config.devices) {
      devices.push_back({{"PathOnHost", path}, {"PathInContainer", path}, {"CgroupPermissions", "rwm"}});
    }
    out["Devices"] = std::move(devices);
  }
  if (config.nvidia_gpus) {
    // Docker reads a count of -1 as all GPUs. The capabilities are a list of lists: the inner
    // entries must all hold, the outer ones are alternatives.
    out["DeviceRequests"] =
        ordered_json::array({{{"Driver", "nvidia"},
                              {"Count", -1},
                              {"Capabilities", ordered_json::array({ordered_json::array({"gpu"})})}}});
  }
  if (!config.extra_hosts.empty()) out["ExtraHosts"] = config.extra_hosts;
  if (!config.cap_drop.empty()) out["CapDrop"] = config.cap_drop;
  if (!config.security_opt.empty()) out["SecurityOpt"] = config.security_opt;
  if (config.sysctls) {
    ordered_json sysctls = ordered_json::object();
    for (const auto& [name, value] : *config.sysctls) sysctls[name] = value;
    out["Sysctls"] = std::move(sysctls);
  }
  if (config.port_bindings) {
    ordered_json bindings = ordered_json::object();
    for (const auto& binding : *config.port_bindings) {
      bindings[binding.key] =
          ordered_json::array({{{"HostIp", "0.0.0.0"}, {"HostPort", std::to_string(binding.host_port)}}});
    }
    out["PortBindings"] = std::move(bindings);
  }
  if (!config.mounts.empty()) {
    ordered_json mounts = ordered_json::array();
    for (const auto& mount : config.mounts) {
      ordered_json item = {{"Type", "volume"}, {"Source", mount.source}, {"Target", mount.target}};
      if (mount.read_only) item["ReadOnly"] = true;
      mounts.push_back(std::move(item));
    }
    out["Mounts"] = std::move(mounts);
  }
  return out;
}

}  // namespace

// The entry has the form "{12 hex digits}={volume name}". Hashing the path means that a comma or
// "=" in it can't break the joined list.
std::string adopted_volume_entry(const DeclaredMount& mount) {
  const auto digest = common::sha256(common::as_bytes(mount.container_path));
  // SHA-256 fails only with a broken crypto library; the entry then matches no path.
  const std::string hex = digest ? common::lower_hex(*digest).substr(0, kPathDigestDigits) : std::string();
  return fmt::format("{}={}", hex, mount.volume_name);
}

// The first three labels are the ones `check_container_labels` requires, with exactly these
// values; without them the container isn't recognised as this Instance's. Slug and revision are
// added only when set, and `describe_container` reads them back.
LabelMap instance_labels(std::string_view instance_id, std::string_view compute_id, WorkloadKind kind,
                         const std::optional<std::string>& slug,
                         const std::optional<std::string>& env_revision) {
  LabelMap labels{{std::string(kManagedLabel), "true"},
                  {std::string(kInstanceIdLabel), std::string(instance_id)},
                  {std::string(kComputeIdLabel), std::string(compute_id)},
                  {std::string(kKindLabel), std::string(wire_text(kind))}};
  if (slug) labels.emplace(kSlugLabel, *slug);
  if (env_revision) labels.emplace(kEnvRevisionLabel, *env_revision);
  return labels;
}

// `runtime_identity_env` inserts the platform's values last, so a name outside the namespace could
// replace one set by this machine. All such names are gathered into one message. Without an
// exchange there is nothing to check.
std::expected<void, InstanceError> check_platform_env(const std::optional<CreateExchange>& exchange) {
  if (!exchange) return {};
  std::vector<std::string_view> outside;
  for (const auto& [name, value] : exchange->platform_env) {
    if (!name.starts_with(kAgentEnvNamespace)) outside.push_back(name);
  }
  if (outside.empty()) return {};
  return std::unexpected(InstanceError{
      fmt::format(
          "the platform sent {}, outside its own {}* namespace; refusing the spawn rather than letting it "
          "overwrite a value this machine owns",
          fmt::join(outside, ", "), kAgentEnvNamespace),
      std::nullopt});
}

// Secrets win over launch values, and launch values over the operator's. If all three set A, the
// container gets the secret one.
EnvMap base_workload_env(const EnvPairs& extra_env, const std::optional<CreateExchange>& exchange) {
  EnvMap env;
  for (const auto& [name, value] : extra_env) env.insert_or_assign(name, value);
  if (exchange) {
    insert_all(env, exchange->launch_env);
    insert_all(env, exchange->secret_env);
  }
  return env;
}

EnvMap runtime_identity_env(std::string_view api_origin, const EnvPairs& extra_env,
                            std::string_view instance_id, const std::optional<CreateExchange>& exchange) {
  EnvMap env = base_workload_env(extra_env, exchange);
  // Inserted after the base values, so neither the operator's nor the launch environment can
  // change the runtime's identity.
  insert(env, "RUNTIME_API_ORIGIN", std::string(api_origin));
  insert(env, "U_CODE", std::string(instance_id));
  insert(env, "RUNTIME_STATE_FILE", std::string(kRuntimeStateFile));
  insert(env, "PLATFORM_JWKS_URL", fmt::format("{}/api/signaling/platform-jwks", api_origin));
  if (exchange) {
    if (exchange->grant_token) insert(env, "RUNTIME_BOOTSTRAP_GRANT", *exchange->grant_token);
    // Last, and so able to replace anything above. Callers must have passed `check_platform_env`
    // first, which limits these names to the platform's namespace.
    insert_all(env, exchange->platform_env);
  }
  return env;
}

std::vector<std::pair<std::string, std::string>> nvidia_driver_env(bool nvidia_lent) {
  if (!nvidia_lent) return {};
  return {{"NVIDIA_DRIVER_CAPABILITIES", "all"}};
}

// Only volumes whose names are 64 lower-case hex digits are recorded; mounts of volumes with other
// names are skipped. With none left the result is nullopt and the container gets no such label.
std::optional<std::string> adopted_label_value(std::span<const DeclaredMount> mounts) {
  std::vector<std::string> entries;
  for (const auto& mount : mounts) {
    if (docker::is_lower_hex(mount.volume_name, kAnonymousVolumeNameLength)) {
      entries.push_back(adopted_volume_entry(mount));
    }
  }
  if (entries.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(entries, ","));
}

// `inputs.entry` must not be null. The checks run before anything is built, so a failed one
// returns an error and no partial spec.
std::expected<ContainerSpec, InstanceError> prepare_container_spec(const CreateInputs& inputs) {
  const RuntimeContractEntry& entry = *inputs.entry;
  if (inputs.provenance_key == nullptr) {
    return std::unexpected(InstanceError{"no usable provenance key; creates are held", std::nullopt});
  }
  if (auto names = check_entry_names(entry); !names) return std::unexpected(std::move(names.error()));
  if (auto platform = check_platform_env(inputs.exchange); !platform) {
    return std::unexpected(std::move(platform.error()));
  }
  const bool desk = entry.kind == WorkloadKind::kDesk;
  ContainerSpec spec;
  spec.name = container_name(entry.instance_id);

  spec.labels =
      instance_labels(entry.instance_id, inputs.compute_id, entry.kind, entry.slug, entry.env_revision);
  if (auto adopted = adopted_label_value(inputs.declared))
    spec.labels.emplace(kAdoptedLabel, std::move(*adopted));

  // A service gets the empty value whatever the inputs lend, so the code below needs no further
  // test of the kind for hardware.
  const LentHardware lent = desk ? inputs.lent : LentHardware{};

  if (desk) {
    spec.env = runtime_identity_env(inputs.api_origin, inputs.extra_env, entry.instance_id, inputs.exchange);
    for (auto& [name, value] : nvidia_driver_env(lent.nvidia)) spec.env.insert_or_assign(name, value);
  } else {
    spec.env = base_workload_env(inputs.extra_env, inputs.exchange);
  }

  // This assignment sets the whole host configuration, so it has to come before the steps below
  // that add to it.
  spec.host_config = hardware_host_config(lent);
  if (desk) {
    drop_net_raw(spec.host_config);
  } else if (!entry.host_ports.empty()) {
    // Only services get their ports here. A desk's ports come from its slice, which
    // `render_create_body` receives with the target.
    spec.host_config.port_bindings = service_port_bindings(entry.host_ports);
  }
  if (entry.hardened) harden_host_config(spec.host_config);
  // Both the path from the entry and the volume name from the inputs are needed; if either is
  // missing the mount is left out without an error. The last field is the read-only flag.
  if (entry.data_volume && inputs.data_volume_name) {
    spec.host_config.mounts.push_back({*inputs.data_volume_name, *entry.data_volume, false});
  }
  if (entry.agent_volume && inputs.agent_volume_name) {
    spec.host_config.mounts.push_back({*inputs.agent_volume_name, *entry.agent_volume, false});
  }
  for (const auto& mount : inputs.declared) {
    spec.host_config.mounts.push_back({mount.volume_name, mount.container_path, false});
  }
  // Services never get the runtime. For desks the volume is mounted read-only, and its version is
  // recorded both as a label and in the environment.
  const std::optional<RuntimeMount> runtime = desk ? inputs.runtime : std::nullopt;
  if (runtime) {
    spec.host_config.mounts.push_back({runtime->volume_name, std::string(kRuntimeMountPath), true});
    spec.labels.insert_or_assign(std::string(kRuntimeVersionLabel), runtime->version);
    spec.env.insert_or_assign("VELKOR_RUNTIME_VERSION", runtime->version);
  }

  // Comes after every other environment step, so no source can make GPUs visible to a container
  // that was lent none. The NVIDIA runtime takes "void" as no GPU access.
  if (!lent.nvidia) spec.env.insert_or_assign("NVIDIA_VISIBLE_DEVICES", "void");

  // An image without a pulled digest still gets the label, with an empty value, and the same empty
  // text goes into the provenance value.
  const std::string digest = inputs.image.pulled_digest.value_or(std::string());
  spec.labels.insert_or_assign(std::string(docker::kExpectedImageLabel), inputs.image.image_id);
  spec.labels.insert_or_assign(std::string(docker::kPulledDigestLabel), digest);
  // Computed from the same container name, image id and digest that the spec carries. Changing one
  // of them after this point would leave a value that no longer belongs to them.
  spec.labels.insert_or_assign(
      std::string(docker::kProvenanceLabel),
      docker::provenance_label_value(*inputs.provenance_key, spec.name, inputs.image.image_id, digest));
  spec.labels.insert_or_assign(std::string(kDiskPolicyLabel), "none");
  return spec;
}

std::string render_create_body(const ContainerSpec& spec, const CreateTarget& target) {
  const RuntimeContractEntry& entry = *target.entry;
  // Copies, so the spec stays unchanged and can be rendered again for another target.
  EnvMap env = spec.env;
  HostConfig host_config = spec.host_config;
  std::vector<std::string> exposed;
  if (entry.kind == WorkloadKind::kDesk) {
    std::vector<PortBinding> bindings;
    if (target.slice) {
      // The counter is wider than 16 bits because a slice ending at 65535 would wrap a 16-bit one
      // to 0 and never finish. Both ends are included: 24000 to 24002 makes three calls.
      for (unsigned port = target.slice->first; port <= target.slice->last; ++port) {
        insert_udp_binding(bindings, static_cast<std::uint16_t>(port));
      }
      env.insert_or_assign("UDP_PORT_MIN", std::to_string(target.slice->first));
      env.insert_or_assign("UDP_PORT_MAX", std::to_string(target.slice->last));
      // Reached only with a slice, so an address without ports sets none of these. `held_settings`
      // later reads NAT_1TO1_IPS back from the container to compare it with the setting.
      if (target.advertised_address) {
        env.insert_or_assign("ENABLE_NAT_1TO1", "1");
        env.insert_or_assign("NAT_1TO1_IPS", target.advertised_address->text());
        env.insert_or_assign("ICE_CANDIDATE_TYPE", "srflx");
      }
    }
    // Must come before the next statement, which moves `bindings` away.
    for (const auto& binding : bindings) exposed.push_back(binding.key);
    // Replaces whatever the spec held, so a desk without a slice publishes nothing.
    host_config.port_bindings = bindings.empty() ? std::nullopt : std::optional(std::move(bindings));
  } else if (host_config.port_bindings) {
    for (const auto& binding : *host_config.port_bindings) exposed.push_back(binding.key);
  }

  ordered_json body = ordered_json::object();
  if (entry.slug) body["Hostname"] = *entry.slug;
  if (!exposed.empty()) {
    ordered_json ports = ordered_json::object();
    // Docker expects an object with an empty object per port here, not a list.
    for (const auto& key : exposed) ports[key] = ordered_json::object();
    body["ExposedPorts"] = std::move(ports);
  }
  ordered_json env_list = ordered_json::array();
  for (const auto& [name, value] : env) env_list.push_back(name + "=" + value);
  body["Env"] = std::move(env_list);
  body["Image"] = target.image_reference;
  ordered_json labels = ordered_json::object();
  for (const auto& [name, value] : spec.labels) labels[name] = value;
  body["Labels"] = std::move(labels);
  body["HostConfig"] = host_config_json(host_config);
  ordered_json endpoint = ordered_json::object();
  // The alias lets other containers on this network reach the Instance by its slug. Without a slug
  // the endpoint is an empty object, which still joins the network.
  if (entry.slug) endpoint["Aliases"] = ordered_json::array({*entry.slug});
  body["NetworkingConfig"] = {{"EndpointsConfig", {{target.network, std::move(endpoint)}}}};
  return common::to_compact_json(body);
}

// Docker takes the container's name as a query parameter of the create call, not in the body.
std::vector<std::pair<std::string, std::string>> create_query(std::string_view container_name) {
  return {{"name", std::string(container_name)}, {"platform", ""}};
}

}  // namespace velkor::compute_core::container
