// The names this executor gives Docker objects of an Instance, and the rule for the outside texts that
// go into them: an Instance id or slug from the platform becomes part of an object name, a host name,
// a label and a URL path, so only a plain name is let through.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "compute_core/contract/contract.h"
#include "compute_core/executor/instance_records.h"
#include "container/docker_names.h"

namespace velkor::compute_core::container {

using docker::is_docker_name_id;
using docker::kContainerNamePrefix;
using docker::kInstanceNetworkPrefix;
// The longest id accepted inside an object name.
inline constexpr std::size_t kMaxDockerNameId = docker::kMaxNameIdLength;
// The label of a declared volume that names its container path.
inline constexpr std::string_view kVolumePathLabel = "velkor.volume_path";
// The kernel's limit on a host name, which a slug becomes.
inline constexpr std::size_t kMaxHostnameLength = 63;

// "velkor-instance-{id}", by which every operation finds the Instance's container.
std::string container_name(std::string_view instance_id);
// "velkor-inst-{id}", the Instance's own network.
std::string instance_network_name(std::string_view instance_id);
// "velkor-agent-{id}", the volume that belongs to one Instance and goes with it.
std::string agent_volume_name(std::string_view instance_id);
// "velkor-data-{compute id}-{slug}", shared by this Compute's Instances of one slug.
std::string data_volume_name(std::string_view compute_id, std::string_view slug);

// The entry's `instanceId` must pass `is_docker_name_id`, and its `slug`, when present, too and be at
// most 63 characters. Refusal: reason `create_refused`, a text that names the field, not its value.
std::expected<void, InstanceError> check_entry_names(const RuntimeContractEntry& entry);

}  // namespace velkor::compute_core::container
