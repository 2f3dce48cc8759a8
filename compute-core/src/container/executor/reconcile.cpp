// The container decision of a reconcile pass: what the engine holds for an Instance, described. The
// only action taken is the stop of a running workload when container execution is switched off.
#include <fmt/format.h>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "compute_core_internal.h"
#include "container/container_decision.h"
#include "container/create_request.h"
#include "container/names.h"
#include "container/networks.h"
#include "container/runtime_start.h"
#include "executor_ops.h"

namespace velkor::compute_core::container {
namespace {

using Decision = std::expected<InstanceObservation, InstanceError>;

// Each log event has its own plain function: g++ 12 mishandles brace-initialised lists inside
// coroutines.
void log_stopping_blocked(const std::string& instance_id) {
  common::logger(kDockerLogTarget)
      ->warn("{}", common::log_fields("container execution is turned off; stopping this workload",
                                      {{"instance", instance_id}}));
}

void log_holding(const std::string& instance_id, const std::string& why) {
  common::logger(kDockerLogTarget)
      ->warn("{}", common::log_fields("holding this container: neither started, adopted, pinned nor removed",
                                      {{"instance", instance_id}, {"why", why}}));
}

void log_unstated(const std::string& container, const std::string& error) {
  common::logger(kDockerLogTarget)
      ->warn("{}", common::log_fields("cannot stat the runtime state file; resuming",
                                      {{"container", container}, {"error", error}}));
}

// HEAD /containers/{name}/archive?path=...: the stat of a path inside the container.
engine::DockerRequest stat_request(std::string container) {
  engine::DockerRequest request;
  request.method = "HEAD";
  request.path = {"containers", std::move(container), "archive"};
  request.query = {{"path", std::string(kRuntimeStateFile)}};
  return request;
}

// A container without this Compute's labels for the Instance is not this Compute's by the rule its
// stop, start and removal keep, whatever its mark says (one made before the key carries none): it is
// held, never reported, adopted or pinned as the Instance's own.
docker::ImageCheck ownership_check(const docker::ExecutorState& state,
                                   const InspectedInstanceContainer& container, bool foreign) {
  if (foreign) return docker::ProvenanceRefused{"it does not carry this Compute's labels for this Instance"};
  return docker::check_expected_image(state.key_holder.get(), container.provenance_view());
}

std::unexpected<InstanceError> failure(std::string text) {
  return std::unexpected(InstanceError{std::move(text), std::nullopt});
}

ProvenanceMark mark_of(const docker::ImageCheck& check) {
  if (std::holds_alternative<docker::ProvenanceRefused>(check)) return ProvenanceMark::kHeld;
  if (std::holds_alternative<docker::ImageUnstartedOnOtherImage>(check)) return ProvenanceMark::kLeftover;
  return ProvenanceMark::kNone;
}

// A verified container becomes the Instance's desk for the runtime start and its pin candidate; any
// other outcome drops both.
void record_verification(ContainerExecutor& executor, const std::string& instance_id,
                         const ContainerInspection& inspection, bool verified) {
  auto& state = executor.state();
  const auto& container = inspection.container;
  if (!verified || !container.id) {
    state.desk_map.erase(instance_id);
    state.pin_view.erase(instance_id);
    return;
  }
  docker::DeskPinView view{*container.id, std::nullopt, false};
  if (const auto* labels = container.labels()) {
    if (const auto found = labels->find(std::string(docker::kRuntimeVersionLabel)); found != labels->end()) {
      view.recorded_version = found->second;
    }
  }
  if (const auto desk = docker::read_desk_inspection(inspection.body)) {
    view.reads_current_fill =
        !docker::classify_runtime_container(state.key_holder.get(), state.compute_id, *desk).has_value();
  }
  state.desk_map.set(instance_id, *container.id);
  state.pin_view.set(instance_id, std::move(view));
}

InstanceObservation running_observation(const InspectedInstanceContainer& container,
                                        std::optional<std::string> description, bool foreign) {
  if (container.state && container.state->health == "unhealthy") {
    return InstanceObservation::Unhealthy{std::move(description), foreign};
  }
  return InstanceObservation::Running{std::move(description), foreign};
}

InstanceObservation stopped_observation(StoppedVerdict verdict, std::optional<std::string> description,
                                        bool never_enrolled) {
  return InstanceObservation::Stopped{std::move(verdict), std::move(description), never_enrolled};
}

// The expected id of the workspace network: only this workspace's own network has one.
Step<std::optional<std::string>> workspace_network_id(ContainerExecutor& executor) {
  auto network = co_await docker::inspect_workspace_network(executor.state());
  if (!network) co_return std::unexpected(std::move(network.error()));
  if (const auto* own = std::get_if<docker::NetworkOwn>(&*network)) co_return own->id;
  co_return std::nullopt;
}

// The expected id of the Instance's own network, asked only when the container has an endpoint there.
// A network of that name that this Compute did not make fails the decision.
Step<std::optional<std::string>> instance_network_id(ContainerExecutor& executor,
                                                     const InspectedInstanceContainer& container,
                                                     const std::string& instance_id) {
  const std::string name = instance_network_name(instance_id);
  if (!container.networks.contains(name)) co_return std::nullopt;
  auto network = co_await docker::inspect_managed_network(executor.state(), name);
  if (!network) co_return failure(std::move(network.error()));
  if (std::holds_alternative<docker::NetworkForeign>(*network)) {
    co_return failure(fmt::format(
        "network {} exists on this host and was not created by velkor; remove or rename it", name));
  }
  if (const auto* own = std::get_if<docker::NetworkOwn>(&*network)) co_return own->id;
  co_return std::nullopt;
}

// A stopped desk that matches its entry: whether what it holds still fits the settings and the host.
boost::asio::awaitable<StoppedVerdict> settings_verdict(ContainerExecutor& executor,
                                                        const InspectedInstanceContainer& container,
                                                        std::string instance_id) {
  const LendableHardware lendable = co_await detect_lendable_hardware(executor);
  const auto& fields = executor.fields();
  const SettingsCheck check =
      check_stopped_desk(fields.offer, fields.advertise_setting, held_settings(container), lendable);
  if (const auto* verdict = std::get_if<StoppedVerdict>(&check)) {
    executor.forget_missing_devices(instance_id);
    co_return *verdict;
  }
  const auto now = executor.state().clock->now();
  executor.note_missing_devices(instance_id, now);
  const auto first_seen = executor.missing_device_since(instance_id).value_or(now);
  co_return missing_device_verdict(std::get<MissingDevice>(check), first_seen, now);
}

// True when the container lacks its runtime state file; a stat that fails otherwise counts as present.
boost::asio::awaitable<bool> runtime_state_missing(ContainerExecutor& executor, std::string container) {
  auto answer = co_await executor.docker().send(stat_request(container));
  if (answer) co_return false;
  if (answer.error().not_found()) co_return true;
  log_unstated(container, answer.error().text());
  co_return false;
}

boost::asio::awaitable<Decision> decide_instance_container(ContainerExecutor& executor,
                                                           const RuntimeContractEntry& entry,
                                                           bool start_desk) {
  auto& state = executor.state();
  const std::string id = entry.instance_id;
  const std::string name = container_name(id);
  // 1. A name made from anything but a Docker name id can hold no container.
  std::optional<ContainerInspection> inspection;
  if (is_docker_name_id(id)) {
    auto inspected = co_await inspect_container_answer(executor, name);
    if (!inspected) co_return std::unexpected(std::move(inspected.error()));
    inspection = std::move(*inspected);
  }
  if (!inspection) {
    state.desk_map.erase(id);
    co_return InstanceObservation::Absent{};
  }
  const InspectedInstanceContainer& container = inspection->container;
  const bool running = container.state && container.state->running;

  // 2-4. Network attachment.
  auto workspace_id = co_await workspace_network_id(executor);
  if (!workspace_id) co_return std::unexpected(std::move(workspace_id.error()));
  auto own_id = co_await instance_network_id(executor, container, id);
  if (!own_id) co_return std::unexpected(std::move(own_id.error()));
  const bool attached = network_attached(container, id, state.workspace_network, *workspace_id, *own_id);

  // 5-7. Provenance.
  const bool foreign = !check_container_labels(container.labels(), state.compute_id, id);
  const docker::ImageCheck check = ownership_check(state, container, foreign);
  const ProvenanceMark mark = mark_of(check);
  record_verification(executor, id, *inspection, mark == ProvenanceMark::kNone);
  if (const auto* refused = std::get_if<docker::ProvenanceRefused>(&check)) log_holding(id, refused->reason);

  // 8-9. The two descriptions.
  const auto shape = describe_container(container, entry, state.compute_id, attached);
  std::optional<std::string> contract;
  if (entry.workload) contract = describe_contract_entry(entry, entry.workload->oci_reference);

  // 10. Running: judged on the tail alone.
  if (running) {
    executor.forget_missing_devices(id);
    co_return running_observation(
        container, running_description(shape, contract, describe_contract_tail(entry), mark), foreign);
  }

  // 11. Stopped.
  std::optional<std::string> description;
  if (shape) description = shape->text() + std::string(mark_text(mark));
  std::optional<StoppedVerdict> verdict;
  if (start_desk && description && description == contract) {
    verdict = co_await settings_verdict(executor, container, id);
  } else {
    executor.forget_missing_devices(id);
    verdict = StoppedVerdict::Keep{};
  }
  bool never_enrolled = false;
  if (start_desk) never_enrolled = co_await runtime_state_missing(executor, name);
  co_return stopped_observation(std::move(*verdict), std::move(description), never_enrolled);
}

}  // namespace

InstanceExecutor::Task<std::expected<InstanceObservation, InstanceError>>
ContainerExecutor::reconcile_instance(const RuntimeContractEntry& entry) {
  auto self = shared_from_this();
  const LocalPolicy policy = state_->local_policy();
  if (policy.container_execution == PolicyAllowance::kAllowed) {
    const bool start_desk =
        entry.kind == WorkloadKind::kDesk && entry.desired_runtime_state == DesiredRuntimeState::kStarted;
    co_return co_await decide_instance_container(*this, entry, start_desk);
  }
  // Blocked: a failed decision says nothing about whether the workload still runs, so it fails the
  // pass for the daemon to log and try again rather than reporting the Instance blocked.
  auto decision = co_await decide_instance_container(*this, entry, false);
  if (!decision) co_return std::unexpected(std::move(decision.error()));
  // A foreign container is not this Compute's workload to stop (its stop is refused).
  const auto* running = std::get_if<InstanceObservation::Running>(&decision->kind);
  const auto* unhealthy = std::get_if<InstanceObservation::Unhealthy>(&decision->kind);
  const bool runs = (running && !running->foreign) || (unhealthy && !unhealthy->foreign);
  if (runs) {
    log_stopping_blocked(entry.instance_id);
    auto stopped = co_await stop_instance(entry.instance_id);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  }
  co_return InstanceObservation::Blocked{};
}

bool ContainerExecutor::needs_apply(const InstanceObservation& observation,
                                    const RuntimeContractEntry& entry) const {
  return decision_out_of_date(observation, entry);
}

}  // namespace velkor::compute_core::container
