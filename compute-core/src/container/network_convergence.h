#pragma once

// Brings the endpoints of this Compute's containers in line with the runtime contract: creates the
// own networks of isolated Instances, connects before it disconnects, removes own networks nobody
// needs, and says which Instances did not converge and which had a connect refused. Never creates,
// starts or removes a container, and never touches a network that is neither the workspace network
// nor an own network of this Compute.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "compute_core/container/executor_state.h"
#include "compute_core/contract/contract.h"
#include "compute_core/executor/instance_records.h"

namespace velkor::compute_core::docker {

struct ContainerNetworkState {
  std::string instance_id;
  std::string name;  // inspected name without leading "/", else the container id
  std::set<std::string> networks;
  bool running = false;
};

struct CreateOwnNetwork {
  std::string instance_id;
  bool operator==(const CreateOwnNetwork&) const = default;
};
struct ConnectNetwork {
  std::string container;
  std::string network;
  std::optional<std::string> alias;
  bool operator==(const ConnectNetwork&) const = default;
};
struct DisconnectNetwork {
  std::string container;
  std::string network;
  bool operator==(const DisconnectNetwork&) const = default;
};
struct RemoveOwnNetwork {
  std::string network;
  bool operator==(const RemoveOwnNetwork&) const = default;
};
using NetworkAction = std::variant<CreateOwnNetwork, ConnectNetwork, DisconnectNetwork, RemoveOwnNetwork>;

// Pure: creates, then connects, then disconnects, then removes.
std::vector<NetworkAction> plan_instance_networks(const std::vector<RuntimeContractEntry>& entries,
                                                  const std::vector<ContainerNetworkState>& containers,
                                                  bool removals_allowed,
                                                  const std::set<std::string>& own_networks,
                                                  const std::string& workspace_network);

// One pass; none when the engine's state could not be read.
boost::asio::awaitable<std::optional<NetworkConvergence>> converge_networks(
    ExecutorState& executor, std::vector<RuntimeContractEntry> entries);

// POST /networks/{network}/connect; the engine client's error text on failure.
boost::asio::awaitable<std::expected<void, std::string>> connect_network(ExecutorState& executor,
                                                                         std::string container,
                                                                         std::string network,
                                                                         std::optional<std::string> alias);

// POST /containers/velkor-instance-{id}/restart; a missing container counts as restarted.
boost::asio::awaitable<std::expected<void, std::string>> restart_instance(ExecutorState& executor,
                                                                          std::string instance_id);

}  // namespace velkor::compute_core::docker
