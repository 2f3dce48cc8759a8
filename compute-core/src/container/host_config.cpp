/*
 * Works out what a workload container gets from its host. The device probe and the engine's list
 * of runtimes are joined into what could be lent, the offer narrows that for one container, and
 * the result becomes the first members of a `HostConfig`, which the hardening steps then extend in
 * place. Separate helpers build port bindings, reserved mount paths and the slices of the UDP port
 * pool. No state is kept between calls, and only the device probe touches the file system.
 */
#include "container/host_config.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"

namespace velkor::compute_core::container {
namespace {

constexpr std::string_view kRenderNodePrefix = "renderD";
// The engine's system information is a few kilobytes; anything near this is not an answer to read.
constexpr std::size_t kMaxInfoBytes = 4 * 1024 * 1024;

// Uses the overload that reports through `error`, so an unreadable path counts as absent instead
// of throwing. Links are followed: a dangling link is absent too.
bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) && !error;
}

}  // namespace

bool list_render_nodes(const std::filesystem::path& device_root) {
  std::error_code error;
  // A host without a "dri" directory ends here: the failed open sets `error`, which means no
  // render node.
  std::filesystem::directory_iterator entries(device_root / "dri", error);
  if (error) return false;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return false;
    const std::string name = entries->path().filename().string();
    // One match is enough: "renderD128" counts, "card0" does not.
    if (name.size() >= kRenderNodePrefix.size() && name.starts_with(kRenderNodePrefix)) return true;
  }
  return false;
}

HostDevices probe_host_devices(const std::filesystem::path& device_root) {
  // Filled by position, so the order must stay that of the fields: `nvidiactl`, `render_node`,
  // `kvm`.
  return HostDevices{path_exists(device_root / "nvidiactl"), list_render_nodes(device_root),
                     path_exists(device_root / "kvm")};
}

LendableHardware lendable_hardware(const HostDevices& devices,
                                   std::optional<bool> engine_has_nvidia_runtime) {
  // Both halves are needed for NVIDIA: the control device on the host and a runtime the engine can
  // start. An unknown engine answer counts as no runtime, while render nodes and KVM do not depend
  // on the engine at all.
  return LendableHardware{devices.nvidiactl && engine_has_nvidia_runtime.value_or(false), devices.render_node,
                          devices.kvm};
}

std::expected<bool, std::string> info_lists_nvidia_runtime(std::string_view info_body) {
  auto info = common::parse_json_strict(info_body, kMaxInfoBytes);
  if (!info) return std::unexpected("unreadable engine information: " + info.error().to_string());
  if (!info->is_object()) return std::unexpected(std::string("unreadable engine information: not an object"));
  const auto runtimes = info->find("Runtimes");
  // An absent or null `Runtimes` is a valid answer meaning no such runtime, unlike a wrong type,
  // which is an error.
  if (runtimes == info->end() || runtimes->is_null()) return false;
  if (!runtimes->is_object())
    return std::unexpected(std::string("unreadable engine information: `Runtimes` is not a map"));
  // Only the key counts, its value is not read: {"Runtimes":{"nvidia":{}}} answers true.
  return runtimes->contains("nvidia");
}

LentHardware choose_lent_hardware(const HardwareOffer& offer, const LendableHardware& lendable,
                                  WorkloadKind kind) {
  // Everything but a desk gets the default value, so it has no shared-memory size either.
  if (kind != WorkloadKind::kDesk) return {};
  LentHardware lent;
  lent.shm_size = offer.shm_size_bytes;
  // `kAuto` admits both GPU kinds, so a desk on a host with both is lent both; `kNvidia` and
  // `kIntel` each shut out the other.
  lent.nvidia = lendable.nvidia && (offer.gpu == GpuOffer::kAuto || offer.gpu == GpuOffer::kNvidia);
  lent.dri = lendable.dri && (offer.gpu == GpuOffer::kAuto || offer.gpu == GpuOffer::kIntel);
  lent.kvm = lendable.kvm && offer.kvm == KvmOffer::kAuto;
  return lent;
}

HostConfig hardware_host_config(const LentHardware& lent) {
  HostConfig config;
  config.shm_size = lent.shm_size;
  if (lent.dri) config.devices.emplace_back("/dev/dri");
  if (lent.kvm) config.devices.emplace_back("/dev/kvm");
  config.nvidia_gpus = lent.nvidia;
  // Added whatever was lent, so a service, which is lent nothing, still gets the alias for the
  // host.
  config.extra_hosts.emplace_back(kHostGatewayEntry);
  return config;
}

void drop_net_raw(HostConfig& config) {
  // The search first keeps the entry single when this runs more than once on a config, as it can
  // alone and again through `harden_host_config`.
  if (std::ranges::find(config.cap_drop, "NET_RAW") == config.cap_drop.end())
    config.cap_drop.emplace_back("NET_RAW");
}

void harden_host_config(HostConfig& config) {
  drop_net_raw(config);
  constexpr std::string_view kNoNewPrivileges = "no-new-privileges:true";
  if (std::ranges::find(config.security_opt, kNoNewPrivileges) == config.security_opt.end()) {
    config.security_opt.emplace_back(kNoNewPrivileges);
  }
  // The map is optional and must exist before it is dereferenced below. Entries already set are
  // kept, except `net.ipv4.ip_forward`, which is overwritten.
  if (!config.sysctls) config.sysctls.emplace();
  (*config.sysctls)["net.ipv4.ip_forward"] = "0";
}

std::string port_key(std::uint16_t port, PortProtocol protocol) {
  return fmt::format("{}/{}", port, wire_text(protocol));
}

// Duplicates are judged by key, which holds port and protocol: the same port listed for two
// protocols gives two bindings, and a repeated pair keeps its first place.
std::vector<PortBinding> service_port_bindings(std::span<const HostPort> host_ports) {
  std::vector<PortBinding> bindings;
  for (const auto& host_port : host_ports) {
    std::string key = port_key(host_port.port, host_port.protocol);
    const bool known = std::ranges::any_of(bindings, [&](const PortBinding& b) { return b.key == key; });
    if (!known) bindings.push_back({std::move(key), host_port.port});
  }
  return bindings;
}

// Derived from the bindings, so the exposed ports and the published ports have the same keys in
// the same order.
std::vector<std::string> service_exposed_ports(std::span<const HostPort> host_ports) {
  std::vector<std::string> keys;
  for (auto& binding : service_port_bindings(host_ports)) keys.push_back(std::move(binding.key));
  return keys;
}

void insert_udp_binding(std::vector<PortBinding>& bindings, std::uint16_t port) {
  std::string key = port_key(port, PortProtocol::kUdp);
  const auto known = std::ranges::find(bindings, key, &PortBinding::key);
  // A key already bound is pointed at `port` instead of being added again, which keeps keys unique
  // in the list.
  if (known != bindings.end()) {
    known->host_port = port;
  } else {
    bindings.push_back({std::move(key), port});
  }
}

// Has three outcomes the caller must tell apart: a mount, an empty optional (create the desk
// without the volume), and an error (do not create it yet).
std::expected<std::optional<RuntimeMount>, std::string> runtime_for_desk(const RuntimeFillState& fill) {
  if (const auto* filled = std::get_if<RuntimeFillState::Filled>(&fill.kind)) {
    return RuntimeMount{filled->volume_name, filled->version};
  }
  // `Lost` is answered like `Filling`: the desk waits instead of being created without the volume.
  if (std::holds_alternative<RuntimeFillState::Filling>(fill.kind) ||
      std::holds_alternative<RuntimeFillState::Lost>(fill.kind)) {
    return std::unexpected(std::string(
        "this Compute's runtime volume is still being filled; the desk is created with it on a later pass"));
  }
  return std::optional<RuntimeMount>{};
}

std::set<std::string> reserved_mount_paths(const RuntimeContractEntry& entry, bool runtime_mounted) {
  std::set<std::string> paths;
  if (entry.data_volume) paths.insert(*entry.data_volume);
  if (entry.agent_volume) paths.insert(*entry.agent_volume);
  if (runtime_mounted) paths.emplace(kRuntimeMountPath);
  return paths;
}

std::vector<std::size_t> claimed_slices(std::span<const std::vector<std::string>> host_ports,
                                        const PortPool& pool) {
  // The set both sorts the slices and merges several ports, or several containers, that fall in
  // the same one.
  std::set<std::size_t> held;
  const std::size_t slices = pool.instances();
  for (const auto& container : host_ports) {
    for (std::string_view text : container) {
      if (text.starts_with('+')) text.remove_prefix(1);
      const auto port = common::parse_decimal<std::uint16_t>(text);
      // The range check precedes the subtraction, so the offset below is never negative.
      if (!port || *port < pool.start || *port > pool.end) continue;
      const std::size_t index = (*port - pool.start) / kPortsPerInstance;
      // Ports at the end of the pool that do not fill a whole slice give an index equal to
      // `slices` and are dropped. If a slice had 16 ports and the pool ran from 24000 to 24039,
      // there would be two slices: 24020 falls in slice 1, 24035 gives 2 and holds nothing.
      if (index < slices) held.insert(index);
    }
  }
  return {held.begin(), held.end()};
}

// `index` is taken as given and must be below `pool.instances()`, or the ports lie outside the
// pool. With 16 ports per slice and a pool starting at 24000, index 1 gives 24016 to 24031.
UdpSlice slice_ports(const PortPool& pool, std::size_t index) {
  const auto first = static_cast<std::uint16_t>(pool.start + index * kPortsPerInstance);
  return UdpSlice{first, static_cast<std::uint16_t>(first + kPortsPerInstance - 1)};
}

std::string port_range_text(std::uint16_t first, std::uint16_t last) {
  return first == last ? std::to_string(first) : fmt::format("{}-{}", first, last);
}

}  // namespace velkor::compute_core::container
