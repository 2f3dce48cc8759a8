#pragma once

// The one rule for ids that become part of Docker object names and engine URL paths
// ("velkor-inst-{id}", "velkor-instance-{id}"): Docker's own name characters, so an id can neither
// change what a name or path means nor be refused by the engine halfway through a pass.

#include <expected>
#include <string>
#include <string_view>

namespace velkor::compute_core::docker {

// Docker's limit on object names is far above this; an Instance id is a UUID.
inline constexpr std::size_t kMaxNameIdLength = 128;

// An Instance's container is "velkor-instance-{id}", its own network "velkor-inst-{id}".
inline constexpr std::string_view kContainerNamePrefix = "velkor-instance-";
inline constexpr std::string_view kInstanceNetworkPrefix = "velkor-inst-";

// [A-Za-z0-9][A-Za-z0-9_.-]*, at most 128 characters.
bool is_docker_name_id(std::string_view id);

// Success for an id that passes; otherwise "instance id {} cannot be part of a Docker name: ...",
// the id shown only when it is short and printable.
std::expected<void, std::string> check_docker_name_id(std::string_view id);

}  // namespace velkor::compute_core::docker
