// The slug holders on the workspace network, and the data and agent volumes of an Instance: made
// when missing, used when this Compute made them, refused otherwise; nothing here changes or removes
// an existing object.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "compute_core_internal.h"
#include "container/container_decision.h"
#include "container/engine_json.h"
#include "container/names.h"
#include "container/networks.h"
#include "volume_steps.h"

namespace velkor::compute_core::container {
namespace {

using nlohmann::json;

engine::DockerRequest holders_request(const std::string& slug, const std::string& network) {
  const json filters = {
      {"label", json::array({fmt::format("{}=true", kManagedLabel), fmt::format("{}={}", kSlugLabel, slug)})},
      {"network", json::array({network})},
      {"status", json::array({"running"})}};
  engine::DockerRequest request;
  request.path = {"containers", "json"};
  request.query = {{"filters", filters.dump()}};
  return request;
}

// The first running container of another Instance in the listing, if any.
std::optional<std::string> other_holder(const json& listing, std::string_view instance_id) {
  for (const auto& item : listing) {
    if (!item.is_object()) continue;
    const auto labels = docker::label_map(item);
    const auto holder = docker::label_value(labels, kInstanceIdLabel);
    if (holder && *holder != instance_id) return holder;
  }
  return std::nullopt;
}

// Labels both volumes carry, and the one that says whose they are.
std::map<std::string, std::string> volume_labels(std::string_view compute_id, std::string_view key,
                                                 std::string_view value) {
  return {{std::string(kManagedLabel), "true"},
          {std::string(kComputeIdLabel), std::string(compute_id)},
          {std::string(key), std::string(value)}};
}

bool this_computes(const EngineVolume& volume, std::string_view compute_id) {
  const auto& labels = volume.labels;
  return docker::label_value(labels, kManagedLabel) == "true" &&
         docker::label_value(labels, kComputeIdLabel) == compute_id;
}

InstanceError refused(std::string text) {
  return InstanceError{std::move(text), RuntimeErrorReason::kCreateRefused};
}

// Inspects the volume; uses it when `owned` holds on it, else refuses with `foreign`; makes it when
// missing. The engine answers a create of an existing name with that volume, so the answer is
// checked the same way: a volume made meanwhile by someone else is refused, not taken.
template <class Owned>
Step<std::string> ensure_volume(ContainerExecutor& executor, std::string name,
                                std::map<std::string, std::string> labels, Owned owned, std::string foreign,
                                std::string_view created_log) {
  auto found = co_await inspect_volume(executor, name);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) {
    if (!owned(**found)) co_return std::unexpected(refused(std::move(foreign)));
    co_return name;
  }
  auto made = co_await create_volume(executor, name, std::string("local"), std::move(labels));
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (!owned(*made)) co_return std::unexpected(refused(std::move(foreign)));
  common::logger(kDockerLogTarget)->info(common::log_fields(created_log, {{"volume", name}}));
  co_return name;
}

}  // namespace

Step<void> check_slug_holders(ContainerExecutor& executor, const RuntimeContractEntry& entry) {
  if (auto names = check_entry_names(entry); !names) co_return std::unexpected(std::move(names.error()));
  if (!entry.slug) co_return std::expected<void, InstanceError>();
  const std::string slug = *entry.slug;
  const std::string instance_id = entry.instance_id;
  const std::string& network = executor.state().workspace_network;
  const auto failed = [](std::string_view why) {
    return InstanceError{fmt::format("cannot list alias holders: {}", why), std::nullopt};
  };
  auto answer = co_await executor.docker().send(holders_request(slug, network));
  if (!answer) co_return std::unexpected(failed(answer.error().text()));
  auto listing = docker::parse_engine_json(answer->body);
  if (!listing) co_return std::unexpected(failed(listing.error()));
  if (!listing->is_array()) co_return std::unexpected(failed("the answer is no list"));
  if (const auto holder = other_holder(*listing, instance_id)) {
    co_return std::unexpected(InstanceError{
        fmt::format(
            "slug {} is held on {} by the running container of instance {}, which only its own Compute "
            "may remove; waiting for that",
            slug, network, *holder),
        RuntimeErrorReason::kSlugHeld});
  }
  co_return std::expected<void, InstanceError>();
}

Step<std::string> ensure_data_volume(ContainerExecutor& executor, const RuntimeContractEntry& entry) {
  if (auto names = check_entry_names(entry); !names) co_return std::unexpected(std::move(names.error()));
  if (!entry.slug) co_return std::unexpected(refused("a data volume needs the entry's slug"));
  const std::string compute_id = executor.state().compute_id;
  const std::string name = data_volume_name(compute_id, *entry.slug);
  // Only a volume this Compute made is shared by its Instances of the slug.
  const auto owned = [compute_id](const EngineVolume& volume) { return this_computes(volume, compute_id); };
  co_return co_await ensure_volume(
      executor, name, volume_labels(compute_id, kSlugLabel, *entry.slug), owned,
      fmt::format("volume {} exists on this host and was not created by velkor; remove or rename it", name),
      "created the data volume");
}

Step<std::string> ensure_agent_volume(ContainerExecutor& executor, const RuntimeContractEntry& entry) {
  if (auto names = check_entry_names(entry); !names) co_return std::unexpected(std::move(names.error()));
  const std::string compute_id = executor.state().compute_id;
  const std::string instance_id = entry.instance_id;
  const std::string name = agent_volume_name(instance_id);
  const auto owned = [compute_id, instance_id](const EngineVolume& volume) {
    return check_container_labels(volume.labels ? &*volume.labels : nullptr, compute_id, instance_id);
  };
  co_return co_await ensure_volume(
      executor, name, volume_labels(compute_id, kInstanceIdLabel, instance_id), owned,
      fmt::format(
          "volume {} exists on this host and is not this Instance's agent volume; remove or rename it", name),
      "created the agent volume");
}

}  // namespace velkor::compute_core::container
