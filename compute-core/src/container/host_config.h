// The host side of a workload container: the hardware it is lent (an NVIDIA GPU, render nodes, KVM,
// a larger shared-memory segment), the volumes it mounts, the ports it publishes, the host alias that
// lets it reach this machine, and the hardening of a `hardened` Instance. A desk is lent hardware and
// publishes its UDP slice; a service is lent nothing and publishes the ports its entry lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compute_core/container/container_settings.h"
#include "compute_core/contract/contract.h"
#include "compute_core/executor/instance_records.h"

namespace velkor::compute_core::container {

// Where a desk finds the shared runtime volume, read-only.
inline constexpr std::string_view kRuntimeMountPath = "/opt/velkor";
// The engine's well-known name for the host machine, resolved to the host's gateway address.
inline constexpr std::string_view kHostGatewayEntry = "host.docker.internal:host-gateway";

// What the host could lend right now.
struct LendableHardware {
  bool nvidia = false;  // /dev/nvidiactl exists and the engine lists a runtime named "nvidia"
  bool dri = false;     // /dev/dri holds a render node ("renderD...")
  bool kvm = false;     // /dev/kvm exists
  bool operator==(const LendableHardware&) const = default;
};

// What the device directory shows, before the engine is asked about its runtimes.
struct HostDevices {
  bool nvidiactl = false;
  bool render_node = false;
  bool kvm = false;
  bool operator==(const HostDevices&) const = default;
};

// Probes `device_root` ("/dev" on a real host; tests give a directory of their own): "nvidiactl" and
// "kvm" exist (their metadata can be read, links followed), and "dri" holds an entry whose name is at
// least 7 bytes and begins with "renderD". Never fails: what cannot be read is not there.
HostDevices probe_host_devices(const std::filesystem::path& device_root);
bool list_render_nodes(const std::filesystem::path& device_root);

// Joins the device probe with the engine's answer on its runtimes: none when the engine was not asked
// or could not answer, which lends no NVIDIA GPU.
LendableHardware lendable_hardware(const HostDevices& devices, std::optional<bool> engine_has_nvidia_runtime);

// Whether an engine's system information (GET /info, a JSON object of at most 4 MiB) lists a runtime
// named "nvidia" under `Runtimes`; an error text when the answer is not such an object or `Runtimes` is
// present and not an object.
std::expected<bool, std::string> info_lists_nvidia_runtime(std::string_view info_body);

// What one container is lent.
struct LentHardware {
  std::optional<std::int64_t> shm_size;
  bool nvidia = false;
  bool dri = false;
  bool kvm = false;
  bool operator==(const LentHardware&) const = default;
};

// A desk: the GPU kinds the offer allows among those detected, KVM when detected and offered, the
// offer's shm size. A service: nothing.
LentHardware choose_lent_hardware(const HardwareOffer& offer, const LendableHardware& lendable,
                                  WorkloadKind kind);

struct PortBinding {
  std::string key;  // "{port}/{protocol}"
  std::uint16_t host_port = 0;
  bool operator==(const PortBinding&) const = default;
};

struct VolumeMount {
  std::string source;  // the volume's name
  std::string target;  // the path inside the container
  bool read_only = false;
  bool operator==(const VolumeMount&) const = default;
};

// The members of the create request's `HostConfig` this system sets; an empty or absent member is left
// out so the engine's default applies.
struct HostConfig {
  std::optional<std::int64_t> shm_size;
  // Device paths mapped to the same path inside, with "rwm".
  std::vector<std::string> devices;
  // One request for every NVIDIA GPU.
  bool nvidia_gpus = false;
  std::vector<std::string> extra_hosts;
  std::vector<std::string> cap_drop;
  std::vector<std::string> security_opt;
  std::optional<std::map<std::string, std::string>> sysctls;
  // Each bound on 0.0.0.0 at the same port; absent when not set.
  std::optional<std::vector<PortBinding>> port_bindings;
  std::vector<VolumeMount> mounts;
  bool operator==(const HostConfig&) const = default;
};

// `ShmSize`, `Devices` (/dev/dri first, then /dev/kvm), the NVIDIA device request and `ExtraHosts`.
HostConfig hardware_host_config(const LentHardware& lent);
// "NET_RAW" in `CapDrop`, once.
void drop_net_raw(HostConfig& config);
// `drop_net_raw`, "no-new-privileges:true" in `SecurityOpt` once, `Sysctls` "net.ipv4.ip_forward" = "0".
void harden_host_config(HostConfig& config);

// "{port}/{protocol}".
std::string port_key(std::uint16_t port, PortProtocol protocol);
// One binding per host port in the entry's order; a key given twice is bound once.
std::vector<PortBinding> service_port_bindings(std::span<const HostPort> host_ports);
std::vector<std::string> service_exposed_ports(std::span<const HostPort> host_ports);
void insert_udp_binding(std::vector<PortBinding>& bindings, std::uint16_t port);

// A ready runtime volume: its name and the runtime version inside it.
struct RuntimeMount {
  std::string volume_name;
  std::string version;
  bool operator==(const RuntimeMount&) const = default;
};

// Ready: the volume; none or a failed fill: nothing (the desk runs the client inside its image); a
// fill under way: the refusal "this Compute's runtime volume is still being filled; the desk is created
// with it on a later pass".
std::expected<std::optional<RuntimeMount>, std::string> runtime_for_desk(const RuntimeFillState& fill);

// The container paths a declared volume may not sit on or under: the entry's data and agent volume
// paths and, with the runtime volume, "/opt/velkor".
std::set<std::string> reserved_mount_paths(const RuntimeContractEntry& entry, bool runtime_mounted);

// The slices of `pool` held by containers whose published host ports (the `HostPort` texts of their
// port bindings, any protocol) are given, one list per container: sorted, each once. A text that is not
// a decimal port (an optional leading "+") or a port outside the pool's whole slices holds nothing.
std::vector<std::size_t> claimed_slices(std::span<const std::vector<std::string>> host_ports,
                                        const PortPool& pool);

// The ports of slice `index` of `pool`.
struct UdpSlice {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  bool operator==(const UdpSlice&) const = default;
};
UdpSlice slice_ports(const PortPool& pool, std::size_t index);

// "24000" for one port, else "24000-24015".
std::string port_range_text(std::uint16_t first, std::uint16_t last);

}  // namespace velkor::compute_core::container
