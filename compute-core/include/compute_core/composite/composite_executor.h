// The executor the daemon drives every Instance through: it presents its member executors as one,
// sends each operation about one entry to the member that serves that kind of entry (an entry
// without a workload to host access, one with a workload to the container executor), asks every
// member where an operation concerns the whole machine, and combines their answers.
//
// The container executor cannot be built while no container engine answers, so it is a late member:
// the composite builds it through its factory when `capabilities` or `engine_capabilities` finds no
// member serving workload entries, and tries again on each later such call until a build yields one.
// Once built it stays for the composite's life. Builds are serialised: at most one factory call runs
// at a time, and callers arriving meanwhile wait for its outcome.
//
// Members are visited in member order (the fixed members in list order, then the late member), one
// after another, each awaited before the next. Log target `velkor_compute_core::composite`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "compute_core/executor/instance_executor.h"
#include "runtime/async_mutex.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"

namespace velkor::compute_core {

// Builds the late member; answers none while it cannot (no container engine answers yet).
using LateMemberFactory = std::function<boost::asio::awaitable<std::shared_ptr<InstanceExecutor>>()>;

// A member's change stream as the merge follows it.
struct MemberStream {
  std::shared_ptr<InstanceExecutor> member;
  ChangeStream stream;
  // EndedMembers::callers when the stream was made.
  std::uint64_t since = 0;
};

// The members whose change streams have ended, waiting to be subscribed again.
struct EndedMembers {
  std::mutex mutex;
  std::vector<std::shared_ptr<InstanceExecutor>> members;
  // `changes` calls so far: a stream found ended after a later call than its own making is subscribed
  // again at once, since that caller may have come before the merge saw the end.
  std::uint64_t callers = 0;
};

class CompositeExecutor final : public InstanceExecutor {
 public:
  // `executor` runs the task that merges the members' change streams (started by the first
  // `changes` call). Without a factory the composite never gains a late member.
  CompositeExecutor(std::vector<std::shared_ptr<InstanceExecutor>> members, LateMemberFactory factory,
                    boost::asio::any_io_executor executor);
  ~CompositeExecutor() override;
  CompositeExecutor(const CompositeExecutor&) = delete;
  CompositeExecutor& operator=(const CompositeExecutor&) = delete;

  // The late member, once built.
  std::shared_ptr<InstanceExecutor> late_member() const;

  bool serves(bool without_workload) const override;
  Task<std::vector<Capability>> capabilities() override;
  Task<std::vector<Capability>> engine_capabilities() override;
  // No member serves the entry: unavailable.
  Task<std::expected<InstanceObservation, InstanceError>> reconcile_instance(
      const RuntimeContractEntry& entry) override;
  // The workload server's answer; false without one.
  bool needs_apply(const InstanceObservation& observation, const RuntimeContractEntry& entry) const override;
  std::shared_ptr<StartProgressTable> shared_state() const override;
  // No member serves the entry: "no executor serves instance {}" without a reason.
  Task<Outcome> start_instance(const RuntimeContractEntry& entry, std::optional<CreateContext> create,
                               const InstanceObservation& observation) override;
  // Every member, also after a failure; the first failure in member order.
  Task<Outcome> stop_instance(std::string instance_id) override;
  std::optional<DeskRuntimeView> runtime_pins(const RuntimeContractEntry& entry) const override;
  Task<std::optional<std::string>> inspect_instance(const RuntimeContractEntry& entry) override;
  // The unions of every member's sets; none as soon as one member answered none.
  Task<std::optional<NetworkConvergence>> converge_networks(
      const std::vector<RuntimeContractEntry>& entries) override;
  Task<Outcome> restart_instance(std::string instance_id) override;
  // Never fails: a member that cannot list is logged and left out.
  Task<Ids> list_managed_instances() override;
  Task<Outcome> remove_instance(std::string instance_id) override;
  Task<Ids> list_declared_volumes() override;
  // Every member; their names concatenated, or the first failure once all ran.
  Task<Ids> remove_archived_volumes(std::string instance_id) override;
  // One stream for every member, the late member included even when it is built later. A member whose
  // stream ended (its engine went away) is asked for a new one at the next call, so a later caller
  // hears it again.
  ChangeStream changes() override;
  Task<void> on_api_token(std::string access_token) override;
  Task<void> on_organization_suspended() override;
  Task<void> on_daemon_stopped() override;
  // The first member's that has one.
  std::optional<RuntimeFillState> runtime_fill_state() const override;
  std::shared_ptr<DiskGuard> disk_guard() const override;
  std::shared_ptr<DiskUsageState> disk_usage_state() const override;

 private:
  // The members in member order at this moment.
  std::vector<std::shared_ptr<InstanceExecutor>> member_order() const;
  std::shared_ptr<InstanceExecutor> server_of(const RuntimeContractEntry& entry) const;
  std::shared_ptr<InstanceExecutor> workload_server() const;
  Task<void> fill_late_member();
  template <class Op>
  Task<Outcome> every_member(Op op);
  // The members' lists concatenated; a member that cannot list is logged with `warning` and left out.
  template <class Op>
  Task<Ids> every_listing(Op op, std::string_view warning);
  void start_change_merge();

  const std::vector<std::shared_ptr<InstanceExecutor>> members_;
  const LateMemberFactory factory_;
  const boost::asio::any_io_executor executor_;

  // Guards the late member's pointer (set once) and the merge's start, so that the late member's
  // stream is subscribed in the same step as the member is filled or the merge starts.
  mutable std::mutex mutex_;
  std::shared_ptr<InstanceExecutor> late_;
  bool merging_ = false;
  // The one permit of the late member's build.
  runtime::AsyncMutex<bool> late_gate_;
  // Carries to a running merge the stream of a member built later or subscribed again.
  std::optional<runtime::Sender<MemberStream>> joins_sender_;
  std::optional<runtime::Receiver<MemberStream>> joins_receiver_;
  // The members whose streams the merge saw end, shared with the merge task.
  std::shared_ptr<EndedMembers> ended_;
  // Hands out the merged streams; shared with the merge task.
  std::shared_ptr<ChangeNotifier> notifier_;
  // Ends the merge task with the composite.
  runtime::CancellationToken merge_stop_;
};

}  // namespace velkor::compute_core
