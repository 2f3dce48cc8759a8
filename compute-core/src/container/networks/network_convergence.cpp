/*
 * Compares the networks that this Compute's containers are on with those the runtime contract asks
 * for, and moves the endpoints over. converge_networks reads the engine's state, hands it to
 * plan_instance_networks, which sends no requests, and carries out the resulting actions one at a
 * time in plan order. A PassBook goes along with that loop: a failure recorded in it makes later
 * actions that depend on the failed one be skipped. At the end pass_outcome turns the recorded
 * container names into Instance ids. The plan's order must be kept, because a connect needs its
 * network created and a removal needs the endpoints gone.
 */
#include "container/network_convergence.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "compute_core_internal.h"
#include "container/docker_names.h"
#include "container/engine_json.h"
#include "container/networks.h"

namespace velkor::compute_core::docker {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

auto networks_log() {
  return common::logger(kDockerNetworksLogTarget);
}

// The names of a container's networks and whether it runs, from its inspection.
std::optional<ContainerNetworkState> network_state(const json& inspected, const std::string& id,
                                                   const std::string& instance_id) {
  if (!inspected.is_object()) return std::nullopt;
  ContainerNetworkState state;
  state.instance_id = instance_id;
  std::string name = text_member(inspected, "Name").value_or("");
  // The engine reports names with a leading slash, so "/velkor-instance-7" becomes
  // "velkor-instance-7". A name that is empty or all slashes is erased whole and the id takes its
  // place. The result is both the container reference sent to the engine and the key used in
  // PassBook.
  const auto slashes = name.find_first_not_of('/');
  name.erase(0, slashes == std::string::npos ? name.size() : slashes);
  state.name = name.empty() ? id : name;
  if (const auto st = inspected.find("State"); st != inspected.end() && st->is_object()) {
    if (const auto running = st->find("Running"); running != st->end() && running->is_boolean()) {
      state.running = running->get<bool>();
    }
  }
  // Absent or oddly shaped settings leave the set empty, which the plan reads as a container
  // without endpoints, so each network it should be on gets a connect.
  if (const auto settings = inspected.find("NetworkSettings");
      settings != inspected.end() && settings->is_object()) {
    if (const auto networks = settings->find("Networks");
        networks != settings->end() && networks->is_object()) {
      for (const auto& [network, _] : networks->items()) state.networks.insert(network);
    }
  }
  return state;
}

// Decides by name which endpoints the plan may disconnect; a network that fails this test is left
// attached.
bool is_managed_network(const std::string& network, const std::string& workspace) {
  return network == workspace || is_own_network_name(network);
}

// Five name sets that live for one pass.
struct PassBook {
  // Own networks whose creation failed; connects to them are given up without asking the engine.
  std::set<std::string> failed_own_networks;
  // Containers with at least one connect that failed or was given up; none of their disconnects is
  // carried out after that.
  std::set<std::string> connect_failed;
  // Networks that an endpoint was left on because its disconnect failed or was skipped; their
  // removal is skipped too.
  std::set<std::string> kept_networks;
  // Holds container names, not Instance ids, as does refused; pass_outcome translates both.
  std::set<std::string> unconverged;
  std::set<std::string> refused;
};

}  // namespace

// Example: a is isolated, b is not but attaches to a, both containers are on the workspace network
// only, and own_networks holds just velkor-inst-c. The plan creates a's network, connects both
// containers to velkor-inst-a, disconnects a from the workspace network, and, if removals are
// allowed and no container is on it, removes velkor-inst-c. b keeps its workspace endpoint because
// that is in its desired set as well.
std::vector<NetworkAction> plan_instance_networks(const std::vector<RuntimeContractEntry>& entries,
                                                  const std::vector<ContainerNetworkState>& containers,
                                                  bool removals_allowed,
                                                  const std::set<std::string>& own_networks,
                                                  const std::string& workspace_network) {
  std::set<std::string> isolated_ids;
  std::unordered_map<std::string, const RuntimeContractEntry*> by_id;
  for (const auto& entry : entries) {
    if (entry.isolated) isolated_ids.insert(entry.instance_id);
    by_id.insert_or_assign(entry.instance_id, &entry);  // the later entry governs
  }
  std::vector<NetworkAction> creates;
  for (const auto& id : isolated_ids) {
    if (!own_networks.contains(own_network_name(id))) creates.push_back(CreateOwnNetwork{id});
  }
  std::vector<NetworkAction> connects;
  std::vector<NetworkAction> disconnects;
  // Networks that must survive this plan because a container stays on them or is about to join
  // them. One that containers are only being disconnected from is not added, so it can be removed
  // in the same pass.
  std::set<std::string> in_use;
  for (const auto& container : containers) {
    const auto found = by_id.find(container.instance_id);
    // No value means the container is left exactly as it is, which differs from an empty set: that
    // would disconnect it from every managed network.
    std::optional<std::set<std::string>> desired;
    if (found != by_id.end()) {
      const RuntimeContractEntry& entry = *found->second;
      if (entry.isolated) {
        desired = std::set<std::string>{own_network_name(entry.instance_id)};
      } else {
        // An Instance that is no longer isolated may still sit on an own network, and this brings
        // it back to the workspace network. One that attaches to nothing and is on no own network
        // gets no desired set, so it is not forced onto the workspace network.
        const bool on_own = std::ranges::any_of(container.networks,
                                                [](const std::string& n) { return is_own_network_name(n); });
        if (!entry.attach.empty() || on_own) {
          desired = std::set<std::string>{workspace_network};
          for (const auto& id : entry.attach) {
            // An attach target that is not isolated has no own network in this plan, so a connect
            // to it would name a network that nothing here creates.
            if (isolated_ids.contains(id)) desired->insert(own_network_name(id));
          }
        }
      }
    }
    if (!desired) {
      // Counting all of its networks as in use keeps an own network from being removed while a
      // container without a contract entry is still on it.
      in_use.insert(container.networks.begin(), container.networks.end());
      continue;
    }
    const auto& alias = found->second->slug;
    std::set<std::string> managed;
    for (const auto& network : container.networks) {
      if (is_managed_network(network, workspace_network))
        managed.insert(network);
      else
        in_use.insert(network);
    }
    // A desired network is marked in use whether or not the container is on it already; otherwise
    // the removal step could drop a network that this same plan connects to.
    for (const auto& network : *desired) {
      if (!managed.contains(network)) connects.push_back(ConnectNetwork{container.name, network, alias});
      in_use.insert(network);
    }
    for (const auto& network : managed) {
      if (!desired->contains(network)) disconnects.push_back(DisconnectNetwork{container.name, network});
    }
  }
  std::vector<NetworkAction> plan = std::move(creates);
  plan.insert(plan.end(), connects.begin(), connects.end());
  plan.insert(plan.end(), disconnects.begin(), disconnects.end());
  if (removals_allowed) {
    for (const auto& network : own_networks) {
      // Cutting off the prefix relies on every element of own_networks starting with it, which
      // list_own_networks checks. The isolated_ids test keeps the network of an isolated Instance
      // that has no container yet.
      const std::string id = network.substr(kOwnNetworkPrefix.size());
      if (!isolated_ids.contains(id) && !in_use.contains(network)) plan.push_back(RemoveOwnNetwork{network});
    }
  }
  return plan;
}

asio::awaitable<std::expected<void, std::string>> connect_network(ExecutorState& executor,
                                                                  std::string container, std::string network,
                                                                  std::optional<std::string> alias) {
  json endpoint = json::object();
  // Without an alias the endpoint config is sent as an empty object.
  if (alias) endpoint["Aliases"] = json::array({*alias});
  const json body = {{"Container", container}, {"EndpointConfig", endpoint}};
  engine::DockerRequest request1{
      .method = "POST", .path = {"networks", network, "connect"}, .body = body.dump()};
  auto answer = co_await executor.docker->send(std::move(request1));
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<void, std::string>> restart_instance(ExecutorState& executor,
                                                                   std::string instance_id) {
  // The id becomes part of a container name in the request path, so it is checked before anything
  // is sent.
  if (auto checked = check_docker_name_id(instance_id); !checked) {
    co_return std::unexpected("restart of an instance's container failed: " + checked.error());
  }
  engine::DockerRequest request11{
      .method = "POST", .path = {"containers", std::string(kContainerNamePrefix) + instance_id, "restart"}};
  auto answer = co_await executor.docker->send(std::move(request11));
  if (!answer && !answer.error().not_found()) {
    co_return std::unexpected(
        fmt::format("restart of {}'s container failed: {}", instance_id, answer.error().text()));
  }
  co_return std::expected<void, std::string>();
}

namespace {

// The names of this Compute's own networks; none, after the warning, when they cannot be listed.
asio::awaitable<std::optional<std::set<std::string>>> list_own_networks(ExecutorState& executor) {
  // Both labels must match for the engine to list a network, but its name filter also accepts the
  // text in the middle of a name. That is why the loop below tests the prefix again.
  const json filters = {{"label", {"velkor.managed=true", "velkor.compute_id=" + executor.compute_id}},
                        {"name", {std::string(kOwnNetworkPrefix)}}};
  engine::DockerRequest request2{.path = {"networks"}, .query = {{"filters", filters.dump()}}};
  auto listed = co_await executor.docker->send(std::move(request2));
  // A failed request, an unreadable body and an answer that is not an array all end up as one
  // error here, so they share a single warning and a single way out.
  std::expected<json, std::string> networks_json =
      listed ? parse_engine_json(listed->body) : std::unexpected(listed.error().text());
  if (networks_json && !networks_json->is_array()) networks_json = std::unexpected("the answer is no list");
  if (!networks_json) {
    networks_log()->warn(
        common::log_fields("cannot list this compute's own networks; endpoints not converged",
                           {{"error", "cannot list networks: " + networks_json.error()}}));
    co_return std::nullopt;
  }
  std::set<std::string> own_networks;
  for (const auto& network : *networks_json) {
    if (auto name = text_member(network, "Name"); name && is_own_network_name(*name))
      own_networks.insert(*name);
  }
  co_return own_networks;
}

// The networks of one managed container and whether it runs; none when it cannot be inspected.
asio::awaitable<std::optional<ContainerNetworkState>> inspect_network_state(ExecutorState& executor,
                                                                            std::string id,
                                                                            std::string instance_id) {
  engine::DockerRequest request3{.path = {"containers", id, "json"}};
  auto inspected = co_await executor.docker->send(std::move(request3));
  // Stays empty when the request fails, which includes a container that has vanished since the
  // listing, and when the body is not a JSON object. The caller then forbids removals for the
  // whole pass.
  std::optional<ContainerNetworkState> state;
  if (inspected) {
    if (auto value = parse_engine_json(inspected->body)) state = network_state(*value, id, instance_id);
  }
  co_return state;
}

asio::awaitable<void> create_own_network(ExecutorState& executor, const CreateOwnNetwork& create,
                                         PassBook& book) {
  auto made = co_await create_instance_network(executor, create.instance_id);
  if (!made) {
    networks_log()->warn(common::log_fields("own network not created",
                                            {{"instance", create.instance_id}, {"error", made.error()}}));
    // The pass goes on, so one failed network does not hold up the other Instances. The failure
    // reaches the result only through containers that were to join this network.
    book.failed_own_networks.insert(own_network_name(create.instance_id));
  }
}

// The container's disconnects wait; a connect the engine refused is booked apart.
void book_failed_connect(PassBook& book, const ConnectNetwork& connect, const std::string& error, bool sent) {
  networks_log()->warn(
      common::log_fields("connect failed; its disconnects wait",
                         {{"container", connect.container}, {"network", connect.network}, {"error", error}}));
  book.connect_failed.insert(connect.container);
  book.unconverged.insert(connect.container);
  // Set only when connect_network was really called. A connect given up because its network could
  // not be made counts as unconverged but not as refused.
  if (sent) book.refused.insert(connect.container);
}

// Connects the container, making the workspace network first when it is the one joined.
asio::awaitable<void> connect_container(ExecutorState& executor, const ConnectNetwork& connect,
                                        PassBook& book) {
  std::optional<std::string> error;
  bool sent = false;
  // The plan has no create action for the workspace network, so it is made on demand here. If that
  // fails, sent stays false and the connect is not attempted.
  if (connect.network == executor.workspace_network) {
    if (auto ready = co_await create_workspace_network(executor); !ready) error = ready.error().text();
  }
  if (!error) {
    sent = true;
    auto connected = co_await connect_network(executor, connect.container, connect.network, connect.alias);
    if (connected) {
      networks_log()->info(
          common::log_fields("connected", {{"container", connect.container}, {"network", connect.network}}));
    } else {
      error = connected.error();
    }
  }
  if (error) book_failed_connect(book, connect, *error, sent);
}

asio::awaitable<void> disconnect_container(ExecutorState& executor, const DisconnectNetwork& disconnect,
                                           PassBook& book) {
  const json body = {{"Container", disconnect.container}, {"Force", false}};
  engine::DockerRequest request12{
      .method = "POST", .path = {"networks", disconnect.network, "disconnect"}, .body = body.dump()};
  auto answer = co_await executor.docker->send(std::move(request12));
  // Not found means the container or the network is gone, and the endpoint with it, so the goal is
  // reached.
  if (answer || answer.error().not_found()) {
    networks_log()->info(common::log_fields(
        "disconnected", {{"container", disconnect.container}, {"network", disconnect.network}}));
  } else {
    networks_log()->warn(common::log_fields("disconnect failed", {{"container", disconnect.container},
                                                                  {"network", disconnect.network},
                                                                  {"error", answer.error().text()}}));
    // The endpoint may still exist, so the removal of this network later in the plan is dropped.
    book.kept_networks.insert(disconnect.network);
    book.unconverged.insert(disconnect.container);
  }
}

asio::awaitable<void> remove_own_network(ExecutorState& executor, const RemoveOwnNetwork& remove) {
  engine::DockerRequest request4{.method = "DELETE", .path = {"networks", remove.network}};
  auto answer = co_await executor.docker->send(std::move(request4));
  if (answer || answer.error().not_found()) {
    networks_log()->info(common::log_fields("removed the own network", {{"network", remove.network}}));
  } else {
    // A failed removal is only logged: no container is on the wrong network because of it, so no
    // Instance is reported as unconverged.
    networks_log()->warn(common::log_fields("own network not removed",
                                            {{"network", remove.network}, {"error", answer.error().text()}}));
  }
}

// By Instance: what the pass left unconverged, and the running containers whose connect was refused.
NetworkConvergence pass_outcome(const std::vector<RuntimeContractEntry>& entries,
                                const std::vector<ContainerNetworkState>& states, const PassBook& book,
                                const std::string& workspace_network) {
  std::unordered_map<std::string, const RuntimeContractEntry*> by_id;
  for (const auto& entry : entries) by_id.insert_or_assign(entry.instance_id, &entry);
  NetworkConvergence result;
  for (const auto& state : states) {
    // Several containers may carry the same Instance id; one that failed is enough to report the
    // Instance.
    if (book.unconverged.contains(state.name)) result.unconverged.insert(state.instance_id);
    if (state.running && book.refused.contains(state.name)) result.connect_refused.insert(state.instance_id);
    const auto found = by_id.find(state.instance_id);
    if (found != by_id.end() && (found->second->isolated || !found->second->attach.empty())) {
      // The plan leaves unmanaged networks attached, so an isolated or attaching Instance on one,
      // say "bridge", is reported even when every action succeeded. The networks are those read
      // before the actions ran, which is sound here because no action adds or drops an unmanaged
      // endpoint.
      const bool foreign_endpoint = std::ranges::any_of(state.networks, [&](const std::string& network) {
        return !is_managed_network(network, workspace_network);
      });
      if (foreign_endpoint) result.unconverged.insert(state.instance_id);
    }
  }
  return result;
}

}  // namespace

asio::awaitable<std::optional<NetworkConvergence>> converge_networks(
    ExecutorState& executor, std::vector<RuntimeContractEntry> entries) {
  // A blocked policy gives an empty result, not none: nothing was asked of the engine, so nothing
  // failed to be read.
  if (executor.local_policy().container_execution == PolicyAllowance::kBlocked)
    co_return NetworkConvergence{};

  const auto own_networks = co_await list_own_networks(executor);
  if (!own_networks) co_return std::nullopt;
  const bool any_isolated_or_attaching = std::ranges::any_of(
      entries, [](const RuntimeContractEntry& e) { return e.isolated || !e.attach.empty(); });
  // With nobody isolated or attaching, the only work left could be clearing existing own networks.
  // If there are none either, listing and inspecting the containers is spared.
  if (!any_isolated_or_attaching && own_networks->empty()) co_return NetworkConvergence{};

  std::vector<std::string> own_labels{"velkor.managed=true", "velkor.compute_id=" + executor.compute_id};
  auto containers = co_await list_managed_containers(executor, std::move(own_labels));
  if (!containers) {
    networks_log()->warn(common::log_fields("cannot read this compute's containers; endpoints not converged",
                                            {{"error", containers.error()}}));
    co_return std::nullopt;
  }
  bool removals_allowed = true;
  std::vector<ContainerNetworkState> states;
  for (const auto& summary : *containers) {
    const auto instance = summary.labels.find(std::string(kInstanceIdLabel));
    if (instance == summary.labels.end() || summary.id.empty()) continue;
    auto state = co_await inspect_network_state(executor, summary.id, instance->second);
    if (!state) {
      // A container that could not be inspected might still be on an own network that looks
      // unused. The others are still connected and disconnected, but no network is removed in this
      // pass.
      removals_allowed = false;
      continue;
    }
    states.push_back(std::move(*state));
  }
  if (!removals_allowed) {
    networks_log()->warn(
        "a container of this compute could not be inspected; no network is removed this pass");
  }

  const auto plan =
      plan_instance_networks(entries, states, removals_allowed, *own_networks, executor.workspace_network);
  // The skips that ask the engine nothing stay here: awaiting a step is a cancellation point.
  PassBook book;
  for (const auto& action : plan) {
    if (const auto* create = std::get_if<CreateOwnNetwork>(&action)) {
      co_await create_own_network(executor, *create, book);
    } else if (const auto* connect = std::get_if<ConnectNetwork>(&action)) {
      // Example: when velkor-inst-a could not be created, each connect to it is booked as failed
      // with sent false, and those containers also keep their old endpoints in the branch below.
      if (book.failed_own_networks.contains(connect->network)) {
        book_failed_connect(book, *connect, fmt::format("{} was not created", connect->network), false);
      } else {
        co_await connect_container(executor, *connect, book);
      }
    } else if (const auto* disconnect = std::get_if<DisconnectNetwork>(&action)) {
      // One failed connect holds back all disconnects of that container, so it does not lose a
      // working network before it has the new one. This works only because the plan puts every
      // connect ahead of the first disconnect.
      if (book.connect_failed.contains(disconnect->container)) {
        book.kept_networks.insert(disconnect->network);
        book.unconverged.insert(disconnect->container);
      } else {
        co_await disconnect_container(executor, *disconnect, book);
      }
    } else if (const auto* remove = std::get_if<RemoveOwnNetwork>(&action)) {
      if (!book.kept_networks.contains(remove->network)) co_await remove_own_network(executor, *remove);
    }
  }
  co_return pass_outcome(entries, states, book, executor.workspace_network);
}

}  // namespace velkor::compute_core::docker
