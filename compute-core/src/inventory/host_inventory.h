#pragma once

// What this machine is, as the inventory report tells the platform: its name, operating system,
// processor and memory, the capabilities of its executors and the local policy. Every text holds a
// value; "unknown" stands where the system gives nothing. Copies are deep.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute_core/local_policy/local_policy.h"
#include "inventory/inventory_capability.h"

namespace velkor::compute_core {

struct OperatingSystemInfo {
  std::string family;   // "linux"
  std::string version;  // PRETTY_NAME of os-release
  std::string kernel;   // the kernel release
  bool operator==(const OperatingSystemInfo&) const = default;
};

struct CpuInfo {
  std::string vendor;
  std::string model;
  std::uint32_t physical_cores = 1;      // at least 1, at most logical_processors
  std::uint32_t logical_processors = 1;  // at least 1
  bool operator==(const CpuInfo&) const = default;
};

struct StorageDevice {
  std::string device;
  std::string kind;
  std::uint64_t total_bytes = 0;
  bool removable = false;
  bool operator==(const StorageDevice&) const = default;
};

struct GpuDevice {
  std::string device;
  std::string vendor;
  std::string model;
  std::uint64_t memory_total_bytes = 0;
  bool operator==(const GpuDevice&) const = default;
};

struct DisplayDevice {
  std::string device;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  std::uint32_t refresh_millihz = 0;
  bool primary = false;
  bool operator==(const DisplayDevice&) const = default;
};

struct HostInventory {
  std::string hostname;
  std::string architecture;
  // The collector leaves the three device lists empty.
  std::vector<StorageDevice> storage;
  std::vector<GpuDevice> gpus;
  std::vector<DisplayDevice> displays;
  std::vector<InventoryCapability> capabilities;
  std::optional<OperatingSystemInfo> operating_system;
  std::optional<CpuInfo> cpu;
  // Absent when the system's memory figure cannot be read.
  std::optional<std::uint64_t> memory_total_bytes;
  std::optional<LocalPolicy> local_policy;

  // Field by field, lists element by element in their order, absent parts equal only to absent
  // parts: whether the content changed since the last report (compare normalised records).
  bool operator==(const HostInventory&) const = default;
};

// Sorts storage, GPUs and displays by `device` and capabilities by `kind`, byte by byte and stable,
// so that two collections of the same facts compare equal whatever order they came in.
void normalize_inventory(HostInventory& inventory);

// The kernel's own description of the machine.
struct UnameFacts {
  std::string machine;  // the architecture, "x86_64", "aarch64", ...
  std::string release;  // the kernel release
};

// This machine's uname(2), or nothing when the call fails.
std::optional<UnameFacts> system_uname();

// Where the collector reads the system from; tests point it at a tree of their own.
struct HostSources {
  // The files are read below this directory: etc/os-release (else usr/lib/os-release),
  // proc/cpuinfo, proc/meminfo and sys/devices/system/cpu.
  std::filesystem::path root = "/";
  std::function<std::optional<UnameFacts>()> uname = system_uname;
  std::function<std::string()> host_name;  // empty: client_core::host_name
};

// The host facts with the caller's capabilities (taken over) and local policy. Never fails: every
// text read is trimmed, and each source that cannot be read leaves "unknown", a count of 1 or no
// memory figure; an unreadable processor or memory source is logged. Reads small files: quick enough for the
// daemon's task.
HostInventory collect_host_inventory(std::vector<InventoryCapability> capabilities, const LocalPolicy& policy,
                                     const HostSources& sources = {});

}  // namespace velkor::compute_core
