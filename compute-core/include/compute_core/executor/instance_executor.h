// The one interface through which the daemon drives the Instances of the runtime contract.
//
// Implementations: the container executor (workload Instances as containers), host access (an
// Instance without a workload serves this desktop) and the composite that routes each call to them.
// An implementation is shared by reference counting and must accept concurrent calls from any task;
// it guards its own state with its own locks. Asynchronous operations are awaited by their caller
// before it goes on, so reference arguments live until the operation completes.
//
// The operations, in the order of their slots: serves, capabilities, engine_capabilities,
// reconcile_instance, needs_apply, shared_state, start_instance, stop_instance, runtime_pins,
// inspect_instance, converge_networks, restart_instance, list_managed_instances, remove_instance,
// list_declared_volumes, remove_archived_volumes, changes, on_api_token, on_organization_suspended,
// on_daemon_stopped, runtime_fill_state, disk_guard, disk_usage_state. Those not pure here have the
// default bodies written beside them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "compute_core/contract/contract.h"
#include "compute_core/executor/change_stream.h"
#include "compute_core/executor/create_context.h"
#include "compute_core/executor/instance_records.h"
#include "compute_core/executor/start_progress.h"

namespace velkor::compute_core {

// The disk module's shared states; an executor that watches the disk hands them out.
class DiskGuard;
class DiskUsageState;

class InstanceExecutor {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;
  // Failures of the listing and volume operations carry their text and no reason.
  using Ids = std::expected<std::vector<std::string>, InstanceError>;
  using Outcome = std::expected<void, InstanceError>;

  virtual ~InstanceExecutor() = default;

  // 0. Whether this executor takes entries of that form (`without_workload`: the entry has none).
  virtual bool serves(bool without_workload) const = 0;
  // 1.
  virtual Task<std::vector<Capability>> capabilities() = 0;
  // 2. Default: `capabilities` when this executor serves workload entries, else nothing.
  virtual Task<std::vector<Capability>> engine_capabilities();
  // 3. Observes (and for containers reconciles) the Instance of the entry.
  virtual Task<std::expected<InstanceObservation, InstanceError>> reconcile_instance(
      const RuntimeContractEntry& entry) = 0;
  // 4. True when the observed Instance does not carry the entry's current spec and must be made or
  // started again; false for an entry without workload, a held container or a matching spec.
  virtual bool needs_apply(const InstanceObservation& observation,
                           const RuntimeContractEntry& entry) const = 0;
  // 5. The table of starts under way, for an executor that keeps one.
  virtual std::shared_ptr<StartProgressTable> shared_state() const = 0;
  // 6. Makes or adopts and starts the Instance. `create` is lent when a container must be made or
  // remade and the pass holds platform access; `observation` is what preceded the start.
  virtual Task<Outcome> start_instance(const RuntimeContractEntry& entry, std::optional<CreateContext> create,
                                       const InstanceObservation& observation) = 0;
  // 7.
  virtual Task<Outcome> stop_instance(std::string instance_id) = 0;
  // 8. Answers at once.
  virtual std::optional<DeskRuntimeView> runtime_pins(const RuntimeContractEntry& entry) const = 0;
  // 9. The digest of the image the Instance's container runs. Default: none.
  virtual Task<std::optional<std::string>> inspect_instance(const RuntimeContractEntry& entry);
  // 10. None: the engine's state could not be read and nothing is known. Default: both sets empty.
  virtual Task<std::optional<NetworkConvergence>> converge_networks(
      const std::vector<RuntimeContractEntry>& entries);
  // 11. Restarts the Instance's container in place. Default: success, doing nothing.
  virtual Task<Outcome> restart_instance(std::string instance_id);
  // 12. The ids of the Instances this executor manages here.
  virtual Task<Ids> list_managed_instances() = 0;
  // 13.
  virtual Task<Outcome> remove_instance(std::string instance_id) = 0;
  // 14. The ids of the Instances whose declared volumes this executor keeps. Default: none.
  virtual Task<Ids> list_declared_volumes();
  // 15. Removes the declared volumes of an archived Instance; answers the names removed. Default:
  // none.
  virtual Task<Ids> remove_archived_volumes(std::string instance_id);
  // 16. A new change stream.
  virtual ChangeStream changes() = 0;
  // 17. The daemon holds a new API access token. Default: nothing.
  virtual Task<void> on_api_token(std::string access_token);
  // 18. Default: nothing.
  virtual Task<void> on_organization_suspended();
  // 19. The daemon is stopping. Default: nothing.
  virtual Task<void> on_daemon_stopped();
  // 20. A copy of the fill state of the shared runtime volume.
  virtual std::optional<RuntimeFillState> runtime_fill_state() const = 0;
  // 21.
  virtual std::shared_ptr<DiskGuard> disk_guard() const = 0;
  // 22.
  virtual std::shared_ptr<DiskUsageState> disk_usage_state() const = 0;
};

}  // namespace velkor::compute_core
