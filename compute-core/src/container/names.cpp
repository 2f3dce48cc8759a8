/*
 * Builds object names by putting a fixed prefix before the given texts, and checks the texts of a
 * contract entry. The builders check nothing themselves, so check_entry_names has to pass before
 * an entry's id or slug goes into a name.
 */
#include "container/names.h"

namespace velkor::compute_core::container {

std::string container_name(std::string_view instance_id) {
  return std::string(kContainerNamePrefix) + std::string(instance_id);
}

std::string instance_network_name(std::string_view instance_id) {
  return std::string(kInstanceNetworkPrefix) + std::string(instance_id);
}

std::string agent_volume_name(std::string_view instance_id) {
  return "velkor-agent-" + std::string(instance_id);
}

std::string data_volume_name(std::string_view compute_id, std::string_view slug) {
  return "velkor-data-" + std::string(compute_id) + "-" + std::string(slug);
}

std::expected<void, InstanceError> check_entry_names(const RuntimeContractEntry& entry) {
  if (!is_docker_name_id(entry.instance_id)) {
    return std::unexpected(
        InstanceError{"the instance id cannot name a container (letters, digits, '_', '.' and '-', "
                      "at most 128); refusing the spawn",
                      RuntimeErrorReason::kCreateRefused});
  }
  // The id passed the test above, so this message can quote it, while the slug itself is not
  // shown. A slug of 64 letters passes the name rule but fails the limit of 63; an absent slug is
  // accepted.
  if (entry.slug && (!is_docker_name_id(*entry.slug) || entry.slug->size() > kMaxHostnameLength)) {
    return std::unexpected(
        InstanceError{"the slug of instance " + entry.instance_id +
                          " cannot be a host name (letters, digits, '_', '.' and '-', at most 63); "
                          "refusing the spawn",
                      RuntimeErrorReason::kCreateRefused});
  }
  return {};
}

}  // namespace velkor::compute_core::container
