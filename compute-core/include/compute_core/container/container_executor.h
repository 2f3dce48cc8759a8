// The executor that runs workload Instances as containers on the local Docker engine. It is built
// by `build_container_executor` from the settings of the environment and the daemon's inputs, is
// immutable after that apart from its maps (each behind its own lock) and set-once slots, and is
// shared by reference counting; any number of its operations run at once.
//
// The operations live in one source file per concern under src/container/executor/.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "compute_core/container/container_executor_inputs.h"
#include "compute_core/container/container_settings.h"
#include "compute_core/container/executor_state.h"
#include "compute_core/executor/change_stream.h"
#include "compute_core/executor/instance_executor.h"
#include "compute_core/executor/start_progress.h"
#include "runtime/cancellation.h"

namespace velkor::compute_core::container {

// The daemon's inputs to one build, beside the settings read from the environment.
struct ContainerExecutorBuild {
  ContainerExecutorInputs inputs;
  ContainerSettings settings;
  // The host's device root (tests give a directory that stands for "/dev").
  std::filesystem::path device_root = "/dev";
  runtime::BlockingPool* blocking = nullptr;
  runtime::Clock* clock = nullptr;
};

class ContainerExecutor final : public InstanceExecutor,
                                public std::enable_shared_from_this<ContainerExecutor> {
 public:
  // The fields of a built executor; `build_container_executor` fills them.
  struct Fields {
    HardwareOffer offer;
    std::string api_origin;
    EnvPairs extra_env;
    PortPool port_pool;
    std::optional<IpAddress> advertised_address;
    AdvertiseSetting advertise_setting;
    std::filesystem::path volume_records_dir;
    std::filesystem::path device_root = "/dev";
  };

  ContainerExecutor(Fields fields, std::shared_ptr<docker::ExecutorState> state);
  ~ContainerExecutor() override;

  // 0.
  bool serves(bool without_workload) const override { return !without_workload; }
  Task<std::vector<Capability>> capabilities() override;
  Task<std::vector<Capability>> engine_capabilities() override;
  Task<std::expected<InstanceObservation, InstanceError>> reconcile_instance(
      const RuntimeContractEntry& entry) override;
  bool needs_apply(const InstanceObservation& observation, const RuntimeContractEntry& entry) const override;
  std::shared_ptr<StartProgressTable> shared_state() const override { return starts_; }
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
  ChangeStream changes() override;
  Task<void> on_api_token(std::string) override { co_return; }
  Task<void> on_organization_suspended() override { co_return; }
  // Containers keep running when the daemon stops.
  Task<void> on_daemon_stopped() override { co_return; }
  std::optional<RuntimeFillState> runtime_fill_state() const override;
  std::shared_ptr<DiskGuard> disk_guard() const override;
  std::shared_ptr<DiskUsageState> disk_usage_state() const override;

  // The starts map: replaces the Instance's progress (start and pull record their stages through it).
  void record_start_progress(const std::string& instance_id, const StartProgress& progress);
  void clear_start_progress(const std::string& instance_id);
  // When a pass first found a device lent to the Instance's container missing on the host.
  std::optional<runtime::Clock::time_point> missing_device_since(const std::string& instance_id) const;
  void note_missing_devices(const std::string& instance_id, runtime::Clock::time_point since);
  void forget_missing_devices(const std::string& instance_id);
  // Drops the container a decision verified for the Instance, and its pin view.
  void forget_verified_container(const std::string& instance_id);

  const Fields& fields() const { return fields_; }
  docker::ExecutorState& state() const { return *state_; }
  engine::DockerClient& docker() const { return *state_->docker; }
  // Wakes every open change stream (the event stream's reader calls it on a container's death).
  void notify_change();

  // Starts the executor's own work on `io`: the disk readings while the guard is in force, and the
  // readers of the engine's event stream that change streams ask for. The build calls it once; an
  // executor without it keeps no readings and its change streams end at once.
  void run_background(boost::asio::any_io_executor io);

 private:
  struct EventFeed;

  Fields fields_;
  std::shared_ptr<docker::ExecutorState> state_;
  std::shared_ptr<StartProgressTable> starts_ = std::make_shared<StartProgressTable>();
  mutable std::mutex missing_mutex_;
  std::map<std::string, runtime::Clock::time_point> missing_devices_;
  std::shared_ptr<DiskGuard> disk_guard_;
  // Cancelled when the executor goes: ends its event readers and disk readings.
  runtime::CancellationToken stop_;
  mutable std::mutex background_mutex_;
  std::optional<boost::asio::any_io_executor> io_;
  // The engine event reader that open change streams share; a new one once it has ended.
  std::shared_ptr<EventFeed> events_;
};

// Builds the executor (see the class comment): checks the ids and the extra environment, makes the
// engine client, probes the hardware for the log, derives the record paths and loads the provenance
// key on a blocking thread. Every failure of the first three is logged at debug level as "no
// container runtime yet" {error} and answers none; an unusable key still builds an executor whose
// creates are held.
boost::asio::awaitable<std::shared_ptr<ContainerExecutor>> build_container_executor(
    ContainerExecutorBuild build);

// "compute-state.json" -> "compute-state.provenance.key", beside the state file.
std::filesystem::path provenance_key_path(const std::filesystem::path& state_file);

// The daemon's factory over the environment: each call reads the settings afresh.
ContainerExecutorFactory container_executor_factory(runtime::BlockingPool& blocking, runtime::Clock& clock);

}  // namespace velkor::compute_core::container
