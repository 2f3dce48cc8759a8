/*
 * Builds the container executor from a Compute's inputs and settings, or gives a null pointer when
 * there is no usable engine yet. The build checks the inputs, connects a client, probes the host's
 * hardware for the log, fills the shared state, loads the provenance key and at last starts the
 * background work. The client and the state are moved onward as the build proceeds, so the order
 * of the steps matters. The hardware probe is also offered on its own for an executor that already
 * exists, and a factory wraps the build for callers that supply only the inputs.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "compute_core/container/provenance.h"
#include "compute_core_internal.h"
#include "container/docker_names.h"
#include "container/host_config.h"
#include "container/volume_records.h"
#include "executor_ops.h"

namespace velkor::compute_core::container {
namespace {

constexpr std::string_view kComputeIdUnfit =
    "the compute id cannot be part of a Docker name (letters, digits, '_', '.' and '-', at most 128)";
constexpr std::string_view kWorkspaceIdUnfit =
    "the workspace id cannot be part of a Docker name (letters, digits, '_', '.' and '-', at most 128)";

// Log calls stay out of the coroutines: g++ 12 miscompiles brace-initialised lists inside them.
void log_warn(std::string_view target, std::string_view sentence, std::string_view field,
              const std::string& value) {
  common::logger(target)->warn("{}", common::log_fields(sentence, {{field, value}}));
}

// A missing runtime is an expected state here, so it is logged at debug level and told to the
// caller as a null pointer, not as an error or an exception.
std::shared_ptr<ContainerExecutor> no_runtime_yet(const std::string& error) {
  common::logger(kSupervisorLogTarget)
      ->debug("{}", common::log_fields("no container runtime yet", {{"error", error}}));
  return nullptr;
}

void log_hardware(const HardwareOffer& offer, const LentHardware& lent) {
  common::logger(kDockerLogTarget)
      ->info("{}", common::log_fields("workload containers get this hardware",
                                      {{"offer", offer.log_text()},
                                       {"nvidia", lent.nvidia ? "true" : "false"},
                                       {"dri", lent.dri ? "true" : "false"},
                                       {"kvm", lent.kvm ? "true" : "false"}}));
}

// Keeps a failed request apart from an engine that answered without the runtime: the first is an
// error text, the second is false.
std::expected<bool, std::string> nvidia_listed(
    const std::expected<engine::DockerResponse, engine::DockerError>& info) {
  if (!info) return std::unexpected(info.error().text());
  return info_lists_nvidia_runtime(info->body);
}

// The engine's runtimes decide NVIDIA lending only where the host has the control device; the
// answer is for the log, each create probes again.
boost::asio::awaitable<std::optional<bool>> probe_nvidia_runtime(engine::DockerClient& docker,
                                                                 const HostDevices& devices) {
  // None means the question was not settled, either because the host has no control device or
  // because the engine's answer could not be read. False means the engine answered and does not
  // list the runtime.
  if (!devices.nvidiactl) co_return std::nullopt;
  auto info = co_await docker.send(info_request());
  const auto listed = nvidia_listed(info);
  if (!listed) {
    log_warn(kDockerLogTarget, "cannot read Docker runtimes; lending no NVIDIA GPU", "error", listed.error());
    co_return std::nullopt;
  }
  co_return *listed;
}

}  // namespace

boost::asio::awaitable<LendableHardware> detect_lendable_hardware(ContainerExecutor& executor) {
  const HostDevices devices = probe_host_devices(executor.fields().device_root);
  const auto nvidia_runtime = co_await probe_nvidia_runtime(executor.docker(), devices);
  co_return lendable_hardware(devices, nvidia_runtime);
}

std::filesystem::path provenance_key_path(const std::filesystem::path& state_file) {
  // Only the last extension is replaced, and the key stays in the state file's directory:
  // "state/compute.json" gives "state/compute.provenance.key", and "state/a.b.json" gives
  // "state/a.b.provenance.key".
  return state_file.parent_path() / (state_file.stem().string() + ".provenance.key");
}

boost::asio::awaitable<std::shared_ptr<ContainerExecutor>> build_container_executor(
    ContainerExecutorBuild build) {
  const auto& inputs = build.inputs;
  const auto none = no_runtime_yet;
  // The checks that need only the inputs come before the endpoint is resolved, so unfit ids end
  // the build without a client being made.
  if (auto checked = check_executor_inputs(inputs.compute_id, inputs.workspace_id, build.settings.extra_env);
      !checked) {
    co_return none(checked.error().text());
  }
  // Ids become Docker names, labels and URL paths.
  if (!docker::is_docker_name_id(inputs.compute_id)) co_return none(std::string(kComputeIdUnfit));
  if (!docker::is_docker_name_id(inputs.workspace_id)) co_return none(std::string(kWorkspaceIdUnfit));
  auto endpoint = engine::resolve_docker_endpoint(build.settings.docker);
  if (!endpoint) co_return none(fmt::format("cannot connect to Docker: {}", endpoint.error().text()));
  auto client = engine::DockerClient::create(std::move(*endpoint));
  if (!client) co_return none(fmt::format("cannot connect to Docker: {}", client.error().text()));

  const HostDevices devices = probe_host_devices(build.device_root);
  // The probe borrows the client, which is moved into the state further down; it has to run before
  // that move.
  const auto nvidia_runtime = co_await probe_nvidia_runtime(**client, devices);
  // This choice feeds only the log line below. The executor's fields keep the offer itself, not
  // the hardware chosen here.
  const LentHardware lent = choose_lent_hardware(
      build.settings.offer, lendable_hardware(devices, nvidia_runtime), WorkloadKind::kDesk);
  log_hardware(build.settings.offer, lent);

  // The runtime pins path and the volume records directory are derived from this path too, so a
  // change to how it is formed moves all three.
  const auto key_path = provenance_key_path(inputs.state_file);
  auto state = std::make_shared<docker::ExecutorState>();
  state->docker = std::move(*client);
  state->compute_id = inputs.compute_id;
  state->workspace_id = inputs.workspace_id;
  state->workspace_network = docker::workspace_network_name(inputs.workspace_id);
  if (inputs.local_policy) {
    // The closure owns a copy of the policy handle and borrows from it at each call, so the value
    // is looked up when it is needed and not fixed at build time.
    state->local_policy = [policy = *inputs.local_policy] { return policy.borrow(); };
  }
  state->pin_store = docker::runtime_pins_path(key_path);
  auto [fill_sender, fill_receiver] = runtime::make_watch(RuntimeFillState{RuntimeFillState::NoFill{}});
  state->runtime_fill = std::make_shared<runtime::WatchSender<RuntimeFillState>>(std::move(fill_sender));
  state->blocking = build.blocking;
  state->clock = build.clock;

  // The key load touches the disk; an unusable key holds every create but builds the executor.
  docker::ProvenanceKeyState key =
      docker::ProvenanceKeyUnavailable{"loading the provenance key failed: no blocking pool"};
  // Without a pool the key keeps the unavailable value set above and the disk is not touched. An
  // exception from the pool becomes the same kind of value, so a failed load does not end the
  // build.
  if (build.blocking) {
    try {
      // Named first: g++ 12 mishandles a lambda temporary passed straight into an awaited call.
      auto load = [key_path] { return docker::load_or_make_provenance_key(key_path); };
      key = co_await build.blocking->run(std::move(load));
    } catch (const std::exception& error) {
      key = docker::ProvenanceKeyUnavailable{
          fmt::format("loading the provenance key failed: {}", error.what())};
    }
  }
  // The pointer refers into `key`, so the warning has to be written before the key is moved into
  // the holder.
  if (const auto* unusable = std::get_if<docker::ProvenanceKeyUnavailable>(&key)) {
    log_warn(kDockerLogTarget, "provenance key: holding creates", "why", unusable->why);
  }
  state->key_holder.set(std::move(key));

  ContainerExecutor::Fields fields{
      .offer = build.settings.offer,
      .api_origin = inputs.api_origin,
      .extra_env = build.settings.extra_env,
      .port_pool = inputs.port_pool,
      .advertised_address = inputs.routable_address,
      .advertise_setting = inputs.advertise,
      .volume_records_dir = docker::volume_records_dir(key_path),
      .device_root = build.device_root,
  };
  auto executor = std::make_shared<ContainerExecutor>(std::move(fields), std::move(state));
  const boost::asio::any_io_executor io = co_await boost::asio::this_coro::executor;
  // Background work starts last, when the state is complete and a shared_ptr owns the executor;
  // methods such as capabilities() call shared_from_this(), which needs that owner.
  executor->run_background(io);
  co_return executor;
}

ContainerExecutorFactory container_executor_factory(runtime::BlockingPool& blocking, runtime::Clock& clock) {
  // The pool and the clock are held by reference and must outlive the factory and every executor
  // it builds. A coroutine lambda reads its captures from the closure object, so the factory must
  // also still exist when the returned coroutine starts to run. Settings are read on each call,
  // not once when the factory is made.
  return [&blocking, &clock](
             ContainerExecutorInputs inputs) -> boost::asio::awaitable<std::shared_ptr<InstanceExecutor>> {
    ContainerExecutorBuild build{.inputs = std::move(inputs),
                                 .settings = read_container_settings(),
                                 .blocking = &blocking,
                                 .clock = &clock};
    co_return co_await build_container_executor(std::move(build));
  };
}

}  // namespace velkor::compute_core::container
