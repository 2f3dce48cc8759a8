/*
 * Makes several instance executors act as one. A start, a reconcile or an inspection goes to the
 * first member that serves the entry's kind; a stop, restart or removal carries only an instance
 * id and goes to each member in turn. One more member can be built on demand while capabilities
 * are gathered. The members' change streams are merged by one detached coroutine, begun at the
 * first `changes` call. `mutex_` guards the late member and the start of that merge; the record of
 * ended members, under its own mutex, is shared by the merge and later `changes` calls.
 */
#include "compute_core/composite/composite_executor.h"

#include <iterator>
#include <utility>

#include "common/log.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

namespace velkor::compute_core {

namespace {

constexpr std::string_view kCompositeTarget = "velkor_compute_core::composite";

auto composite_log() {
  return common::logger(kCompositeTarget);
}

// Forwards every notice of the members' streams to `out`, and of each stream that arrives on `joins`
// (a member built later, or one subscribed again after its stream ended). A member whose stream ends
// signals once and is put in `ended`. Ends when `stop` fires, or once no stream is left and nothing
// more can join.
boost::asio::awaitable<void> merge_changes(std::vector<MemberStream> parts,
                                           runtime::Receiver<MemberStream> joins,
                                           std::shared_ptr<EndedMembers> ended_members,
                                           std::shared_ptr<ChangeNotifier> out,
                                           runtime::CancellationToken stop) {
  bool joins_open = true;
  while (!parts.empty() || joins_open) {
    bool stopped = false;
    std::vector<std::size_t> ended;
    // The outer optional tells whether the joins branch ran; the inner one is empty when the
    // channel has closed.
    std::optional<std::optional<MemberStream>> joined;
    {
      runtime::Select select;
      select.on(runtime::branch::cancelled(stop), [&] { stopped = true; });
      for (std::size_t i = 0; i < parts.size(); ++i) {
        select.on(runtime::branch::recv(parts[i].stream), [&, i](std::optional<ChangeSignal> signal) {
          // An end is news too: the engine behind the member may be gone.
          out->notify();
          if (!signal) ended.push_back(i);
        });
      }
      // A closed channel would be ready again on each pass, so it is left out of the select once
      // its end has been seen.
      if (joins_open) {
        select.on(runtime::branch::recv(joins),
                  [&](std::optional<MemberStream> stream) { joined.emplace(std::move(stream)); });
      }
      co_await select.run();
    }
    if (stopped) co_return;
    // The parts change only once the select that points into them is gone.
    std::vector<std::shared_ptr<InstanceExecutor>> again;
    std::uint64_t callers = 0;
    // Walking backwards keeps the smaller indexes valid while erasing: with 1 and 3 ended, 3 goes
    // first and 1 still names the same member.
    for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
      const auto at = parts.begin() + static_cast<std::ptrdiff_t>(*it);
      {
        std::lock_guard lock(ended_members->mutex);
        callers = ended_members->callers;
        // A larger count means `changes` was called after this stream was subscribed, and that
        // call could not find the member in the ended list. Example: followed since 1, a second
        // caller raises the count to 2, then the end is noticed; 2 > 1, so the merge subscribes
        // again itself. With the count still at 1 the member waits in the list for the next
        // caller. Both sides work under the same mutex, so a member cannot slip between them.
        if (callers > at->since) {
          again.push_back(std::move(at->member));
        } else {
          ended_members->members.push_back(std::move(at->member));
        }
      }
      parts.erase(at);
    }
    // Subscribing happens after the ended list's mutex is released. The new stream carries the
    // count just read, so if it ends at once without a new caller the member is parked instead of
    // being subscribed in a loop.
    for (auto& member : again) {
      auto stream = member->changes();
      parts.push_back(MemberStream{std::move(member), std::move(stream), callers});
    }
    if (joined) {
      if (*joined) {
        parts.push_back(std::move(**joined));
      } else {
        joins_open = false;  // the composite is gone
      }
    }
  }
  out->close();
}

InstanceError not_served(const std::string& instance_id) {
  return InstanceError{"no executor serves instance " + instance_id, std::nullopt};
}

}  // namespace

CompositeExecutor::CompositeExecutor(std::vector<std::shared_ptr<InstanceExecutor>> members,
                                     LateMemberFactory factory, boost::asio::any_io_executor executor)
    : members_(std::move(members)),
      factory_(std::move(factory)),
      executor_(std::move(executor)),
      notifier_(std::make_shared<ChangeNotifier>()) {
  // Room for every member's stream at once: a join never waits, and a try_send below never finds it
  // full, since each member is in one place at a time (followed by the merge, in the ended list, or
  // in this channel) and the late member is sent once.
  auto [sender, receiver] = runtime::make_channel<MemberStream>(members_.size() + 1);
  joins_sender_.emplace(std::move(sender));
  // Kept here until the first `changes` call moves it into the merge. Nothing is sent before that,
  // since both places that send check `merging_` first.
  joins_receiver_.emplace(std::move(receiver));
  ended_ = std::make_shared<EndedMembers>();
}

// The merge is detached and holds its own references to the members, the ended list and the
// notifier, not to this object, so cancelling is enough and nothing waits for it.
CompositeExecutor::~CompositeExecutor() {
  merge_stop_.cancel();
}

// Hands out a copy of the pointer, so that no caller keeps `mutex_` locked while it awaits the
// member.
std::shared_ptr<InstanceExecutor> CompositeExecutor::late_member() const {
  std::lock_guard lock(mutex_);
  return late_;
}

// A snapshot with the fixed members first and the late one last, which makes the fixed ones win
// wherever the first match counts. A member built while a caller is walking the snapshot is not
// visited in that walk.
std::vector<std::shared_ptr<InstanceExecutor>> CompositeExecutor::member_order() const {
  std::vector<std::shared_ptr<InstanceExecutor>> order = members_;
  if (auto late = late_member()) order.push_back(std::move(late));
  return order;
}

std::shared_ptr<InstanceExecutor> CompositeExecutor::server_of(const RuntimeContractEntry& entry) const {
  const bool without_workload = !entry.workload.has_value();
  for (auto& member : member_order()) {
    if (member->serves(without_workload)) return member;
  }
  return nullptr;
}

std::shared_ptr<InstanceExecutor> CompositeExecutor::workload_server() const {
  for (auto& member : member_order()) {
    if (member->serves(false)) return member;
  }
  return nullptr;
}

// Builds the extra member if there is a factory and no present member serves workloads. Only the
// two capability calls run this, so the other calls work with whatever members exist by then. A
// factory that yields null leaves the cell empty, and the next capability call tries again.
InstanceExecutor::Task<void> CompositeExecutor::fill_late_member() {
  if (!factory_ || workload_server()) co_return;
  auto permit = co_await late_gate_.lock();
  // The caller that held the permit before us may have filled the cell.
  if (late_member()) co_return;
  // Awaited under the gate but without `mutex_`: a second caller waits for the result instead of
  // building another member, while the other methods can still read the member list.
  auto made = co_await factory_();
  if (!made) co_return;
  // Storing the member and testing `merging_` under one lock gets its stream subscribed once:
  // either the merge starts later and finds `late_` set, or it is already running and receives the
  // member through the channel. The lock order is `mutex_`, then the ended list's mutex, as in
  // `start_change_merge`.
  std::lock_guard lock(mutex_);
  late_ = made;
  // A merge already running takes the new member's stream from here on.
  if (merging_) {
    std::uint64_t callers = 0;
    {
      std::lock_guard ended_lock(ended_->mutex);
      callers = ended_->callers;
    }
    (void)joins_sender_->try_send(MemberStream{made, made->changes(), callers});
  }
}

// Does not build the late member, so the answer for workloads can turn from false to true after a
// capability call.
bool CompositeExecutor::serves(bool without_workload) const {
  for (const auto& member : member_order()) {
    if (member->serves(without_workload)) return true;
  }
  return false;
}

InstanceExecutor::Task<std::vector<Capability>> CompositeExecutor::capabilities() {
  co_await fill_late_member();
  std::vector<Capability> all;
  for (auto& member : member_order()) {
    auto listed = co_await member->capabilities();
    all.insert(all.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  }
  co_return all;
}

// Like `capabilities`, but leaves out members that do not serve workloads.
InstanceExecutor::Task<std::vector<Capability>> CompositeExecutor::engine_capabilities() {
  co_await fill_late_member();
  std::vector<Capability> all;
  for (auto& member : member_order()) {
    if (!member->serves(false)) continue;
    auto listed = co_await member->capabilities();
    all.insert(all.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  }
  co_return all;
}

InstanceExecutor::Task<std::expected<InstanceObservation, InstanceError>>
CompositeExecutor::reconcile_instance(const RuntimeContractEntry& entry) {
  auto server = server_of(entry);
  // Having no server is reported as an observation, not as an error; `start_instance` fails in the
  // same situation.
  if (!server) co_return InstanceObservation(InstanceObservation::Unavailable{});
  co_return co_await server->reconcile_instance(entry);
}

// Asks the workload server whatever kind the entry is; without such a member the answer is false.
bool CompositeExecutor::needs_apply(const InstanceObservation& observation,
                                    const RuntimeContractEntry& entry) const {
  auto server = workload_server();
  return server ? server->needs_apply(observation, entry) : false;
}

std::shared_ptr<StartProgressTable> CompositeExecutor::shared_state() const {
  auto server = workload_server();
  return server ? server->shared_state() : nullptr;
}

InstanceExecutor::Task<InstanceExecutor::Outcome> CompositeExecutor::start_instance(
    const RuntimeContractEntry& entry, std::optional<CreateContext> create,
    const InstanceObservation& observation) {
  auto server = server_of(entry);
  if (!server) co_return std::unexpected(not_served(entry.instance_id));
  co_return co_await server->start_instance(entry, std::move(create), observation);
}

// Runs `op` on the members one after another and goes on after a failure, because an id alone does
// not tell which member holds the Instance. The first failure is returned: if the second and third
// members fail, the second's error is the answer. With no members the outcome is success.
template <class Op>
InstanceExecutor::Task<InstanceExecutor::Outcome> CompositeExecutor::every_member(Op op) {
  Outcome first = {};
  for (auto& member : member_order()) {
    auto outcome = co_await op(*member);
    if (!outcome && first) first = std::move(outcome);
  }
  co_return first;
}

InstanceExecutor::Task<InstanceExecutor::Outcome> CompositeExecutor::stop_instance(std::string instance_id) {
  // The capture by reference holds because `instance_id` lives in this coroutine's frame, which
  // stays suspended until `every_member` is done.
  auto op = [&instance_id](InstanceExecutor& member) { return member.stop_instance(instance_id); };
  co_return co_await every_member(op);
}

std::optional<DeskRuntimeView> CompositeExecutor::runtime_pins(const RuntimeContractEntry& entry) const {
  auto server = server_of(entry);
  return server ? server->runtime_pins(entry) : std::nullopt;
}

InstanceExecutor::Task<std::optional<std::string>> CompositeExecutor::inspect_instance(
    const RuntimeContractEntry& entry) {
  auto server = server_of(entry);
  if (!server) co_return std::nullopt;
  co_return co_await server->inspect_instance(entry);
}

InstanceExecutor::Task<std::optional<NetworkConvergence>> CompositeExecutor::converge_networks(
    const std::vector<RuntimeContractEntry>& entries) {
  std::optional<NetworkConvergence> united = NetworkConvergence{};
  for (auto& member : member_order()) {
    // Every member is asked even once the outcome is known to be none.
    auto outcome = co_await member->converge_networks(entries);
    if (!outcome) {
      // Once reset, the result stays none: the branch below skips later outcomes, so {a}, none,
      // {b} gives none and not {b}.
      united.reset();
    } else if (united) {
      united->unconverged.merge(outcome->unconverged);
      united->connect_refused.merge(outcome->connect_refused);
    }
  }
  co_return united;
}

InstanceExecutor::Task<InstanceExecutor::Outcome> CompositeExecutor::restart_instance(
    std::string instance_id) {
  auto op = [&instance_id](InstanceExecutor& member) { return member.restart_instance(instance_id); };
  co_return co_await every_member(op);
}

// Joins the members' lists and never fails as a whole. A member that fails is logged and skipped,
// so the answer may be partial and only the warning shows it.
template <class Op>
InstanceExecutor::Task<InstanceExecutor::Ids> CompositeExecutor::every_listing(Op op,
                                                                               std::string_view warning) {
  std::vector<std::string> all;
  for (auto& member : member_order()) {
    auto listed = co_await op(*member);
    if (!listed) {
      composite_log()->warn(common::log_fields(warning, {{"error", listed.error().text()}}));
      continue;
    }
    all.insert(all.end(), std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
  }
  co_return all;
}

InstanceExecutor::Task<InstanceExecutor::Ids> CompositeExecutor::list_managed_instances() {
  auto op = [](InstanceExecutor& member) { return member.list_managed_instances(); };
  co_return co_await every_listing(
      op, "a member could not list what it manages; its Instances are not swept this pass");
}

InstanceExecutor::Task<InstanceExecutor::Outcome> CompositeExecutor::remove_instance(
    std::string instance_id) {
  auto op = [&instance_id](InstanceExecutor& member) { return member.remove_instance(instance_id); };
  co_return co_await every_member(op);
}

InstanceExecutor::Task<InstanceExecutor::Ids> CompositeExecutor::list_declared_volumes() {
  auto op = [](InstanceExecutor& member) { return member.list_declared_volumes(); };
  co_return co_await every_listing(
      op, "a member could not list its declared volumes; none of them is considered this pass");
}

// Unlike the listings, one failure becomes the whole answer: if the first member removed two
// volumes and the second fails, the error is returned without those two ids.
InstanceExecutor::Task<InstanceExecutor::Ids> CompositeExecutor::remove_archived_volumes(
    std::string instance_id) {
  Ids all = std::vector<std::string>{};
  for (auto& member : member_order()) {
    auto removed = co_await member->remove_archived_volumes(instance_id);
    if (!all) continue;  // the first failure stands; the others are still asked
    if (!removed) {
      all = std::move(removed);
    } else {
      all->insert(all->end(), std::make_move_iterator(removed->begin()),
                  std::make_move_iterator(removed->end()));
    }
  }
  co_return all;
}

// Starts the merge on the first call; later calls only bring back members whose streams have
// ended.
void CompositeExecutor::start_change_merge() {
  std::vector<MemberStream> parts;
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<InstanceExecutor>> ended;
  std::uint64_t callers = 0;
  {
    std::lock_guard ended_lock(ended_->mutex);
    // Raising the count and taking the list in one step lets the merge tell, for a stream that
    // ends afterwards, that this caller still needs it.
    callers = ++ended_->callers;
    ended.swap(ended_->members);
  }
  if (merging_) {
    // Members whose streams ended are heard again from here on.
    for (auto& member : ended) {
      auto stream = member->changes();
      (void)joins_sender_->try_send(MemberStream{std::move(member), std::move(stream), callers});
    }
    return;
  }
  // Set under `mutex_` together with reading `late_`, and not set back here, so the one receiver
  // is moved out only once.
  merging_ = true;
  parts.reserve(members_.size() + 1);
  for (const auto& member : members_) parts.push_back(MemberStream{member, member->changes(), callers});
  if (late_) parts.push_back(MemberStream{late_, late_->changes(), callers});
  runtime::spawn_detached(executor_, merge_changes(std::move(parts), std::move(*joins_receiver_), ended_,
                                                   notifier_, merge_stop_));
  joins_receiver_.reset();
}

ChangeStream CompositeExecutor::changes() {
  // Subscribed before the merge starts, so that a member's first notice is not lost.
  auto stream = notifier_->subscribe();
  start_change_merge();
  return stream;
}

InstanceExecutor::Task<void> CompositeExecutor::on_api_token(std::string access_token) {
  // The token is not moved, since the next member needs it too.
  for (auto& member : member_order()) co_await member->on_api_token(access_token);
}

InstanceExecutor::Task<void> CompositeExecutor::on_organization_suspended() {
  for (auto& member : member_order()) co_await member->on_organization_suspended();
}

InstanceExecutor::Task<void> CompositeExecutor::on_daemon_stopped() {
  for (auto& member : member_order()) co_await member->on_daemon_stopped();
}

// The first member that has a state answers for all; the two disk getters below choose in the same
// way.
std::optional<RuntimeFillState> CompositeExecutor::runtime_fill_state() const {
  for (const auto& member : member_order()) {
    if (auto state = member->runtime_fill_state()) return state;
  }
  return std::nullopt;
}

std::shared_ptr<DiskGuard> CompositeExecutor::disk_guard() const {
  for (const auto& member : member_order()) {
    if (auto guard = member->disk_guard()) return guard;
  }
  return nullptr;
}

std::shared_ptr<DiskUsageState> CompositeExecutor::disk_usage_state() const {
  for (const auto& member : member_order()) {
    if (auto state = member->disk_usage_state()) return state;
  }
  return nullptr;
}

}  // namespace velkor::compute_core
