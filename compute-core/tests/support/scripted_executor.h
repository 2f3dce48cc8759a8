// A scripted InstanceExecutor for tests and benchmarks: a small model of the Instances it runs, the
// faults a test asks for, and a record of every call.
//
// The model: each Instance it knows has an observation (what `reconcile_instance` answers). A
// successful start makes it running with the entry's spec text, a stop leaves it stopped, a removal
// forgets it. `needs_apply` follows the container rule: an entry with a workload needs applying
// unless the Instance runs, is unhealthy or is stopped (verdict keep, runtime state present) with
// the entry's spec text, or its spec text ends with " provenance=held". Every answer is immediate
// unless a start hook makes a start wait. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compute_core/executor/instance_executor.h"

namespace velkor::compute_core::test_support {

class ScriptedExecutor final : public InstanceExecutor {
 public:
  struct Options {
    bool serves_workloads = true;
    bool serves_host_access = true;
    std::vector<Capability> capabilities{{"container_runtime", "1"}};
    // Whether `shared_state` hands out a start-progress table.
    bool with_progress_table = false;
  };

  // One recorded call: the operation's name ("reconcile_instance", "start_instance", ...) and the
  // Instance id it concerned (empty for whole-executor operations).
  struct Call {
    std::string operation;
    std::string instance_id;
    // For start_instance: whether a CreateContext was lent.
    bool with_create_context = false;
    bool operator==(const Call&) const = default;
  };

  // Runs inside start_instance before its outcome is decided (say, to wait on a clock or update the
  // progress table).
  using StartHook = std::function<boost::asio::awaitable<void>(const RuntimeContractEntry&)>;

  ScriptedExecutor();
  explicit ScriptedExecutor(Options options);

  // The spec text a started Instance of this entry records.
  static std::string spec_of(const RuntimeContractEntry& entry);

  // ---- the model ----
  void set_observation(const std::string& id, InstanceObservation observation);
  std::optional<InstanceObservation> observation(const std::string& id) const;
  // Ids `list_managed_instances` answers beside the known Instances (say, Instances of others).
  void add_managed(const std::string& id);
  // Declared volumes kept for an Instance (listed by list_declared_volumes, removed by
  // remove_archived_volumes).
  void set_declared_volumes(const std::string& id, std::vector<std::string> names);

  // ---- answers and faults ----
  // Answers of the next reconcile_instance calls for `id`, in order, before the model answers.
  void queue_observation(const std::string& id, std::expected<InstanceObservation, InstanceError> answer);
  void fail_start(const std::string& id, InstanceError error);
  void fail_stop(const std::string& id, InstanceError error);
  void fail_restart(const std::string& id, InstanceError error);
  void fail_remove(const std::string& id, InstanceError error);
  void fail_archived_volumes(const std::string& id, std::string error);
  void fail_listing(std::optional<std::string> error);
  void fail_declared_listing(std::optional<std::string> error);
  // Answers of the next converge_networks calls, in order; once used up, both sets empty.
  void queue_convergence(std::optional<NetworkConvergence> outcome);
  void set_digest(const std::string& id, std::string digest);
  void set_runtime_pins(const std::string& id, DeskRuntimeView view);
  void set_start_hook(StartHook hook);
  void set_runtime_fill(std::optional<RuntimeFillState> fill);
  void set_disk_guard(std::shared_ptr<DiskGuard> guard);
  void set_disk_usage_state(std::shared_ptr<DiskUsageState> state);
  // What `capabilities` answers from now on (an empty list: as an engine that went away).
  void set_capabilities(std::vector<Capability> capabilities);

  // ---- what happened ----
  std::vector<Call> calls() const;
  std::size_t count(std::string_view operation, std::string_view instance_id = {}) const;
  void clear_calls();
  std::shared_ptr<StartProgressTable> progress_table() const { return progress_; }
  // Signals every change stream handed out.
  void signal_change() {
    std::lock_guard lock(notifier_mutex_);
    notifier_->notify();
  }
  // Ends every stream handed out so far, as an engine that went away does; later calls of
  // `changes` get fresh streams.
  void end_changes() {
    std::lock_guard lock(notifier_mutex_);
    notifier_->close();
    notifier_ = std::make_shared<ChangeNotifier>();
  }

  // ---- InstanceExecutor ----
  bool serves(bool without_workload) const override;
  Task<std::vector<Capability>> capabilities() override;
  Task<std::expected<InstanceObservation, InstanceError>> reconcile_instance(
      const RuntimeContractEntry& entry) override;
  bool needs_apply(const InstanceObservation& observation, const RuntimeContractEntry& entry) const override;
  std::shared_ptr<StartProgressTable> shared_state() const override { return progress_; }
  Task<Outcome> start_instance(const RuntimeContractEntry& entry, std::optional<CreateContext> create,
                               const InstanceObservation& observation) override;
  Task<Outcome> stop_instance(std::string instance_id) override;
  std::optional<DeskRuntimeView> runtime_pins(const RuntimeContractEntry& entry) const override;
  Task<std::optional<std::string>> inspect_instance(const RuntimeContractEntry& entry) override;
  Task<std::optional<NetworkConvergence>> converge_networks(
      const std::vector<RuntimeContractEntry>& entries) override;
  Task<Outcome> restart_instance(std::string instance_id) override;
  Task<Ids> list_managed_instances() override;
  Task<Outcome> remove_instance(std::string instance_id) override;
  Task<Ids> list_declared_volumes() override;
  Task<Ids> remove_archived_volumes(std::string instance_id) override;
  ChangeStream changes() override {
    std::lock_guard lock(notifier_mutex_);
    return notifier_->subscribe();
  }
  // The three notices are recorded ("on_api_token" with the token as its id).
  Task<void> on_api_token(std::string access_token) override;
  Task<void> on_organization_suspended() override;
  Task<void> on_daemon_stopped() override;
  std::optional<RuntimeFillState> runtime_fill_state() const override;
  std::shared_ptr<DiskGuard> disk_guard() const override;
  std::shared_ptr<DiskUsageState> disk_usage_state() const override;

 private:
  void record(std::string operation, std::string instance_id, bool with_create_context = false) const;
  // Holds mutex_: the scripted failure for `id` in `failures`, if any.
  static std::optional<InstanceError> failure(const std::map<std::string, InstanceError>& failures,
                                              const std::string& id);

  const Options options_;
  std::shared_ptr<StartProgressTable> progress_;
  std::mutex notifier_mutex_;
  std::shared_ptr<ChangeNotifier> notifier_ = std::make_shared<ChangeNotifier>();

  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  std::map<std::string, InstanceObservation> world_;
  std::set<std::string> extra_managed_;
  std::map<std::string, std::vector<std::string>> declared_volumes_;
  std::map<std::string, std::deque<std::expected<InstanceObservation, InstanceError>>> queued_observations_;
  std::map<std::string, InstanceError> start_failures_;
  std::map<std::string, InstanceError> stop_failures_;
  std::map<std::string, InstanceError> restart_failures_;
  std::map<std::string, InstanceError> remove_failures_;
  std::map<std::string, std::string> archived_volume_failures_;
  std::optional<std::string> listing_failure_;
  std::optional<std::string> declared_listing_failure_;
  std::deque<std::optional<NetworkConvergence>> convergences_;
  std::map<std::string, std::string> digests_;
  std::map<std::string, DeskRuntimeView> pins_;
  StartHook start_hook_;
  std::optional<RuntimeFillState> runtime_fill_;
  std::shared_ptr<DiskGuard> disk_guard_;
  std::shared_ptr<DiskUsageState> disk_usage_;
  std::optional<std::vector<Capability>> capabilities_;
};

}  // namespace velkor::compute_core::test_support
