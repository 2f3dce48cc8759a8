// The start of an Instance: an unchanged stopped container is started as it is; otherwise the
// network, volumes, image and grant are made ready, the old container is removed, and a new one is
// created, verified and started, moving a desk to another port slice when its ports are held.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "compute_core_internal.h"
#include "container/container_decision.h"
#include "container/names.h"
#include "container/network_convergence.h"
#include "container/networks.h"
#include "container/runtime_start.h"
#include "container/start_steps.h"
#include "executor_ops.h"

namespace velkor::compute_core::container {
namespace {

namespace asio = boost::asio;
using Outcome = InstanceExecutor::Outcome;

constexpr std::string_view kFillUnderWay =
    "this Compute's runtime volume is still being filled; the desk is created with it on a later pass";

std::string runtime_lost_text(std::string_view cause) {
  return fmt::format(
      "this Compute's runtime volume was lost ({}); it is filled again and the desk is created with it on a "
      "later pass",
      cause);
}

// Each log event has its own plain function: g++ 12 mishandles brace-initialised lists inside
// coroutines.
void log_awaiting_device(const std::string& id, const std::string& device) {
  common::logger(kDockerLogTarget)
      ->warn("{}", common::log_fields(
                       "a device this container holds is missing on this host; not starting it, and "
                       "rebuilding it without the device at the first pass a minute or more from now if it "
                       "is still missing",
                       {{"instance", id}, {"device", device}}));
}

void log_rebuild(const std::string& id, const std::string& cause) {
  common::logger(kDockerLogTarget)
      ->warn("{}", common::log_fields(fmt::format("rebuilding the container of instance {}: {}", id, cause),
                                      {{"instance", id}}));
}

void log_pull_retry(const std::string& image, const std::string& error, std::chrono::seconds delay) {
  common::logger(kDockerLogTarget)
      ->warn("{}", common::log_fields(
                       "pull failed on the network; retrying",
                       {{"image", image}, {"error", error}, {"delay", fmt::format("{}s", delay.count())}}));
}

void log_unpinned(const std::string& image) {
  common::logger(kDockerLogTarget)
      ->warn("{}", common::log_fields(
                       "pull-through failed and the held image came from no registry; running it unpinned",
                       {{"image", image}}));
}

void log_slice(const std::string& id, const UdpSlice& slice) {
  common::logger(kDockerLogTarget)
      ->info("{}", common::log_fields(
                       "allocated the port slice",
                       {{"instance", id}, {"udp_ports", fmt::format("{}-{}", slice.first, slice.last)}}));
}

void log_unremoved_other_image(const std::string& container, const std::string& error) {
  common::logger(kDockerLogTarget)
      ->warn("{}",
             common::log_fields(
                 "a container created from another image could not be removed; it stays refused until it is",
                 {{"container", container}, {"error", error}}));
}

void log_unremoved_lost_runtime(const std::string& container, const std::string& error) {
  common::logger(kDockerRuntimeLogTarget)
      ->warn("{}", common::log_fields("a desk created on a lost runtime volume could not be removed",
                                      {{"container", container}, {"error", error}}));
}

void log_created(const RuntimeContractEntry& entry, const std::string& network, const LentHardware& lent,
                 const std::optional<IpAddress>& advertised) {
  common::logger(kDockerLogTarget)
      ->info("{}", common::log_fields("created workload container",
                                      {{"instance", entry.instance_id},
                                       {"kind", entry.kind == WorkloadKind::kDesk ? "desk" : "service"},
                                       {"slug", entry.slug.value_or("")},
                                       {"network", network},
                                       {"hardened", entry.hardened ? "true" : "false"},
                                       {"nvidia", lent.nvidia ? "true" : "false"},
                                       {"dri", lent.dri ? "true" : "false"},
                                       {"advertised", advertised ? advertised->text() : std::string()}}));
}

void log_slice_held(const std::string& id, const UdpSlice& old, const std::string& error) {
  common::logger(kDockerLogTarget)
      ->warn("{}", common::log_fields("a port of the slice is held on this host; trying the next slice",
                                      {{"instance", id},
                                       {"udp_ports", fmt::format("{}-{}", old.first, old.last)},
                                       {"error", error}}));
}

std::vector<std::string> managed_filters() {
  return {"velkor.managed=true"};
}

const std::optional<std::string>* description_of(const InstanceObservation& decision) {
  if (const auto* running = std::get_if<InstanceObservation::Running>(&decision.kind)) return &running->spec;
  if (const auto* unhealthy = std::get_if<InstanceObservation::Unhealthy>(&decision.kind))
    return &unhealthy->spec;
  if (const auto* stopped = std::get_if<InstanceObservation::Stopped>(&decision.kind)) return &stopped->spec;
  return nullptr;
}

bool container_exists(const InstanceObservation& decision) {
  return description_of(decision) != nullptr;
}

// Why an existing container is rebuilt, for the warning of the rebuild.
std::string rebuild_cause(const InstanceObservation& decision, const std::string& entry_shape) {
  if (const auto* stopped = std::get_if<InstanceObservation::Stopped>(&decision.kind)) {
    if (stopped->runtime_state_missing)
      return "it exited without ever enrolling; a fresh grant comes with the new one";
    if (const auto* rebuild = std::get_if<StoppedVerdict::Rebuild>(&stopped->verdict.kind))
      return rebuild->reason;
  }
  const auto* description = description_of(decision);
  if (!description || !*description) return "it names no image";
  const ShapeText had = parse_shape_text(**description);
  const ShapeText wants = parse_shape_text(entry_shape);
  if (had.head != wants.head)
    return fmt::format("its image is {}, the contract pins {}", had.head, wants.head);
  std::vector<std::string> changes;
  for (const auto& word : wants.words) {
    if (!had.words.contains(word)) changes.push_back("+" + word);
  }
  for (const auto& word : had.words) {
    if (!wants.words.contains(word)) changes.push_back("-" + word);
  }
  return fmt::format("the contract changed its shape ({})", fmt::join(changes, " "));
}

std::optional<RuntimeErrorReason> pull_reason(PullErrorClass kind) {
  switch (kind) {
    case PullErrorClass::kRefused:
      return RuntimeErrorReason::kUnauthorized;
    case PullErrorClass::kNotOnRegistry:
      return RuntimeErrorReason::kNotFound;
    case PullErrorClass::kUnanswered:
      return RuntimeErrorReason::kRegistryUnreachable;
    case PullErrorClass::kFailed:
      break;
  }
  return std::nullopt;
}

engine::DockerRequest image_inspect_request(const std::string& reference) {
  return engine::DockerRequest{.path = {"images", reference, "json"}};
}

engine::DockerRequest container_inspect_request(const std::string& id) {
  return engine::DockerRequest{.path = {"containers", id, "json"}};
}

engine::DockerRequest container_create_request(const std::string& name, std::string body) {
  return engine::DockerRequest{.method = "POST",
                               .path = {"containers", "create"},
                               .query = create_query(name),
                               .body = std::move(body)};
}

// The engine's image record under `reference`, or the engine's error text.
asio::awaitable<std::expected<InspectedImage, std::string>> inspect_image(ContainerExecutor& executor,
                                                                          std::string reference) {
  auto answer = co_await executor.docker().send(image_inspect_request(reference));
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return parse_image_inspect(answer->body);
}

// Removes the Instance's start progress however the start ends, also when it is dropped.
class ProgressEntry {
 public:
  ProgressEntry(ContainerExecutor& executor, std::string instance_id)
      : executor_(executor.shared_from_this()), instance_id_(std::move(instance_id)) {}
  ProgressEntry(const ProgressEntry&) = delete;
  ProgressEntry& operator=(const ProgressEntry&) = delete;
  ~ProgressEntry() { executor_->clear_start_progress(instance_id_); }
  void stage(StartStage stage) {
    executor_->record_start_progress(instance_id_, StartProgress{.stage = stage});
  }

 private:
  std::shared_ptr<ContainerExecutor> executor_;
  std::string instance_id_;
};

asio::awaitable<void> wait_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Up to three removals: at once, after 200 ms, after 1 s more; the last outcome.
Step<void> remove_container_with_retries(ContainerExecutor& executor, std::string id) {
  auto removed = co_await remove_container(executor, id);
  for (const auto delay : {std::chrono::milliseconds(200), std::chrono::milliseconds(1000)}) {
    if (removed) break;
    co_await wait_for(delay);
    removed = co_await remove_container(executor, id);
  }
  co_return removed;
}

// The slices this Compute's other containers hold: every managed container is inspected.
asio::awaitable<std::set<std::size_t>> slices_held_by_others(ContainerExecutor& executor) {
  std::set<std::size_t> held;
  auto listed = co_await docker::list_managed_containers(executor.state(), managed_filters());
  if (!listed) co_return held;
  std::vector<std::vector<std::string>> host_ports;
  for (const auto& summary : *listed) {
    auto inspected = co_await inspect_container(executor, summary.id);
    if (!inspected || !*inspected || !(*inspected)->host_config) continue;
    std::vector<std::string> ports;
    for (const auto& [key, bindings] : (*inspected)->host_config->port_bindings) {
      ports.insert(ports.end(), bindings.begin(), bindings.end());
    }
    host_ports.push_back(std::move(ports));
  }
  for (const auto index : claimed_slices(host_ports, executor.fields().port_pool)) held.insert(index);
  co_return held;
}

std::string held_container_text(const std::string& instance_id) {
  return fmt::format(
      "the container of instance {} is held: it is not what this Compute created it as (see the daemon "
      "log), so it is neither started nor removed until a person looks",
      instance_id);
}

// Only a container this Compute made for the Instance, and not held, is removed by name; anything
// else of that name is left as it is.
Step<void> predecessor_is_ours(ContainerExecutor& executor, const std::string& instance_id,
                               const std::string& name) {
  auto inspected = co_await inspect_container(executor, name);
  if (!inspected) co_return std::unexpected(inspected.error());
  if (!*inspected) co_return std::expected<void, InstanceError>{};
  const auto& container = **inspected;
  if (!check_container_labels(container.labels(), executor.state().compute_id, instance_id)) {
    co_return fail(
        fmt::format(
            "container {} exists on this host and is not this Instance's container; remove or rename it",
            name),
        RuntimeErrorReason::kCreateRefused);
  }
  const auto verdict =
      docker::verify_provenance(executor.state().key_holder.get(), container.provenance_view());
  if (std::holds_alternative<docker::ProvenanceRefused>(verdict)) {
    co_return fail(held_container_text(instance_id));
  }
  co_return std::expected<void, InstanceError>{};
}

std::string optional_image_text(const std::optional<std::string>& image) {
  if (!image) return "None";
  return fmt::format("Some({:?})", *image);
}

// An existing container of the entry's very shape: a running one is left as it is, a kept stopped one
// started as it is, one waiting for a device refused. None: a new container is made.
asio::awaitable<std::optional<Outcome>> start_unchanged(ContainerExecutor& executor,
                                                        const RuntimeContractEntry& entry,
                                                        const InstanceObservation& decision,
                                                        const std::string& entry_shape) {
  const auto* description = description_of(decision);
  const auto* stopped = std::get_if<InstanceObservation::Stopped>(&decision.kind);
  const bool comparable =
      description && (!stopped || (!std::holds_alternative<StoppedVerdict::Rebuild>(stopped->verdict.kind) &&
                                   !stopped->runtime_state_missing));
  if (!comparable || !*description || **description != entry_shape) co_return std::nullopt;
  if (!stopped) co_return Outcome{};
  if (std::holds_alternative<StoppedVerdict::Keep>(stopped->verdict.kind)) {
    // A failed start request keeps its `start_failed`, so the engine's phrase reaches the report.
    const std::string& id = entry.instance_id;
    co_return co_await docker::start_on_runtime(executor.state(), id, container_name(id));
  }
  if (const auto* await = std::get_if<StoppedVerdict::AwaitDevice>(&stopped->verdict.kind)) {
    log_awaiting_device(entry.instance_id, await->device);
    co_return Outcome(fail(
        fmt::format("{} is missing on this host; the container is rebuilt without it at the first pass a "
                    "minute or more "
                    "from now if it is still missing",
                    await->device)));
  }
  co_return std::nullopt;
}

// What must hold before anything is made for a new container: the old one is not held, the
// provenance key is loaded, a desk's runtime volume is ready, the disk guard admits the create, and a
// container of the name is this Compute's for the Instance (neither its anonymous volumes nor its
// slot may be taken over). The key the create is signed with, a copy as the holder keeps it.
Step<docker::ProvenanceKey> admit_create(ContainerExecutor& executor, const RuntimeContractEntry& entry,
                                         const InstanceObservation& decision,
                                         const std::string& entry_shape) {
  auto& state = executor.state();
  const std::string& id = entry.instance_id;
  const auto* description = description_of(decision);
  if (description && *description && (*description)->ends_with(" provenance=held"))
    co_return fail(held_container_text(id));

  const auto holder = state.key_holder.get();
  if (!holder)
    co_return fail("creates are held on this Compute: this Compute's provenance key is not loaded");
  if (const auto* unusable = std::get_if<docker::ProvenanceKeyUnavailable>(&*holder)) {
    co_return fail(fmt::format("creates are held on this Compute: {}", unusable->why));
  }
  docker::ProvenanceKey key = std::get<docker::ProvenanceKeyLoaded>(*holder).key;

  if (entry.kind == WorkloadKind::kDesk && state.runtime_fill) {
    const RuntimeFillState fill = state.runtime_fill->borrow();
    if (std::holds_alternative<RuntimeFillState::Filling>(fill.kind) ||
        std::holds_alternative<RuntimeFillState::Lost>(fill.kind)) {
      co_return fail(std::string(kFillUnderWay));
    }
    if (const auto* filled = std::get_if<RuntimeFillState::Filled>(&fill.kind)) {
      const auto verdict = co_await docker::check_runtime_volume(state, *filled);
      if (const auto* lost = std::get_if<docker::RuntimeVolumeLost>(&verdict)) {
        docker::report_runtime_volume_lost(*state.runtime_fill, *filled, lost->reason);
        co_return fail(runtime_lost_text(lost->reason));
      }
    }
  }
  // While the platform keeps the guard in force, a low disk refuses creates.
  if (auto guard = executor.disk_guard()) {
    auto admitted = co_await admit_by_disk(executor, std::move(guard));
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  }
  if (container_exists(decision)) {
    auto own = co_await predecessor_is_ours(executor, id, container_name(id));
    if (!own) co_return std::unexpected(own.error());
    log_rebuild(id, rebuild_cause(decision, entry_shape));
  }
  co_return key;
}

// The network the container joins and the volumes of the entry's own paths.
struct Attachments {
  std::string network;
  std::optional<std::string> data_volume;
  std::optional<std::string> agent_volume;
};

// Makes or accepts the Instance's network, checks its slug's holders and makes or accepts its data and
// agent volumes.
Step<Attachments> prepare_attachments(ContainerExecutor& executor, const RuntimeContractEntry& entry) {
  auto& state = executor.state();
  const std::string& id = entry.instance_id;
  Attachments out;
  out.network = entry.isolated ? docker::own_network_name(id) : state.workspace_network;
  if (entry.isolated) {
    auto made = co_await docker::create_instance_network(state, id);
    if (!made) co_return fail(made.error());
  } else {
    auto made = co_await docker::create_workspace_network(state);
    if (!made) co_return std::unexpected(made.error());
  }
  if (entry.slug && !entry.isolated) {
    auto free = co_await check_slug_holders(executor, entry);
    if (!free) co_return std::unexpected(free.error());
  }
  if (entry.data_volume) {
    auto volume = co_await ensure_data_volume(executor, entry);
    if (!volume) co_return std::unexpected(volume.error());
    out.data_volume = std::move(*volume);
  }
  if (entry.agent_volume) {
    auto volume = co_await ensure_agent_volume(executor, entry);
    if (!volume) co_return std::unexpected(volume.error());
    out.agent_volume = std::move(*volume);
  }
  co_return out;
}

// The pull, tried again after 2 s and then 5 s more while the registry cannot be reached.
asio::awaitable<std::expected<std::optional<std::string>, PullError>> pull_with_retries(
    ContainerExecutor& executor, const std::string& reference, const std::optional<RegistryPullToken>& token,
    const std::string& instance_id) {
  auto pulled = co_await pull_for_instance(executor, reference, token, instance_id);
  for (const auto delay : {std::chrono::seconds(2), std::chrono::seconds(5)}) {
    if (pulled || pulled.error().kind != PullErrorClass::kUnanswered) break;
    log_pull_retry(reference, pulled.error().text(), delay);
    co_await wait_for(delay);
    pulled = co_await pull_for_instance(executor, reference, token, instance_id);
  }
  co_return pulled;
}

// The image the container is created from: a pinned image the engine holds is never pulled; otherwise
// the pull, or for an unpinned reference whose pull failed short of a refusal, a held image that came
// from no registry on a graph-driver engine.
Step<ImageRecord> ready_image(ContainerExecutor& executor, const WorkloadSpawn& workload,
                              const std::optional<RegistryPullToken>& token, const std::string& instance_id) {
  const std::string reference = workload.digest
                                    ? fmt::format("{}@{}", workload.oci_reference, *workload.digest)
                                    : workload.oci_reference;
  if (workload.digest) {
    if (auto held = co_await inspect_image(executor, reference); held) {
      auto record = image_id_of(reference, *held, std::nullopt);
      if (record) co_return std::move(*record);
    }
  }
  auto pulled = co_await pull_with_retries(executor, reference, token, instance_id);
  if (!pulled) {
    // A refused pull stands: a same-named local image must not stand in for one the registry denied.
    if (!workload.digest && pulled.error().kind != PullErrorClass::kRefused) {
      auto held = co_await inspect_image(executor, reference);
      if (held && held->repo_digests.empty() &&
          co_await engine_storage(executor) == StorageClass::kGraphDriver) {
        log_unpinned(reference);
        auto record = image_id_of(reference, *held, std::nullopt);
        if (!record) co_return std::unexpected(record.error());
        co_return std::move(*record);
      }
    }
    co_return fail(fmt::format("pull {} failed: {}", reference, pulled.error().text()),
                   pull_reason(pulled.error().kind));
  }
  auto inspected = co_await inspect_image(executor, reference);
  if (!inspected) co_return fail(fmt::format("inspect {} after its pull: {}", reference, inspected.error()));
  std::optional<std::string> digest;
  if (!workload.digest && *pulled && repo_digest_for(reference, inspected->repo_digests) == **pulled) {
    digest = **pulled;
  }
  auto record = image_id_of(reference, *inspected, digest);
  if (!record) co_return std::unexpected(record.error());
  co_return std::move(*record);
}

// Everything the create requests are made of: the spec, the target with a desk's slice, the
// runtime volume the desk is created with and the slices it may not use.
struct CreatePlan {
  ContainerSpec spec;
  CreateTarget target;
  std::optional<RuntimeMount> runtime;
  LentHardware lent;
  std::set<std::size_t> unusable;
};

// The runtime volume, the declared volumes, the create-time exchange and its check, the removal of
// the old container, and the create body with a desk's port slice.
Step<CreatePlan> plan_create(ContainerExecutor& executor, const RuntimeContractEntry& entry,
                             std::optional<CreateContext>& create, const InstanceObservation& decision,
                             const ImageRecord& image, Attachments attachments,
                             const docker::ProvenanceKey& key) {
  auto& state = executor.state();
  const auto& fields = executor.fields();
  const std::string& id = entry.instance_id;
  const std::string name = container_name(id);
  CreatePlan plan;
  if (entry.kind == WorkloadKind::kDesk && state.runtime_fill) {
    auto chosen = runtime_for_desk(state.runtime_fill->borrow());
    if (!chosen) co_return fail(chosen.error());
    plan.runtime = std::move(*chosen);
  }
  // The arguments are named first: g++ 12 destroys twice the std::optional<std::string> a conditional
  // expression makes inside an awaited call.
  std::optional<std::string> predecessor;
  if (container_exists(decision)) predecessor = name;
  auto reserved = reserved_mount_paths(entry, plan.runtime.has_value());
  auto declared = co_await ensure_declared_volumes(executor, id, std::move(predecessor), image.image_id,
                                                   std::move(reserved));
  if (!declared) co_return std::unexpected(declared.error());
  std::optional<CreateExchange> exchange;
  if (create) {
    auto answer = co_await create->request_create_exchange();
    if (!answer) co_return std::unexpected(answer.error());
    exchange = std::move(*answer);
  }
  if (auto checked = check_platform_env(exchange); !checked) co_return std::unexpected(checked.error());
  // The predecessor goes before the new container exists.
  if (!std::holds_alternative<InstanceObservation::Absent>(decision.kind)) {
    auto ours = co_await predecessor_is_ours(executor, id, name);
    if (!ours) co_return std::unexpected(ours.error());
    auto removed = co_await remove_container(executor, name);
    if (!removed) co_return std::unexpected(removed.error());
  }
  const LendableHardware lendable =
      entry.kind == WorkloadKind::kDesk ? co_await detect_lendable_hardware(executor) : LendableHardware{};
  plan.lent = choose_lent_hardware(fields.offer, lendable, entry.kind);
  CreateInputs inputs{.entry = &entry,
                      .compute_id = state.compute_id,
                      .api_origin = fields.api_origin,
                      .extra_env = fields.extra_env,
                      .exchange = std::move(exchange),
                      .image = image,
                      .declared = std::move(*declared),
                      .runtime = plan.runtime,
                      .lent = plan.lent,
                      .data_volume_name = std::move(attachments.data_volume),
                      .agent_volume_name = std::move(attachments.agent_volume),
                      .provenance_key = &key};
  auto spec = prepare_container_spec(inputs);
  if (!spec) co_return std::unexpected(spec.error());
  plan.spec = std::move(*spec);
  plan.target = CreateTarget{.entry = &entry,
                             .image_reference = image.reference,
                             .slice = std::nullopt,
                             .advertised_address = fields.advertised_address,
                             .network = std::move(attachments.network)};
  if (entry.kind == WorkloadKind::kDesk) {
    plan.unusable = co_await slices_held_by_others(executor);
    auto slice = allocate_slice(fields.port_pool, plan.unusable);
    if (!slice) co_return fail(slice.error());
    plan.target.slice = *slice;
    log_slice(id, *slice);
  }
  co_return plan;
}

// Creates the container and verifies it: it runs the checked image and, for a desk, its runtime
// volume is still the one it was created with. A rejected container is removed again. Its id.
Step<std::string> create_verified(ContainerExecutor& executor, const std::string& name,
                                  const CreatePlan& plan, const ImageRecord& image) {
  auto& state = executor.state();
  auto created = co_await executor.docker().send(
      container_create_request(name, render_create_body(plan.spec, plan.target)));
  if (!created) {
    const bool refused = created.error().status == 400 || created.error().status == 409;
    co_return fail(fmt::format("create {} failed: {}", name, created.error().text()),
                   refused ? std::optional(RuntimeErrorReason::kCreateRefused) : std::nullopt);
  }
  auto container_id = created_container_id(created->body);
  if (!container_id) co_return fail(fmt::format("create {} failed: {}", name, container_id.error()));
  auto inspected = co_await executor.docker().send(container_inspect_request(*container_id));
  std::optional<std::string> image_seen;
  std::optional<std::string> inspect_failure;
  if (!inspected) {
    inspect_failure = fmt::format("inspect {} after its create: {}", name, inspected.error().text());
  } else if (auto parsed = parse_container_inspect(inspected->body); !parsed) {
    inspect_failure = fmt::format("inspect {} after its create: {}", name, parsed.error());
  } else {
    image_seen = parsed->image;
  }
  if (inspect_failure || image_seen != image.image_id) {
    const std::string what = inspect_failure ? *inspect_failure : optional_image_text(image_seen);
    auto removed = co_await remove_container_with_retries(executor, *container_id);
    if (removed) {
      co_return fail(fmt::format("{} was created from another image than {} ({}); removed before it started",
                                 name, image.image_id, what));
    }
    log_unremoved_other_image(*container_id, removed.error().text());
    co_return fail(fmt::format(
        "{} was created from another image than {} ({}); not removed ({}), and refused until it is", name,
        image.image_id, what, removed.error().text()));
  }
  if (plan.runtime) {
    const RuntimeFillState::Filled filled{plan.runtime->volume_name, plan.runtime->version};
    std::optional<std::string> cause;
    const auto verdict = co_await docker::check_runtime_volume(state, filled);
    if (const auto* lost = std::get_if<docker::RuntimeVolumeLost>(&verdict)) {
      cause = lost->reason;
    } else if (state.runtime_fill->borrow() != RuntimeFillState{filled}) {
      cause = "a refill began after the desk read it";
    }
    if (cause) {
      docker::report_runtime_volume_lost(*state.runtime_fill, filled, *cause);
      auto removed = co_await remove_container_with_retries(executor, *container_id);
      if (removed) co_return fail(runtime_lost_text(*cause));
      log_unremoved_lost_runtime(*container_id, removed.error().text());
      co_return fail(
          fmt::format("{} was created on a runtime volume that was lost ({}) and could not be removed: {}",
                      name, *cause, removed.error().text()));
    }
  }
  co_return std::move(*container_id);
}

// Creates, verifies and starts the container; while a port of a desk's slice is held on the host, the
// container is removed and made again on the next free slice.
Step<void> create_and_start(ContainerExecutor& executor, const RuntimeContractEntry& entry, CreatePlan plan,
                            const ImageRecord& image, ProgressEntry& progress) {
  const auto& fields = executor.fields();
  const std::string& id = entry.instance_id;
  const std::string name = container_name(id);
  const PortPool& pool = fields.port_pool;
  bool logged_creation = false;
  while (true) {
    auto container_id = co_await create_verified(executor, name, plan, image);
    if (!container_id) co_return std::unexpected(std::move(container_id.error()));
    if (!logged_creation) {
      logged_creation = true;
      log_created(entry, plan.target.network, plan.lent, fields.advertised_address);
    }
    progress.stage(StartStage::kStarting);
    auto started = co_await start_container(executor, name);
    if (started) co_return started;
    if (!plan.target.slice || !port_conflict_text(started.error().text()))
      co_return std::unexpected(started.error());
    // A port of the slice is held on this host: move to the next free slice.
    const UdpSlice old = *plan.target.slice;
    if (old.first >= pool.start) {
      const std::size_t index = static_cast<std::size_t>(old.first - pool.start) / kPortsPerInstance;
      if (index < pool.instances()) plan.unusable.insert(index);
    }
    auto next = allocate_slice(pool, plan.unusable);
    if (!next) {
      const auto port = held_port_in_text(started.error().text(), old);
      co_return fail(
          fmt::format(
              "UDP port {} is held by another program on this host, and no other slice of the pool {} is "
              "free: free the port, or set --container-port-pool (VELKOR_COMPUTE_CONTAINER_PORT_POOL) to a "
              "range nothing else holds ({})",
              port ? port_range_text(*port, *port) : port_range_text(old.first, old.last),
              fmt::format("{}-{}", pool.start, pool.end), started.error().text()),
          RuntimeErrorReason::kStartFailed);
    }
    log_slice_held(id, old, started.error().text());
    auto removed = co_await remove_container(executor, *container_id);
    if (!removed) co_return std::unexpected(removed.error());
    plan.target.slice = *next;
    log_slice(id, *next);
  }
}

}  // namespace

InstanceExecutor::Task<Outcome> ContainerExecutor::start_instance(const RuntimeContractEntry& entry,
                                                                  std::optional<CreateContext> create,
                                                                  const InstanceObservation& decision) {
  auto self = shared_from_this();
  if (!entry.workload) co_return fail("the container runtime does not serve Host Access");
  // The id and slug become network, volume and container names, a host name and a pull-token
  // request's subject: refused before any of them is made or asked for.
  if (auto names = check_entry_names(entry); !names) co_return std::unexpected(std::move(names.error()));
  const std::string entry_shape = describe_contract_entry(entry, entry.workload->oci_reference);

  if (auto unchanged = co_await start_unchanged(*this, entry, decision, entry_shape))
    co_return std::move(*unchanged);
  auto key = co_await admit_create(*this, entry, decision, entry_shape);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto attachments = co_await prepare_attachments(*this, entry);
  if (!attachments) co_return std::unexpected(std::move(attachments.error()));
  std::optional<RegistryPullToken> token;
  if (create) {
    auto answer = co_await create->request_registry_pull_token();
    if (!answer) co_return std::unexpected(answer.error());
    token = std::move(*answer);
  }
  // From here the Instance's progress is in the starts map until the start ends.
  ProgressEntry progress(*this, entry.instance_id);
  progress.stage(StartStage::kPulling);
  auto image = co_await ready_image(*this, *entry.workload, token, entry.instance_id);
  if (!image) co_return std::unexpected(std::move(image.error()));
  progress.stage(StartStage::kCreating);
  auto plan = co_await plan_create(*this, entry, create, decision, *image, std::move(*attachments), *key);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  co_return co_await create_and_start(*this, entry, std::move(*plan), *image, progress);
}

}  // namespace velkor::compute_core::container
