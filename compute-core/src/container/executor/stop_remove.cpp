// Stopping an Instance's container, removing it with its agent volume, and the plain container
// start and removal the start path uses. A container of the Instance's name is acted on only after an
// inspection shows it is this Compute's container for that Instance.
#include <fmt/format.h>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "compute_core_internal.h"
#include "container/container_decision.h"
#include "container/engine_json.h"
#include "container/names.h"
#include "container/runtime_start.h"
#include "executor_ops.h"

namespace velkor::compute_core::container {
namespace {

using Outcome = InstanceExecutor::Outcome;

// The engine sends the stop signal, waits this many seconds and then kills the container; the engine
// client's request bound leaves a margin beyond it.
engine::DockerRequest stop_request(std::string container) {
  engine::DockerRequest request;
  request.method = "POST";
  request.path = {"containers", std::move(container), "stop"};
  request.query = {{"t", "30"}};
  return request;
}

// The container's anonymous volumes stay; a running container is killed in the same request.
engine::DockerRequest removal_request(std::string container) {
  engine::DockerRequest request;
  request.method = "DELETE";
  request.path = {"containers", std::move(container)};
  request.query = {{"v", "false"}, {"force", "true"}, {"link", "false"}};
  return request;
}

void log_volume(bool removed, const std::string& volume) {
  if (removed) {
    common::logger(kDockerLogTarget)
        ->info("{}", common::log_fields("removed the agent volume", {{"volume", volume}}));
  } else {
    common::logger(kDockerLogTarget)
        ->warn("{}",
               common::log_fields("not removing a volume this compute did not make", {{"volume", volume}}));
  }
}

// Why a container that is this Compute's may still not be removed: its provenance does not hold.
std::optional<std::string> held_reason(const ContainerExecutor& executor,
                                       const InspectedInstanceContainer& container) {
  const auto check =
      docker::check_expected_image(executor.state().key_holder.get(), container.provenance_view());
  if (const auto* refused = std::get_if<docker::ProvenanceRefused>(&check)) return refused->reason;
  return std::nullopt;
}

// The id by which the Instance's container is stopped or removed: none when there is no container;
// a refusal, touching nothing, when a container of the name is not this Compute's for the Instance,
// or (for a removal) is held.
Step<std::optional<std::string>> own_container(ContainerExecutor& executor, const std::string& instance_id,
                                               bool for_removal) {
  const std::string name = container_name(instance_id);
  auto inspected = co_await inspect_container(executor, name);
  if (!inspected) co_return std::unexpected(std::move(inspected.error()));
  if (!*inspected) co_return std::nullopt;
  const InspectedInstanceContainer& container = **inspected;
  if (!check_container_labels(container.labels(), executor.state().compute_id, instance_id)) {
    co_return fail(fmt::format(
        "container {} exists on this host and is not this Instance's container; remove or rename it", name));
  }
  if (for_removal) {
    if (const auto why = held_reason(executor, container)) {
      co_return fail(fmt::format(
          "container {} is held ({}), so this Compute does not remove it; remove or rename it", name, *why));
    }
  }
  // By id: a container that replaced it under the same name meanwhile is not touched.
  co_return container.id.value_or(name);
}

// A stop or a removal ("stop", "remove"): a container that is not there counts as done.
Step<void> act_on_container(ContainerExecutor& executor, engine::DockerRequest request, std::string_view verb,
                            std::string container) {
  auto answer = co_await executor.docker().send(std::move(request));
  if (!answer && !answer.error().not_found()) {
    co_return fail(fmt::format("{} {} failed: {}", verb, container, answer.error().text()));
  }
  co_return std::expected<void, InstanceError>{};
}

Step<void> stop_container(ContainerExecutor& executor, std::string container) {
  return act_on_container(executor, stop_request(container), "stop", container);
}

// The agent volume goes only when this Compute made it for the Instance.
Step<void> remove_agent_volume(ContainerExecutor& executor, std::string instance_id) {
  const std::string volume = agent_volume_name(instance_id);
  auto inspected = co_await executor.docker().send(volume_request("GET", volume));
  if (!inspected) {
    if (inspected.error().not_found()) co_return std::expected<void, InstanceError>{};
    co_return fail(fmt::format("inspect volume {} failed: {}", volume, inspected.error().text()));
  }
  auto value = docker::parse_engine_json(inspected->body);
  if (!value) co_return fail(fmt::format("inspect volume {} failed: {}", volume, value.error()));
  const auto labels = value->is_object() ? docker::label_map(*value) : std::nullopt;
  if (!check_container_labels(labels ? &*labels : nullptr, executor.state().compute_id, instance_id)) {
    log_volume(false, volume);
    co_return std::expected<void, InstanceError>{};
  }
  auto removed = co_await executor.docker().send(volume_request("DELETE", volume));
  if (!removed) {
    if (removed.error().not_found()) co_return std::expected<void, InstanceError>{};
    co_return fail(fmt::format("remove volume {} failed: {}", volume, removed.error().text()));
  }
  log_volume(true, volume);
  co_return std::expected<void, InstanceError>{};
}

}  // namespace

Step<void> remove_container(ContainerExecutor& executor, std::string name_or_id) {
  return act_on_container(executor, removal_request(name_or_id), "remove", name_or_id);
}

Step<void> start_container(ContainerExecutor& executor, std::string name_or_id) {
  co_return co_await docker::start_container(executor.state(), std::move(name_or_id));
}

InstanceExecutor::Task<Outcome> ContainerExecutor::stop_instance(std::string instance_id) {
  auto self = shared_from_this();
  // No container can carry a name made from anything else.
  if (!is_docker_name_id(instance_id)) co_return Outcome{};
  auto container = co_await own_container(*this, instance_id, false);
  if (!container) co_return std::unexpected(std::move(container.error()));
  if (!*container) co_return Outcome{};
  co_return co_await stop_container(*this, **container);
}

InstanceExecutor::Task<Outcome> ContainerExecutor::remove_instance(std::string instance_id) {
  auto self = shared_from_this();
  // Forgotten first, and not restored when a later step fails; the pin view stays.
  forget_missing_devices(instance_id);
  state_->desk_map.erase(instance_id);
  if (!is_docker_name_id(instance_id)) co_return Outcome{};
  auto container = co_await own_container(*this, instance_id, true);
  if (!container) co_return std::unexpected(std::move(container.error()));
  if (*container) {
    auto stopped = co_await stop_container(*this, **container);
    if (!stopped) co_return stopped;
    auto removed = co_await remove_container(*this, **container);
    if (!removed) co_return removed;
  }
  co_return co_await remove_agent_volume(*this, instance_id);
}

}  // namespace velkor::compute_core::container
