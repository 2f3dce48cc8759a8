// The executor's small operations, its maps, and the operations that hand over to the networks and
// the runtime pin store.
#include "compute_core/container/container_executor.h"
#include "container/network_convergence.h"
#include "container/runtime_pins.h"
#include "disk/disk_guard.h"
#include "disk/disk_usage_state.h"

namespace velkor::compute_core::container {

// Builds the executor, stops its background work, and answers short questions about single
// Instances. Start progress, missing-device times and the verified-container entries are separate
// maps keyed by Instance id, each with its own clearing call, so dropping one leaves the others in
// place. runtime_pins joins the in-memory view of a container with the pin store, while network
// convergence and restarts are handed on with the executor held alive until they finish.
ContainerExecutor::ContainerExecutor(Fields fields, std::shared_ptr<docker::ExecutorState> state)
    : fields_(std::move(fields)), state_(std::move(state)), disk_guard_(std::make_shared<DiskGuard>()) {}

// The disk watch holds no strong reference while it waits, and the event reader holds none at all,
// so either may still be running here. Cancelling wakes the watch and, through a child token,
// abandons the event request.
ContainerExecutor::~ContainerExecutor() {
  stop_.cancel();
}

InstanceExecutor::Task<std::vector<Capability>> ContainerExecutor::engine_capabilities() {
  co_return co_await capabilities();
}

std::optional<RuntimeFillState> ContainerExecutor::runtime_fill_state() const {
  if (!state_->runtime_fill) return std::nullopt;
  return state_->runtime_fill->borrow();
}

// The executor measures the engine's storage into its guard (see run_background).
std::shared_ptr<DiskGuard> ContainerExecutor::disk_guard() const {
  return disk_guard_;
}
// Nothing in this executor keeps per-Instance disk usage.
std::shared_ptr<DiskUsageState> ContainerExecutor::disk_usage_state() const {
  return nullptr;
}

void ContainerExecutor::record_start_progress(const std::string& instance_id, const StartProgress& progress) {
  starts_->set(instance_id, progress);
}

void ContainerExecutor::clear_start_progress(const std::string& instance_id) {
  starts_->remove(instance_id);
}

std::optional<runtime::Clock::time_point> ContainerExecutor::missing_device_since(
    const std::string& instance_id) const {
  std::lock_guard lock(missing_mutex_);
  const auto it = missing_devices_.find(instance_id);
  if (it == missing_devices_.end()) return std::nullopt;
  return it->second;
}

void ContainerExecutor::note_missing_devices(const std::string& instance_id,
                                             runtime::Clock::time_point since) {
  std::lock_guard lock(missing_mutex_);
  // try_emplace keeps the first time: noted at 10:00 and again at 10:05, the Instance still reads
  // 10:00 until forget_missing_devices clears it.
  missing_devices_.try_emplace(instance_id, since);
}

void ContainerExecutor::forget_missing_devices(const std::string& instance_id) {
  std::lock_guard lock(missing_mutex_);
  missing_devices_.erase(instance_id);
}

// Once the pin_view entry is gone, runtime_pins answers none for this Instance, whatever the pin
// store holds.
void ContainerExecutor::forget_verified_container(const std::string& instance_id) {
  state_->desk_map.erase(instance_id);
  state_->pin_view.erase(instance_id);
}

std::optional<DeskRuntimeView> ContainerExecutor::runtime_pins(const RuntimeContractEntry& entry) const {
  const auto view = state_->pin_view.find(entry.instance_id);
  if (!view) return std::nullopt;
  std::optional<std::string> pinned = view->recorded_version;
  std::optional<std::string> current;
  if (state_->pin_store) {
    // Read failures count as nothing known for that value.
    auto record = docker::parse_runtime_pins(*state_->pin_store, view->container_id);
    if (!record) {
      pinned.reset();
    } else if (*record) {
      // A record overrides the recorded version even when it yields nothing; no record leaves it
      // standing. With A recorded, a pending record gives none, a record confirming B gives B, and
      // an absent record gives A.
      pinned = (*record)->pending ? std::nullopt : (*record)->confirmed;
    }
    // The current version is looked up only for a container whose view says it reads the current
    // fill; a failed or empty read leaves it unset.
    if (view->reads_current_fill) {
      if (auto read = docker::read_current_runtime(*state_->pin_store); read && *read) current = **read;
    }
  }
  // Each value is checked on its own, so a malformed one is dropped without losing the other. Only
  // when both are gone is there no view.
  if (pinned && !docker::is_runtime_version(*pinned)) pinned.reset();
  if (current && !docker::is_runtime_version(*current)) current.reset();
  if (!pinned && !current) return std::nullopt;
  return DeskRuntimeView{std::move(pinned), std::move(current)};
}

// `entries` stays a reference across the suspension, so the caller must keep the vector alive
// until the task completes.
InstanceExecutor::Task<std::optional<NetworkConvergence>> ContainerExecutor::converge_networks(
    const std::vector<RuntimeContractEntry>& entries) {
  auto self = shared_from_this();
  co_return co_await docker::converge_networks(*state_, entries);
}

// Takes the id by value, so the coroutine frame owns it however long the restart is awaited.
InstanceExecutor::Task<InstanceExecutor::Outcome> ContainerExecutor::restart_instance(
    std::string instance_id) {
  auto self = shared_from_this();
  auto restarted = co_await docker::restart_instance(*state_, std::move(instance_id));
  if (!restarted) co_return std::unexpected(InstanceError{restarted.error(), std::nullopt});
  co_return Outcome{};
}

}  // namespace velkor::compute_core::container
