// One run of the compute daemon: what it holds from its start to its end, shared by the start-up and
// end steps (daemon.cpp) and the connection epoch (connection_epoch.cpp). Lives on the run's task.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "compute_core/control/control_connection.h"
#include "compute_core/daemon/daemon.h"
#include "compute_core/identity/session_refresh.h"
#include "contract_sync/runtime_sync.h"
#include "daemon/daemon_settings.h"
#include "daemon/instance_lock.h"
#include "inventory/host_inventory.h"
#include "inventory/inventory_report.h"
#include "reachability/reachability_watchdog.h"

namespace velkor::compute_core::daemon_detail {

// How a connection epoch ended.
struct EpochShutdown {};
struct EpochRotate {};
struct EpochSuspended {};
using EpochEnd = std::variant<EpochShutdown, EpochRotate, EpochSuspended, ApiError>;

// The credentials' renewal times of one epoch.
struct EpochDeadlines {
  runtime::Clock::time_point api;
  runtime::Clock::time_point control;
};

class DaemonRun final : public SuspensionNotifier {
 public:
  DaemonRun(PersistedComputeState state, DaemonHandles handles, runtime::CancellationToken shutdown);

  // Start-up, body and end.
  boost::asio::awaitable<void> run();

  // Logs the suspension, tells every executor and waits for them, then sets the status.
  boost::asio::awaitable<void> notify_organization_suspended(
      const client_core::MachineIdentityError& error) override;

 private:
  // ---- daemon.cpp ----
  // Steps 1 to 9 of the start; false when the run ended there (the status says why, or it was
  // cancelled).
  boost::asio::awaitable<bool> start_up();
  // The outer loop of connection epochs; an error ends the run with it.
  boost::asio::awaitable<std::expected<void, ApiError>> body();
  // Applies a refreshed bundle to the state, with the warning when the API was an epoch ahead.
  void take_credentials(const CredentialBundle& bundle);
  // connect_control raced against the shutdown token: none when cancelled.
  boost::asio::awaitable<std::optional<ControlConnectOutcome>> connect_for_epoch(
      runtime::Clock::time_point deadline, const CredentialBundle& bundle, const NatsNonceSigner& signer);
  // The first presence (a failure is only logged), then the epoch until it ends.
  boost::asio::awaitable<EpochEnd> run_online_epoch(ControlConnection& connection, EpochDeadlines deadlines);
  boost::asio::awaitable<void> end_steps(const std::expected<void, ApiError>* outcome,
                                         const std::string* panic_message);
  // The refresh loop raced against the shutdown token: none when cancelled.
  boost::asio::awaitable<std::optional<std::expected<CredentialBundle, ApiError>>> refresh(bool rotate,
                                                                                           bool paused);
  // After every successful refresh: the status back from a suspension to `running`.
  void suspension_cleared();
  // Saves the state while it holds changes not yet on disk; answers the failure, if any.
  boost::asio::awaitable<std::optional<StoreError>> save_if_dirty();
  void fail(const ApiError& error);

  // ---- connection_epoch.cpp ----
  // The epoch's steps raced against its heartbeat.
  boost::asio::awaitable<EpochEnd> run_connection_epoch(ControlConnection& connection,
                                                        EpochDeadlines deadlines);
  // The epoch start and the select, until a branch sets `end`.
  boost::asio::awaitable<void> epoch_steps(ControlConnection& connection, EpochDeadlines deadlines,
                                           std::optional<EpochEnd>& end);
  // Branch 1 of the epoch: none to go on, else how the epoch ends.
  boost::asio::awaitable<std::optional<EpochEnd>> renew_api_token(EpochDeadlines& deadlines);
  boost::asio::awaitable<HostInventory> collect_inventory();
  // Engine presence from the capabilities, as `report_engine_presence` judges it; a loss also
  // forgets which Instances this daemon started.
  EnginePresenceChange judge_engine(std::span<const InventoryCapability> capabilities);
  // Collects, judges engine presence from the capabilities and reports.
  boost::asio::awaitable<InventoryReportOutcome> report_inventory_now(InventoryReportState& inventory);
  // One runtime sync pass, then a save of credentials a failed save left behind.
  boost::asio::awaitable<void> sync_pass();
  // What the branches of the epoch's select share with its loop.
  struct EpochLoop;
  // The branches that report and sync: an executor's change (none when its stream ended), the sync
  // tick, a change of the local policy, and the engine probe while no engine answers.
  boost::asio::awaitable<void> on_executor_change(EpochLoop& epoch, std::optional<ChangeSignal> signal);
  boost::asio::awaitable<void> on_sync_tick(EpochLoop& epoch);
  boost::asio::awaitable<void> on_policy_change(EpochLoop& epoch);
  boost::asio::awaitable<void> on_engine_probe(EpochLoop& epoch);

  PersistedComputeState state_;
  DaemonHandles handles_;
  runtime::CancellationToken shutdown_;

  std::optional<InstanceLock> lock_;
  std::shared_ptr<const common::NKeyPair> key_;
  std::optional<client_core::ApiClient> api_;
  std::shared_ptr<InstanceExecutor> host_access_;
  std::shared_ptr<InstanceExecutor> composite_;
  bool registered_ = false;
  ReachabilityPair reachability_;
  DaemonSettings settings_;
  std::optional<container::IpAddress> routable_;
  // Whether a container engine answers; undetermined once, when the epochs begin.
  EnginePresence engine_ = EnginePresence::kUndetermined;
  RuntimeSyncMemory memory_;
  RuntimePassServices services_;
  // The API access token of the latest refresh; every platform request of the epoch uses it.
  std::string access_token_;
  // The persisted state holds credentials that are not on disk yet.
  bool state_dirty_ = false;
};

}  // namespace velkor::compute_core::daemon_detail
