// What host access does for each operation through which the daemon drives Instances.

#include "host_access/host_access_executor.h"

#include <utility>

namespace velkor::desktop_core {

namespace {

// A kNotRunning outcome leaves the switch by break and reaches the Absent below, as would a value
// outside the enumerators. An Instance whose dead controller the reconcile has just reaped is
// therefore observed as Absent, not as failed, and can be started again.
compute_core::InstanceObservation observation_of(HostAccessOutcome outcome) {
  switch (outcome) {
    case HostAccessOutcome::kRunning:
      return compute_core::InstanceObservation::Running{};
    case HostAccessOutcome::kUnavailable:
      return compute_core::InstanceObservation::Unavailable{};
    case HostAccessOutcome::kBlocked:
      return compute_core::InstanceObservation::Blocked{};
    case HostAccessOutcome::kNotRunning:
      break;
  }
  return compute_core::InstanceObservation::Absent{};
}

// The second member of the error stays empty: a failed start of host access has only its text to
// give.
compute_core::InstanceError start_failure(std::string text) {
  return compute_core::InstanceError{std::move(text), std::nullopt};
}

}  // namespace

HostAccessExecutor::HostAccessExecutor(std::shared_ptr<HostAccess> host) : host_(std::move(host)) {}

bool HostAccessExecutor::serves(bool without_workload) const {
  return without_workload;
}

compute_core::InstanceExecutor::Task<std::vector<compute_core::Capability>>
HostAccessExecutor::capabilities() {
  co_return co_await host_->capabilities();
}

// More than a look at one Instance: when the policy blocks host access or the display probe fails,
// the host stops every served Instance before it answers, and the entry asked about is merely
// reported Blocked or Unavailable.
compute_core::InstanceExecutor::Task<
    std::expected<compute_core::InstanceObservation, compute_core::InstanceError>>
HostAccessExecutor::reconcile_instance(const compute_core::RuntimeContractEntry& entry) {
  const HostAccessOutcome outcome = co_await host_->reconcile_instance(entry.instance_id);
  co_return observation_of(outcome);
}

// Whatever was observed, an Instance never counts as needing a change to match its entry.
bool HostAccessExecutor::needs_apply(const compute_core::InstanceObservation&,
                                     const compute_core::RuntimeContractEntry&) const {
  return false;
}

std::shared_ptr<compute_core::StartProgressTable> HostAccessExecutor::shared_state() const {
  return nullptr;
}

// Only the id of the entry is used; the create context and the observation are ignored. An
// Instance that is served already counts as a success.
compute_core::InstanceExecutor::Task<compute_core::InstanceExecutor::Outcome>
HostAccessExecutor::start_instance(const compute_core::RuntimeContractEntry& entry,
                                   std::optional<compute_core::CreateContext>,
                                   const compute_core::InstanceObservation&) {
  auto started = co_await host_->start_instance(entry.instance_id);
  if (!started) co_return std::unexpected(start_failure(std::move(started.error())));
  co_return Outcome{};
}

// Answers success in every case, since the host's stop has no failure to report.
compute_core::InstanceExecutor::Task<compute_core::InstanceExecutor::Outcome>
HostAccessExecutor::stop_instance(std::string instance_id) {
  co_await host_->stop_serving_instance(std::move(instance_id));
  co_return Outcome{};
}

std::optional<compute_core::DeskRuntimeView> HostAccessExecutor::runtime_pins(
    const compute_core::RuntimeContractEntry&) const {
  return std::nullopt;
}

compute_core::InstanceExecutor::Task<compute_core::InstanceExecutor::Ids>
HostAccessExecutor::list_managed_instances() {
  co_return co_await host_->served_instances();
}

// The same call as stop_instance: a removal has nothing further to do here.
compute_core::InstanceExecutor::Task<compute_core::InstanceExecutor::Outcome>
HostAccessExecutor::remove_instance(std::string instance_id) {
  co_await host_->stop_serving_instance(std::move(instance_id));
  co_return Outcome{};
}

compute_core::ChangeStream HostAccessExecutor::changes() {
  return silent_changes_.subscribe();
}

// Nothing is awaited: the host describes the machine in a task of its own, so this ends without
// waiting for that.
compute_core::InstanceExecutor::Task<void> HostAccessExecutor::on_api_token(std::string access_token) {
  host_->on_api_token(std::move(access_token));
  co_return;
}

// Ends the serving but not the local-policy watcher, which on_daemon_stopped ends as well.
compute_core::InstanceExecutor::Task<void> HostAccessExecutor::on_organization_suspended() {
  co_await host_->stop_serving("the organization is suspended");
}

compute_core::InstanceExecutor::Task<void> HostAccessExecutor::on_daemon_stopped() {
  co_await host_->on_daemon_stopped();
}

std::optional<compute_core::RuntimeFillState> HostAccessExecutor::runtime_fill_state() const {
  return std::nullopt;
}

std::shared_ptr<compute_core::DiskGuard> HostAccessExecutor::disk_guard() const {
  return nullptr;
}

std::shared_ptr<compute_core::DiskUsageState> HostAccessExecutor::disk_usage_state() const {
  return nullptr;
}

// The builder can be called once per daemon run: `services` is copied, not moved, into each
// HostAccess, so the runs share the clock, the consent broker and the other objects behind its
// pointers.
compute_core::HostAccessBuilder make_host_access_builder(HostAccessServices services) {
  return [services = std::move(services)](compute_core::HostAccessInputs inputs) {
    auto host = std::make_shared<HostAccess>(std::move(inputs), services);
    // Started after construction because the watcher holds the host through a weak_ptr, which
    // cannot be obtained inside the constructor, before the shared_ptr owns the object.
    host->start_policy_watcher();
    return std::shared_ptr<compute_core::InstanceExecutor>(
        std::make_shared<HostAccessExecutor>(std::move(host)));
  };
}

}  // namespace velkor::desktop_core
