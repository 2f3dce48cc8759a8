#pragma once
// Host access as the daemon sees it: the executor of every runtime-contract entry without a workload,
// a thin door onto the run's `HostAccess`. It keeps no state of its own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute_core/executor/change_stream.h"
#include "compute_core/executor/host_access_builder.h"
#include "compute_core/executor/instance_executor.h"
#include "host_access/host_access.h"

namespace velkor::desktop_core {

class HostAccessExecutor final : public compute_core::InstanceExecutor {
 public:
  explicit HostAccessExecutor(std::shared_ptr<HostAccess> host);

  const std::shared_ptr<HostAccess>& host_access() const { return host_; }

  bool serves(bool without_workload) const override;
  Task<std::vector<compute_core::Capability>> capabilities() override;
  Task<std::expected<compute_core::InstanceObservation, compute_core::InstanceError>> reconcile_instance(
      const compute_core::RuntimeContractEntry& entry) override;
  bool needs_apply(const compute_core::InstanceObservation& observation,
                   const compute_core::RuntimeContractEntry& entry) const override;
  std::shared_ptr<compute_core::StartProgressTable> shared_state() const override;
  Task<Outcome> start_instance(const compute_core::RuntimeContractEntry& entry,
                               std::optional<compute_core::CreateContext> create,
                               const compute_core::InstanceObservation& observation) override;
  Task<Outcome> stop_instance(std::string instance_id) override;
  std::optional<compute_core::DeskRuntimeView> runtime_pins(
      const compute_core::RuntimeContractEntry& entry) const override;
  Task<Ids> list_managed_instances() override;
  Task<Outcome> remove_instance(std::string instance_id) override;
  // Never yields: host access never asks for a runtime sync.
  compute_core::ChangeStream changes() override;
  Task<void> on_api_token(std::string access_token) override;
  Task<void> on_organization_suspended() override;
  Task<void> on_daemon_stopped() override;
  std::optional<compute_core::RuntimeFillState> runtime_fill_state() const override;
  std::shared_ptr<compute_core::DiskGuard> disk_guard() const override;
  std::shared_ptr<compute_core::DiskUsageState> disk_usage_state() const override;

 private:
  std::shared_ptr<HostAccess> host_;
  // Never notified; it keeps the streams it handed out open.
  compute_core::ChangeNotifier silent_changes_;
};

// Builds each daemon run's host access over the supervisor's handles, starts its local-policy
// watcher and answers its executor.
compute_core::HostAccessBuilder make_host_access_builder(HostAccessServices services);

}  // namespace velkor::desktop_core
