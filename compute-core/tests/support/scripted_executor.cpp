/*
 * Answers instance operations from scripted in-memory state, so that passes run without a
 * container engine. Tests plant observations, queued answers and failures through the setters; the
 * operations record themselves in calls_, then consult the planted failures or queues, and only
 * then read or change world_. Starts, stops and removals write world_, which later reconciles and
 * listings read back, so one pass sees the effects of the one before. One mutex_ guards the
 * script, the model and the record; it is not recursive, so an operation must call record before
 * it takes the lock itself.
 */
#include "support/scripted_executor.h"

#include <algorithm>
#include <utility>

namespace velkor::compute_core::test_support {

namespace {

// Yields two levels of absence: a null pointer when this kind of observation carries no spec, and
// an empty optional when the kind has the field but no text. The pointer refers into `observation`
// and is valid only while that object lives unchanged.
const std::optional<std::string>* spec_text(const InstanceObservation& observation) {
  if (const auto* running = observation.get_if<InstanceObservation::Running>()) return &running->spec;
  if (const auto* unhealthy = observation.get_if<InstanceObservation::Unhealthy>()) return &unhealthy->spec;
  if (const auto* stopped = observation.get_if<InstanceObservation::Stopped>()) return &stopped->spec;
  return nullptr;
}

}  // namespace

// A constructor of its own, since a default argument `Options{}` inside the class would need the
// member initializers of Options before the enclosing class is complete.
ScriptedExecutor::ScriptedExecutor() : ScriptedExecutor(Options{}) {}

// progress_ reads options_, not the moved-from parameter; this relies on options_ being declared
// before progress_ in the class.
ScriptedExecutor::ScriptedExecutor(Options options)
    : options_(std::move(options)),
      progress_(options_.with_progress_table ? std::make_shared<StartProgressTable>() : nullptr) {}

// An entry with image "reg/app:1" and environment revision "7" gives "reg/app:1 env=7"; one
// without a workload gives "host". start_instance stores this text and needs_apply compares
// against it, so both must build it here.
std::string ScriptedExecutor::spec_of(const RuntimeContractEntry& entry) {
  std::string spec = entry.workload ? entry.workload->oci_reference : "host";
  if (entry.env_revision) spec += " env=" + *entry.env_revision;
  return spec;
}

void ScriptedExecutor::set_observation(const std::string& id, InstanceObservation observation) {
  std::lock_guard lock(mutex_);
  world_.insert_or_assign(id, std::move(observation));
}

std::optional<InstanceObservation> ScriptedExecutor::observation(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = world_.find(id);
  if (found == world_.end()) return std::nullopt;
  return found->second;
}

// Affects the listing only: reconcile_instance still answers Absent for such an id unless world_
// knows it too.
void ScriptedExecutor::add_managed(const std::string& id) {
  std::lock_guard lock(mutex_);
  extra_managed_.insert(id);
}

void ScriptedExecutor::set_declared_volumes(const std::string& id, std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  declared_volumes_.insert_or_assign(id, std::move(names));
}

void ScriptedExecutor::queue_observation(const std::string& id,
                                         std::expected<InstanceObservation, InstanceError> answer) {
  std::lock_guard lock(mutex_);
  queued_observations_[id].push_back(std::move(answer));
}

// The failure stays in force for every later start of `id`, as no operation uses it up; a second
// call replaces the error. The stop, restart, removal and archived-volume failures work the same
// way.
void ScriptedExecutor::fail_start(const std::string& id, InstanceError error) {
  std::lock_guard lock(mutex_);
  start_failures_.insert_or_assign(id, std::move(error));
}

void ScriptedExecutor::fail_stop(const std::string& id, InstanceError error) {
  std::lock_guard lock(mutex_);
  stop_failures_.insert_or_assign(id, std::move(error));
}

void ScriptedExecutor::fail_restart(const std::string& id, InstanceError error) {
  std::lock_guard lock(mutex_);
  restart_failures_.insert_or_assign(id, std::move(error));
}

void ScriptedExecutor::fail_remove(const std::string& id, InstanceError error) {
  std::lock_guard lock(mutex_);
  remove_failures_.insert_or_assign(id, std::move(error));
}

void ScriptedExecutor::fail_archived_volumes(const std::string& id, std::string error) {
  std::lock_guard lock(mutex_);
  archived_volume_failures_.insert_or_assign(id, std::move(error));
}

// Passing nullopt ends the failure, so listings answer from the model again.
void ScriptedExecutor::fail_listing(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  listing_failure_ = std::move(error);
}

void ScriptedExecutor::fail_declared_listing(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  declared_listing_failure_ = std::move(error);
}

void ScriptedExecutor::queue_convergence(std::optional<NetworkConvergence> outcome) {
  std::lock_guard lock(mutex_);
  convergences_.push_back(std::move(outcome));
}

void ScriptedExecutor::set_digest(const std::string& id, std::string digest) {
  std::lock_guard lock(mutex_);
  digests_.insert_or_assign(id, std::move(digest));
}

void ScriptedExecutor::set_runtime_pins(const std::string& id, DeskRuntimeView view) {
  std::lock_guard lock(mutex_);
  pins_.insert_or_assign(id, std::move(view));
}

void ScriptedExecutor::set_start_hook(StartHook hook) {
  std::lock_guard lock(mutex_);
  start_hook_ = std::move(hook);
}

std::vector<ScriptedExecutor::Call> ScriptedExecutor::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// An empty `instance_id` matches every call of the operation, whichever Instance it concerned.
std::size_t ScriptedExecutor::count(std::string_view operation, std::string_view instance_id) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) {
    return call.operation == operation && (instance_id.empty() || call.instance_id == instance_id);
  }));
}

// Forgets the record only; the model, queued answers and failures stay as they are.
void ScriptedExecutor::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Const, with calls_ and mutex_ mutable, because const operations such as needs_apply are recorded
// too. Takes mutex_ itself, so a caller already holding it would deadlock.
void ScriptedExecutor::record(std::string operation, std::string instance_id,
                              bool with_create_context) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({std::move(operation), std::move(instance_id), with_create_context});
}

// Returns a copy, so callers can move the error into their answer while the script keeps its own
// for the next call.
std::optional<InstanceError> ScriptedExecutor::failure(const std::map<std::string, InstanceError>& failures,
                                                       const std::string& id) {
  const auto found = failures.find(id);
  if (found == failures.end()) return std::nullopt;
  return found->second;
}

bool ScriptedExecutor::serves(bool without_workload) const {
  return without_workload ? options_.serves_host_access : options_.serves_workloads;
}

InstanceExecutor::Task<std::vector<Capability>> ScriptedExecutor::capabilities() {
  record("capabilities", {});
  std::vector<Capability> answer;
  {
    std::lock_guard lock(mutex_);
    // A list set by set_capabilities wins even when it is empty; the options count only until the
    // first such call.
    answer = capabilities_.value_or(options_.capabilities);
  }
  co_return answer;
}

void ScriptedExecutor::set_capabilities(std::vector<Capability> capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_ = std::move(capabilities);
}

InstanceExecutor::Task<std::expected<InstanceObservation, InstanceError>>
ScriptedExecutor::reconcile_instance(const RuntimeContractEntry& entry) {
  record("reconcile_instance", entry.instance_id);
  std::lock_guard lock(mutex_);
  // A queued answer is handed out once and leaves world_ untouched. The deque stays in the map
  // after its last answer, hence the check for emptiness as well as for presence.
  if (auto queued = queued_observations_.find(entry.instance_id);
      queued != queued_observations_.end() && !queued->second.empty()) {
    auto answer = std::move(queued->second.front());
    queued->second.pop_front();
    co_return answer;
  }
  const auto found = world_.find(entry.instance_id);
  // An id the model has never seen is reported as Absent, not as an error.
  if (found == world_.end()) co_return InstanceObservation::Absent{};
  co_return found->second;
}

bool ScriptedExecutor::needs_apply(const InstanceObservation& observation,
                                   const RuntimeContractEntry& entry) const {
  record("needs_apply", entry.instance_id);
  // Entries of host access have no container to bring in line, so they never need applying.
  if (!entry.workload) return false;
  const auto* spec = spec_text(observation);
  if (spec == nullptr || !*spec) return true;
  // Must come before the checks below: a stopped Instance with spec "reg/app:1 provenance=held" is
  // left alone even when its verdict is Rebuild or its text differs from the entry's.
  if ((*spec)->ends_with(" provenance=held")) return false;
  if (const auto* stopped = observation.get_if<InstanceObservation::Stopped>()) {
    if (stopped->verdict.is<StoppedVerdict::Rebuild>() || stopped->runtime_state_missing) return true;
  }
  // With "reg/app:1" recorded and an entry now at environment revision "2", the texts "reg/app:1"
  // and "reg/app:1 env=2" differ, so the entry needs applying.
  return **spec != spec_of(entry);
}

InstanceExecutor::Task<InstanceExecutor::Outcome> ScriptedExecutor::start_instance(
    const RuntimeContractEntry& entry, std::optional<CreateContext> create,
    const InstanceObservation& /*observation*/) {
  record("start_instance", entry.instance_id, create.has_value());
  // The hook is copied under the lock and awaited without it. Holding mutex_ across the wait would
  // block every other operation, and a hook that calls back into this executor would deadlock. The
  // copy also keeps the callable alive if set_start_hook replaces it meanwhile.
  StartHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = start_hook_;
  }
  if (hook) co_await hook(entry);
  std::lock_guard lock(mutex_);
  // Looked up after the hook, so a failure planted while the start was waiting still applies. A
  // failed start leaves the earlier observation in place.
  if (auto error = failure(start_failures_, entry.instance_id)) co_return std::unexpected(std::move(*error));
  world_.insert_or_assign(entry.instance_id, InstanceObservation::Running{spec_of(entry)});
  co_return Outcome{};
}

InstanceExecutor::Task<InstanceExecutor::Outcome> ScriptedExecutor::stop_instance(std::string instance_id) {
  record("stop_instance", instance_id);
  std::lock_guard lock(mutex_);
  if (auto error = failure(stop_failures_, instance_id)) co_return std::unexpected(std::move(*error));
  // Stopping an unknown id succeeds and adds nothing to the model.
  if (auto found = world_.find(instance_id); found != world_.end()) {
    const auto* spec = spec_text(found->second);
    // Keeps the spec text, so an Instance that ran "reg/app:1" and was stopped needs no apply for
    // the same entry. The new value is built in full before the assignment overwrites the
    // observation `spec` points into.
    found->second = InstanceObservation::Stopped{StoppedVerdict::Keep{}, spec ? *spec : std::nullopt, false};
  }
  co_return Outcome{};
}

std::optional<DeskRuntimeView> ScriptedExecutor::runtime_pins(const RuntimeContractEntry& entry) const {
  record("runtime_pins", entry.instance_id);
  std::lock_guard lock(mutex_);
  const auto found = pins_.find(entry.instance_id);
  if (found == pins_.end()) return std::nullopt;
  return found->second;
}

InstanceExecutor::Task<std::optional<std::string>> ScriptedExecutor::inspect_instance(
    const RuntimeContractEntry& entry) {
  record("inspect_instance", entry.instance_id);
  std::lock_guard lock(mutex_);
  const auto found = digests_.find(entry.instance_id);
  if (found == digests_.end()) co_return std::nullopt;
  co_return found->second;
}

InstanceExecutor::Task<std::optional<NetworkConvergence>> ScriptedExecutor::converge_networks(
    const std::vector<RuntimeContractEntry>& /*entries*/) {
  record("converge_networks", {});
  std::lock_guard lock(mutex_);
  // A queued nullopt is passed on as it is, which differs from the default NetworkConvergence
  // answered once the queue is empty.
  if (convergences_.empty()) co_return NetworkConvergence{};
  auto outcome = std::move(convergences_.front());
  convergences_.pop_front();
  co_return outcome;
}

// Leaves world_ alone: the observation after a restart is the one before it, and an unknown id
// succeeds too.
InstanceExecutor::Task<InstanceExecutor::Outcome> ScriptedExecutor::restart_instance(
    std::string instance_id) {
  record("restart_instance", instance_id);
  std::lock_guard lock(mutex_);
  if (auto error = failure(restart_failures_, instance_id)) co_return std::unexpected(std::move(*error));
  co_return Outcome{};
}

InstanceExecutor::Task<InstanceExecutor::Ids> ScriptedExecutor::list_managed_instances() {
  record("list_managed_instances", {});
  std::lock_guard lock(mutex_);
  if (listing_failure_) co_return std::unexpected(InstanceError{*listing_failure_, std::nullopt});
  std::vector<std::string> ids;
  for (const auto& [id, observation] : world_) {
    if (!observation.is<InstanceObservation::Absent>()) ids.push_back(id);
  }
  for (const auto& id : extra_managed_) {
    // Avoids listing an id twice. With a running and b absent in world_, and a and c added as
    // managed, the answer is a, c.
    if (!world_.contains(id)) ids.push_back(id);
  }
  co_return ids;
}

InstanceExecutor::Task<InstanceExecutor::Outcome> ScriptedExecutor::remove_instance(std::string instance_id) {
  record("remove_instance", instance_id);
  std::lock_guard lock(mutex_);
  if (auto error = failure(remove_failures_, instance_id)) co_return std::unexpected(std::move(*error));
  // Erased from both sets, or the id would still turn up in list_managed_instances. Its declared
  // volumes stay until remove_archived_volumes takes them.
  world_.erase(instance_id);
  extra_managed_.erase(instance_id);
  co_return Outcome{};
}

InstanceExecutor::Task<InstanceExecutor::Ids> ScriptedExecutor::list_declared_volumes() {
  record("list_declared_volumes", {});
  std::lock_guard lock(mutex_);
  if (declared_listing_failure_)
    co_return std::unexpected(InstanceError{*declared_listing_failure_, std::nullopt});
  std::vector<std::string> ids;
  // Answers the ids, not the volume names; an id declared with an empty list of names is still
  // included.
  for (const auto& [id, names] : declared_volumes_) ids.push_back(id);
  co_return ids;
}

InstanceExecutor::Task<InstanceExecutor::Ids> ScriptedExecutor::remove_archived_volumes(
    std::string instance_id) {
  record("remove_archived_volumes", instance_id);
  std::lock_guard lock(mutex_);
  if (auto found = archived_volume_failures_.find(instance_id); found != archived_volume_failures_.end()) {
    co_return std::unexpected(InstanceError{found->second, std::nullopt});
  }
  // Takes the entry out and answers its names in one step, so a second call for the same id
  // succeeds with an empty list.
  auto names = declared_volumes_.extract(instance_id);
  co_return names ? std::move(names.mapped()) : std::vector<std::string>{};
}

void ScriptedExecutor::set_runtime_fill(std::optional<RuntimeFillState> fill) {
  std::lock_guard lock(mutex_);
  runtime_fill_ = std::move(fill);
}

void ScriptedExecutor::set_disk_guard(std::shared_ptr<DiskGuard> guard) {
  std::lock_guard lock(mutex_);
  disk_guard_ = std::move(guard);
}

void ScriptedExecutor::set_disk_usage_state(std::shared_ptr<DiskUsageState> state) {
  std::lock_guard lock(mutex_);
  disk_usage_ = std::move(state);
}

InstanceExecutor::Task<void> ScriptedExecutor::on_api_token(std::string access_token) {
  record("on_api_token", std::move(access_token));
  co_return;
}

InstanceExecutor::Task<void> ScriptedExecutor::on_organization_suspended() {
  record("on_organization_suspended", {});
  co_return;
}

InstanceExecutor::Task<void> ScriptedExecutor::on_daemon_stopped() {
  record("on_daemon_stopped", {});
  co_return;
}

std::optional<RuntimeFillState> ScriptedExecutor::runtime_fill_state() const {
  std::lock_guard lock(mutex_);
  return runtime_fill_;
}

// The lock covers the pointer only; the caller then shares the guard object itself without it.
std::shared_ptr<DiskGuard> ScriptedExecutor::disk_guard() const {
  std::lock_guard lock(mutex_);
  return disk_guard_;
}

std::shared_ptr<DiskUsageState> ScriptedExecutor::disk_usage_state() const {
  std::lock_guard lock(mutex_);
  return disk_usage_;
}

}  // namespace velkor::compute_core::test_support
