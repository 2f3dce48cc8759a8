#pragma once

// The bridge networks of this Compute on the local engine: each isolated Instance's own network
// ("velkor-inst-{id}") and the workspace network ("velkor-ws-{workspace id}"), made sure to exist
// and told apart from networks of the same names that this Compute did not make; and the listing of
// this Compute's containers that the network convergence reads.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "compute_core/container/executor_state.h"
#include "compute_core/executor/instance_records.h"
#include "container/docker_names.h"

namespace velkor::compute_core::docker {

inline constexpr std::string_view kOwnNetworkPrefix = kInstanceNetworkPrefix;
inline constexpr std::string_view kManagedLabel = "velkor.managed";
inline constexpr std::string_view kComputeIdLabel = "velkor.compute_id";
inline constexpr std::string_view kInstanceIdLabel = "velkor.instance_id";
inline constexpr std::string_view kWorkspaceIdLabel = "velkor.workspace_id";

// "velkor-inst-{id}".
std::string own_network_name(std::string_view instance_id);
// At least 12 characters and beginning with "velkor-inst-".
bool is_own_network_name(std::string_view name);

struct NetworkAbsent {};
struct NetworkOwn {
  std::string id;  // empty when the engine gives none
};
struct NetworkForeign {};
// A network of the name, or a failure text.
using ManagedNetwork = std::expected<std::variant<NetworkAbsent, NetworkOwn, NetworkForeign>, std::string>;

// GET /networks/{name}: Own only when `velkor.managed` is "true" and `velkor.compute_id` is this
// Compute's; any other network of the name is Foreign.
boost::asio::awaitable<ManagedNetwork> inspect_managed_network(ExecutorState& executor, std::string name);

// Absent or Own; a Foreign network is the failure "network {} exists on this host and was not
// created by velkor; remove or rename it".
boost::asio::awaitable<std::expected<bool, std::string>> own_network_exists(ExecutorState& executor,
                                                                            std::string name);

// Makes sure the Instance's own network exists and is this Compute's: created with exactly Name,
// Driver "bridge" and Labels when absent. Refuses an Instance id that is no Docker name id.
boost::asio::awaitable<std::expected<void, std::string>> create_instance_network(ExecutorState& executor,
                                                                                 std::string instance_id);

// The workspace network: Own only when `velkor.managed` is "true" and `velkor.workspace_id` is
// this workspace's.
boost::asio::awaitable<std::expected<std::variant<NetworkAbsent, NetworkOwn, NetworkForeign>, InstanceError>>
inspect_workspace_network(ExecutorState& executor);
// True when the workspace network exists and is this workspace's, false when absent; a foreign one
// fails with the reason `network_held`.
boost::asio::awaitable<std::expected<bool, InstanceError>> workspace_network_ready(ExecutorState& executor);
// Makes sure the workspace network exists ("created the workspace network").
boost::asio::awaitable<std::expected<void, InstanceError>> create_workspace_network(ExecutorState& executor);

// One element of GET /containers/json.
struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;
  std::map<std::string, std::string> labels;
  std::string state;
};

// Every container, running or not, that carries all the label filters ("key" or "key=value"), in
// the engine's order; "cannot list managed containers: {}" on failure. Containers whose
// `velkor.instance_id` is no Docker name id are left out.
boost::asio::awaitable<std::expected<std::vector<ContainerSummary>, std::string>> list_managed_containers(
    ExecutorState& executor, std::vector<std::string> label_filters);

}  // namespace velkor::compute_core::docker
