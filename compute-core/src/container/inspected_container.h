// The fields of the engine's container inspection (GET /containers/{name}/json) that the container
// decision, the shape description and the label checks read, taken from the answer strictly: the
// answer must be one JSON object of bounded size without repeated keys, and each field read must have
// its type; fields not read are not looked at.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute_core/container/provenance.h"

namespace velkor::compute_core::container {

// An inspection answer larger than this is refused rather than read.
inline constexpr std::size_t kMaxInspectBytes = 4 * 1024 * 1024;

struct InspectedMount {
  std::string type;
  std::string source;
  std::string target;
  bool operator==(const InspectedMount&) const = default;
};

// `HostConfig` as read.
struct InspectedHostConfig {
  std::vector<std::string> cap_drop;
  std::vector<std::string> security_opt;
  std::map<std::string, std::string> sysctls;
  // Port key -> the `HostPort` texts of its bindings (an empty list for a key without bindings).
  std::map<std::string, std::vector<std::string>> port_bindings;
  std::vector<InspectedMount> mounts;
  std::vector<std::string> device_host_paths;       // `Devices[].PathOnHost`
  std::vector<std::string> device_request_drivers;  // `DeviceRequests[].Driver`
  std::optional<std::int64_t> shm_size;             // none when absent or 0 (the engine's default)
  bool operator==(const InspectedHostConfig&) const = default;
};

struct InspectedState {
  bool running = false;
  std::optional<std::string> status;
  std::optional<std::string> health;  // `Health.Status`
  bool operator==(const InspectedState&) const = default;
};

struct InspectedConfig {
  std::optional<std::string> image;
  std::optional<std::map<std::string, std::string>> labels;
  std::vector<std::string> env;
  bool operator==(const InspectedConfig&) const = default;
};

struct InspectedInstanceContainer {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> created;
  std::optional<std::string> image;  // the image ID the container runs
  std::optional<InspectedConfig> config;
  std::optional<InspectedState> state;
  std::optional<InspectedHostConfig> host_config;
  // Network name -> its `NetworkID` (empty when the answer has none).
  std::map<std::string, std::string> networks;
  bool operator==(const InspectedInstanceContainer&) const = default;

  // The labels, or none without a configuration or labels.
  const std::map<std::string, std::string>* labels() const;
  // The view the provenance check takes.
  docker::InspectedContainer provenance_view() const;
};

// A missing or null field is absent; a field of the wrong type refuses the answer with a text naming
// the field, never its value.
std::expected<InspectedInstanceContainer, std::string> parse_container_inspect(std::string_view body);

}  // namespace velkor::compute_core::container
