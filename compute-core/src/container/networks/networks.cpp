/*
 * Looks up, classifies and creates this Compute's bridge networks, and lists its containers. A
 * lookup goes through inspect_network, and the labels it returns, not the name, decide whether a
 * network is Own or Foreign. Both create functions follow the same path: look first, stop on a
 * foreign network, return early on an own one, else create, and after a conflict look once more,
 * because someone else may have made the network in between. Instance networks are tied to the
 * Compute id and the workspace network to the workspace id.
 */
#include "container/networks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "compute_core_internal.h"
#include "container/docker_names.h"
#include "container/engine_json.h"

namespace velkor::compute_core::docker {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using NetworkKind = std::variant<NetworkAbsent, NetworkOwn, NetworkForeign>;

std::string foreign_network(std::string_view name) {
  return fmt::format("network {} exists on this host and was not created by velkor; remove or rename it",
                     name);
}

// GET /networks/{name}: absent on 404, else the labels of the network and its id.
struct InspectedNetwork {
  std::string id;
  // Kept apart from the id because an answer may carry no labels; such a network must not pass as
  // Own.
  std::optional<std::map<std::string, std::string>> labels;
};
asio::awaitable<std::expected<std::optional<InspectedNetwork>, std::string>> inspect_network(
    ExecutorState& executor, const std::string& name) {
  engine::DockerRequest request1{.path = {"networks", name}};
  auto answer = co_await executor.docker->send(std::move(request1));
  if (!answer) {
    // A 404 is a valid answer and gives an empty optional inside a successful result. Callers can
    // thus tell "absent, may be created" from "could not find out", which is an error.
    if (answer.error().not_found()) co_return std::optional<InspectedNetwork>();
    co_return std::unexpected(fmt::format("inspect network {} failed: {}", name, answer.error().text()));
  }
  auto value = parse_engine_json(answer->body);
  // An unreadable answer is a failure and not an absence, since absence would lead the callers to
  // create the network.
  if (!value || !value->is_object()) {
    co_return std::unexpected(fmt::format("inspect network {} failed: {}", name,
                                          value ? std::string("the answer is no object") : value.error()));
  }
  co_return InspectedNetwork{text_member(*value, "Id").value_or(""), label_map(*value)};
}

// POST /networks/create with exactly Name, Driver and Labels.
asio::awaitable<std::expected<engine::DockerResponse, engine::DockerError>> create_network(
    ExecutorState& executor, const std::string& name, const std::map<std::string, std::string>& labels) {
  json body = json::object();
  body["Name"] = name;
  body["Driver"] = "bridge";
  body["Labels"] = labels;
  engine::DockerRequest request2{.method = "POST", .path = {"networks", "create"}, .body = body.dump()};
  co_return co_await executor.docker->send(std::move(request2));
}

std::map<std::string, std::string> with_common_labels(std::map<std::string, std::string> labels,
                                                      const ExecutorState& executor) {
  // emplace leaves existing keys alone, so a common label named velkor.compute_id cannot overwrite
  // the value that inspect_managed_network later compares to recognise the network.
  for (const auto& [key, value] : executor.common_labels) labels.emplace(key, value);  // never replaces
  return labels;
}

}  // namespace

std::string workspace_network_name(std::string_view workspace_id) {
  return fmt::format("velkor-ws-{}", workspace_id);
}

std::string own_network_name(std::string_view instance_id) {
  return fmt::format("{}{}", kOwnNetworkPrefix, instance_id);
}

bool is_own_network_name(std::string_view name) {
  return name.starts_with(kOwnNetworkPrefix);
}

asio::awaitable<ManagedNetwork> inspect_managed_network(ExecutorState& executor, std::string name) {
  auto network = co_await inspect_network(executor, name);
  if (!network) co_return std::unexpected(std::move(network.error()));
  if (!*network) co_return NetworkAbsent{};
  const auto& labels = (*network)->labels;
  // A network made by another Compute also has velkor.managed set to "true" but differs in the
  // compute id, so it ends up as Foreign.
  if (label_value(labels, kManagedLabel) == "true" &&
      label_value(labels, kComputeIdLabel) == executor.compute_id) {
    co_return NetworkOwn{(*network)->id};
  }
  co_return NetworkForeign{};
}

asio::awaitable<std::expected<bool, std::string>> own_network_exists(ExecutorState& executor,
                                                                     std::string name) {
  auto network = co_await inspect_managed_network(executor, name);
  if (!network) co_return std::unexpected(std::move(network.error()));
  // Turning Foreign into an error leaves callers with just two successful cases: true for Own and
  // false for absent.
  if (std::holds_alternative<NetworkForeign>(*network)) co_return std::unexpected(foreign_network(name));
  co_return std::holds_alternative<NetworkOwn>(*network);
}

asio::awaitable<std::expected<void, std::string>> create_instance_network(ExecutorState& executor,
                                                                          std::string instance_id) {
  // The id goes into the network name and the request path, so a bad one is turned away before any
  // request is sent.
  if (auto checked = check_docker_name_id(instance_id); !checked) co_return std::unexpected(checked.error());
  const std::string name = own_network_name(instance_id);
  auto exists = co_await own_network_exists(executor, name);
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  // Finding the network already there is success, so the call can be repeated without harm.
  if (*exists) co_return std::expected<void, std::string>();
  const auto labels = with_common_labels({{std::string(kManagedLabel), "true"},
                                          {std::string(kComputeIdLabel), executor.compute_id},
                                          {std::string(kInstanceIdLabel), instance_id}},
                                         executor);
  auto created = co_await create_network(executor, name, labels);
  if (created) {
    common::logger(kDockerNetworksLogTarget)
        ->info(common::log_fields("created the instance's own network", {{"network", name}}));
    co_return std::expected<void, std::string>();
  }
  // A conflict means the name was taken after the lookup above. If the second lookup finds an own
  // network, the goal is met; a foreign one returns its own error; if the network is gone again,
  // the conflict text is reported below.
  if (created.error().conflict()) {
    auto again = co_await own_network_exists(executor, name);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (*again) co_return std::expected<void, std::string>();
  }
  co_return std::unexpected(fmt::format("create network {} failed: {}", name, created.error().text()));
}

asio::awaitable<std::expected<NetworkKind, InstanceError>> inspect_workspace_network(
    ExecutorState& executor) {
  auto network = co_await inspect_network(executor, executor.workspace_network);
  if (!network) co_return std::unexpected(InstanceError{std::move(network.error()), std::nullopt});
  if (!*network) co_return NetworkAbsent{};
  const auto& labels = (*network)->labels;
  // Ownership is compared by workspace id, so a network created by another Compute of the same
  // workspace counts as Own and is shared.
  if (label_value(labels, kManagedLabel) == "true" &&
      label_value(labels, kWorkspaceIdLabel) == executor.workspace_id) {
    co_return NetworkOwn{(*network)->id};
  }
  co_return NetworkForeign{};
}

asio::awaitable<std::expected<bool, InstanceError>> workspace_network_ready(ExecutorState& executor) {
  auto network = co_await inspect_workspace_network(executor);
  if (!network) co_return std::unexpected(std::move(network.error()));
  if (std::holds_alternative<NetworkForeign>(*network)) {
    // Of the errors built here for the workspace network, only this one carries a reason; the
    // others leave it empty and have just their text.
    co_return std::unexpected(
        InstanceError{foreign_network(executor.workspace_network), RuntimeErrorReason::kNetworkHeld});
  }
  co_return std::holds_alternative<NetworkOwn>(*network);
}

asio::awaitable<std::expected<void, InstanceError>> create_workspace_network(ExecutorState& executor) {
  auto ready = co_await workspace_network_ready(executor);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  if (*ready) co_return std::expected<void, InstanceError>();
  const std::string& name = executor.workspace_network;
  // There is no velkor.compute_id label, because the network belongs to the workspace and not to
  // one Compute. The label filter in list_own_networks therefore does not match it, and it is
  // never considered for removal.
  const std::map<std::string, std::string> labels{{std::string(kManagedLabel), "true"},
                                                  {std::string(kWorkspaceIdLabel), executor.workspace_id}};
  auto created = co_await create_network(executor, name, labels);
  if (created) {
    common::logger(kDockerLogTarget)
        ->info(common::log_fields("created the workspace network", {{"network", name}}));
    co_return std::expected<void, InstanceError>();
  }
  // Another daemon of the workspace may create the network between the lookup and the create, and
  // then its network is used. If it has vanished by the second lookup, the call fails with its own
  // text instead of trying again.
  if (created.error().conflict()) {
    auto again = co_await workspace_network_ready(executor);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (*again) co_return std::expected<void, InstanceError>();
    co_return std::unexpected(InstanceError{
        fmt::format("network {} was created by another daemon and is gone again", name), std::nullopt});
  }
  co_return std::unexpected(
      InstanceError{fmt::format("create network {} failed: {}", name, created.error().text()), std::nullopt});
}

asio::awaitable<std::expected<std::vector<ContainerSummary>, std::string>> list_managed_containers(
    ExecutorState& executor, std::vector<std::string> label_filters) {
  // The engine returns only containers that match every label in the list.
  const json filters = {{"label", label_filters}};
  engine::DockerRequest request3{.path = {"containers", "json"},
                                 .query = {{"all", "true"}, {"filters", filters.dump()}}};
  auto answer = co_await executor.docker->send(std::move(request3));
  const auto failed = [](std::string_view why) {
    return fmt::format("cannot list managed containers: {}", why);
  };
  if (!answer) co_return std::unexpected(failed(answer.error().text()));
  auto value = parse_engine_json(answer->body);
  if (!value) co_return std::unexpected(failed(value.error()));
  if (!value->is_array()) co_return std::unexpected(failed("the answer is no list"));
  std::vector<ContainerSummary> containers;
  for (const auto& item : *value) {
    // One malformed element is passed over instead of failing the whole listing.
    if (!item.is_object()) continue;
    ContainerSummary summary;
    // A missing id becomes an empty string and the container stays in the list; converge_networks
    // skips such entries, as it could not inspect them.
    summary.id = text_member(item, "Id").value_or("");
    summary.state = text_member(item, "State").value_or("");
    if (auto labels = label_map(item)) summary.labels = std::move(*labels);
    if (const auto names = item.find("Names"); names != item.end() && names->is_array()) {
      for (const auto& name : *names) {
        if (name.is_string()) summary.names.push_back(name.get<std::string>());
      }
    }
    // An Instance id that cannot be part of a name or path is no Instance of this agent's making.
    if (const auto instance = summary.labels.find(std::string(kInstanceIdLabel));
        instance != summary.labels.end() && !is_docker_name_id(instance->second)) {
      continue;
    }
    // A container without any velkor.instance_id label also gets here, because the check above
    // rejects only a label with a bad value. Callers that need an Instance must look for the label
    // themselves, as converge_networks does.
    containers.push_back(std::move(summary));
  }
  co_return containers;
}

}  // namespace velkor::compute_core::docker
