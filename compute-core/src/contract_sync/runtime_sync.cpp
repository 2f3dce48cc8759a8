#include "contract_sync/runtime_sync.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "compute_core_internal.h"
#include "contract/contract_json.h"
#include "contract_sync/departed_instances.h"
#include "contract_sync/runtime_api.h"
#include "contract_sync/runtime_report.h"
#include "disk/disk_usage.h"
#include "runtime/cancellation.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

namespace velkor::compute_core {

namespace {

constexpr std::string_view kContractRoute = "/api/compute/instances";

// A copy of `last_observed_at` taken before the reconcile pass: the start-progress reports draw
// their observation times from it, and the final reports are raised above what they sent.
struct ObservationSnapshot {
  std::mutex mutex;
  LastObservedAt last_observed_at;
};

void prune(RuntimeSyncMemory& memory, const std::vector<RuntimeContractEntry>& entries) {
  std::unordered_set<std::string_view> named;
  named.reserve(entries.size());
  for (const auto& entry : entries) named.insert(entry.instance_id);
  const auto departed = [&](const auto& item) { return !named.contains(item.first); };
  std::erase_if(memory.started_by_daemon, departed);
  std::erase_if(memory.last_observed_at, departed);
  std::erase_if(memory.refused_connects, departed);
}

// Entries of the progress table that are new or changed since they were last sent; `sent` learns
// them, and forgets starts that have ended.
std::vector<std::pair<std::string, StartProgress>> take_changed_progress(StartProgressTable& table,
                                                                         StartProgressMap& sent) {
  return table.with_starts([&](const StartProgressMap& starts) {
    std::erase_if(sent, [&](const auto& item) { return !starts.contains(item.first); });
    auto changed = changed_entries(starts, sent);
    for (const auto& [id, progress] : changed) sent.insert_or_assign(id, progress);
    return changed;
  });
}

// Every 2 s while the reconcile pass runs: one report of the starts whose progress changed. Ends
// when `stop` fires, abandoning a report then in flight.
boost::asio::awaitable<void> report_start_progress(client_core::ApiClient api, std::string access_token,
                                                   std::shared_ptr<StartProgressTable> table,
                                                   std::shared_ptr<ObservationSnapshot> snapshot,
                                                   std::shared_ptr<runtime::Clock> clock,
                                                   runtime::CancellationToken stop) {
  StartProgressMap sent;
  while (true) {
    bool stopped = false;
    runtime::Select wait;
    wait.on(runtime::branch::cancelled(stop), [&] { stopped = true; })
        .on(runtime::branch::deadline(*clock, clock->deadline_after(kStartProgressPeriod)), [] {});
    co_await wait.run();
    if (stopped) co_return;

    auto changed = take_changed_progress(*table, sent);
    if (changed.empty()) continue;
    std::vector<RuntimeReport> reports;
    reports.reserve(changed.size());
    const auto now = unix_now(*clock);
    for (auto& [id, progress] : changed) {
      RuntimeReport report;
      report.instance_id = id;
      report.observed_runtime_state = ObservedRuntimeState::kStarting;
      {
        std::lock_guard lock(snapshot->mutex);
        report.observed_at_unix_ms = bump_observed_at(snapshot->last_observed_at, id, now);
      }
      report.start_progress = std::move(progress);
      reports.push_back(std::move(report));
    }
    std::optional<std::string> bearer = access_token;
    std::optional<runtime::CancellationToken> abandon = stop;
    auto posted =
        co_await post_runtime_report(api, std::move(bearer), std::move(reports), std::move(abandon));
    if (!posted && !stop.is_cancelled()) {
      daemon_log()->debug(
          common::log_fields("start progress report failed", {{"error", posted.error().text()}}));
    }
  }
}

// Raises each final report above the progress reports of its Instance and records the final times.
void merge_observation_times(std::vector<RuntimeReport>& reports, ObservationSnapshot& snapshot,
                             LastObservedAt& last_observed_at) {
  std::lock_guard lock(snapshot.mutex);
  for (auto& report : reports) {
    if (auto sent = snapshot.last_observed_at.find(report.instance_id);
        sent != snapshot.last_observed_at.end()) {
      report.observed_at_unix_ms = std::max(report.observed_at_unix_ms, one_after(sent->second));
    }
    auto [slot, fresh] = last_observed_at.try_emplace(report.instance_id, report.observed_at_unix_ms);
    if (!fresh) slot->second = std::max(slot->second, report.observed_at_unix_ms);
  }
}

// Whether a refused connect counted on this pass restarts the container in place now.
bool restart_due(const RefusedConnectRecord& record, runtime::Clock::time_point now) {
  if (record.refused_passes < kRefusedPassesBeforeRestart) return false;
  if (!record.last_restart_at) return true;
  return *record.last_restart_at <= now && now - *record.last_restart_at >= kRestartInPlaceSpacing;
}

boost::asio::awaitable<void> restart_refused(const std::vector<RuntimeContractEntry>& entries,
                                             const NetworkConvergence& convergence,
                                             runtime::Clock::time_point now, InstanceExecutor& executor,
                                             RuntimeSyncMemory& memory) {
  for (const auto& entry : entries) {
    const std::string& id = entry.instance_id;
    auto& record = memory.refused_connects[id];
    if (!convergence.connect_refused.contains(id)) {
      record.refused_passes = 0;
      continue;
    }
    if (record.refused_passes < std::numeric_limits<std::uint32_t>::max()) ++record.refused_passes;
    if (!restart_due(record, now)) continue;
    record.refused_passes = 0;
    record.last_restart_at = now;
    daemon_log()->info(common::log_fields(
        "a connect was refused on two passes; restarting the container in place", {{"instance", id}}));
    auto restarted = co_await executor.restart_instance(id);
    if (!restarted) {
      daemon_log()->warn(common::log_fields("restart in place failed",
                                            {{"instance", id}, {"error", restarted.error().text()}}));
    }
  }
}

void mark_unconverged(std::vector<RuntimeReport>& reports, const NetworkConvergence& convergence) {
  for (auto& report : reports) {
    const bool live = report.observed_runtime_state == ObservedRuntimeState::kRunning ||
                      report.error_reason == RuntimeErrorReason::kUnhealthy;
    if (live && convergence.unconverged.contains(report.instance_id)) {
      report.observed_runtime_state = ObservedRuntimeState::kError;
      report.error_reason = RuntimeErrorReason::kNetworkUnconverged;
    }
  }
}

// Removes the managed Instances the contract no longer names; a failed listing is only logged.
boost::asio::awaitable<void> sweep_managed_instances(std::shared_ptr<InstanceExecutor> executor,
                                                     const std::vector<RuntimeContractEntry>& entries) {
  auto managed = co_await executor->list_managed_instances();
  if (!managed) {
    daemon_log()->warn(
        common::log_fields("managed instance sweep failed", {{"error", managed.error().text()}}));
  } else if (auto departed = names_without_record<RuntimeContractEntry>(entries, *managed,
                                                                        &RuntimeContractEntry::instance_id);
             !departed.empty()) {
    co_await remove_departed_instances(std::move(executor), std::move(departed));
  }
}

// The second convergence: a connect refused often enough restarts its container in place, and an
// Instance left unconverged is reported so.
boost::asio::awaitable<void> converge_after_reconcile(const std::vector<RuntimeContractEntry>& entries,
                                                      const runtime::Clock& clock, InstanceExecutor& executor,
                                                      RuntimeSyncMemory& memory,
                                                      std::vector<RuntimeReport>& reports) {
  const auto now = clock.now();
  auto convergence = co_await executor.converge_networks(entries);
  if (convergence) {
    co_await restart_refused(entries, *convergence, now, executor, memory);
    mark_unconverged(reports, *convergence);
  }
}

boost::asio::awaitable<void> send_runtime_report(client_core::ApiClient api,
                                                 std::optional<std::string> bearer,
                                                 std::vector<RuntimeReport> reports) {
  auto results = co_await post_runtime_report(std::move(api), std::move(bearer), std::move(reports));
  if (!results) {
    daemon_log()->warn(common::log_fields("runtime report failed", {{"error", results.error().text()}}));
    co_return;
  }
  for (const auto& result : *results) {
    daemon_log()->debug(common::log_fields(
        "runtime report outcome", {{"instance", result.instance_id}, {"outcome", log_name(result.outcome)}}));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<RuntimeContract, client_core::MachineIdentityError>>
fetch_runtime_contract(client_core::ApiClient api, std::string access_token) {
  client_core::PlatformCall fetch;
  fetch.path = kContractRoute;
  fetch.bearer_token = std::move(access_token);
  co_return co_await runtime_api_request(std::move(api), std::move(fetch), read_runtime_contract_json);
}

boost::asio::awaitable<void> sync_runtime(client_core::ApiClient api, std::string access_token,
                                          std::shared_ptr<InstanceExecutor> executor,
                                          RuntimeSyncMemory& memory, RuntimePassServices services,
                                          SoftwareUpdateClaim claim_software_update) {
  // 1-3. The contract, in this protocol version, or nothing happens in this pass.
  auto contract = co_await fetch_runtime_contract(api, access_token);
  if (!contract) {
    daemon_log()->warn(common::log_fields("runtime sync failed", {{"error", contract.error().text()}}));
    co_return;
  }
  const auto& entries = contract->instances;

  // 4. Disk switches, then the software updater's claim when the daemon holds one.
  services.disk->apply_contract_switches(*executor, contract->disk_guard, contract->disk_usage,
                                         services.clock->now());
  if (claim_software_update) {
    const bool restarting = co_await claim_software_update(*contract);
    if (restarting) co_return;
  }

  // 5-7. Forget departed Instances, remove them, sweep the volumes of archived ones.
  prune(memory, entries);
  co_await sweep_managed_instances(executor, entries);
  std::optional<std::string> bearer = access_token;
  co_await sweep_archived_volumes(api, bearer, *executor, *contract);

  // 8. First convergence; its outcome is not read.
  co_await executor->converge_networks(entries);

  // 9. Reconcile, reporting start progress beside it when the executor keeps a table of starts.
  std::vector<RuntimeReport> reports;
  reports.reserve(entries.size());
  auto snapshot = std::make_shared<ObservationSnapshot>();
  snapshot->last_observed_at = memory.last_observed_at;
  const std::optional<PlatformAccess> platform = PlatformAccess{api, access_token};
  const auto reconcile = [&] {
    return reconcile_instances(entries, contract->registry_host, platform, *executor,
                               memory.started_by_daemon, memory.last_observed_at, reports, services);
  };
  auto table = executor->shared_state();
  if (!table) {
    co_await reconcile();
  } else {
    runtime::CancellationToken stop_progress;
    const auto on = co_await boost::asio::this_coro::executor;
    auto progress = runtime::spawn(on, report_start_progress(api, access_token, std::move(table), snapshot,
                                                             services.clock, stop_progress));
    // However the reconcile ends, the loop beside it is stopped and waited for before the pass goes
    // on or lets the reconcile's exception out: no task of the pass outlives it.
    std::exception_ptr failed;
    try {
      co_await reconcile();
    } catch (...) {
      failed = std::current_exception();
    }
    stop_progress.cancel();
    // A pass cancelled from outside still waits for its loop.
    if (failed) co_await boost::asio::this_coro::reset_cancellation_state();
    co_await progress.join();
    if (failed) std::rethrow_exception(failed);
  }

  // 10. Final reports come after every progress report of their Instance.
  merge_observation_times(reports, *snapshot, memory.last_observed_at);

  // 11. Second convergence: restarts in place and unconverged Instances.
  co_await converge_after_reconcile(entries, *services.clock, *executor, memory, reports);

  // 12. The runtime report.
  co_await send_runtime_report(api, std::move(bearer), std::move(reports));
}

}  // namespace velkor::compute_core
