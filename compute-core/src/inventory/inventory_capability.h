#pragma once

// One thing this Compute offers, as its executors report it and the inventory carries it: kinds in
// use are "container_runtime" and "isolated_networks" (a container engine answers) and
// "desktop_capture" (host access can serve this desktop).

#include <string>
#include <string_view>

namespace velkor::compute_core {

struct InventoryCapability {
  std::string kind;
  std::string version;

  bool operator==(const InventoryCapability&) const = default;
};

// The kind whose presence means a container engine answers.
inline constexpr std::string_view kContainerRuntimeCapability = "container_runtime";

}  // namespace velkor::compute_core
