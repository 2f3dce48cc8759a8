// The connection epoch: the heartbeat beside a select that keeps the API token fresh, reports the
// inventory and runs a runtime sync on every command, executor change, tick, policy change and
// engine arrival, until the epoch must end.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "compute_core/identity/persisted_state.h"
#include "compute_core_internal.h"
#include "control/health_checks.h"
#include "control/heartbeat.h"
#include "daemon/daemon_run.h"
#include "runtime/interval.h"
#include "runtime/select.h"
#include "software_update/software_updater.h"

namespace velkor::compute_core::daemon_detail {

namespace {

// The runtime sync's tick and the engine probe while no container engine answers.
constexpr std::chrono::seconds kSyncTickPeriod{300};
constexpr std::chrono::seconds kEngineProbePeriod{5};

// Ready while the current local policy differs from the one last reported. The values are compared
// as the select is built and again whenever the watch announces a new one; an announcement that
// leaves both switches as reported does nothing.
class PolicyDiffers {
 public:
  PolicyDiffers(runtime::WatchReceiver<LocalPolicy>& policy, LocalPolicy reported)
      : ready_(policy), reported_(std::move(reported)) {}

  bool arm(const runtime::SelectWake& wake) {
    if (differs()) return true;
    // Once the policy can no longer change, only another branch ends the wait.
    if (closed_) return false;
    return ready_.arm(wake);
  }
  void disarm() { ready_.disarm(); }
  std::optional<LocalPolicy> poll() {
    // Marks a pending change seen, so that a change back to the reported policy does not wake again.
    if (!closed_ && ready_.rx().try_changed() == std::optional<bool>(false)) closed_ = true;
    if (!differs()) return std::nullopt;
    return ready_.rx().borrow();
  }

 private:
  bool differs() const { return ready_.rx().borrow() != reported_; }

  runtime::branch::detail_branch::ReadyArm<runtime::WatchReceiver<LocalPolicy>> ready_;
  LocalPolicy reported_;
  bool closed_ = false;
};

std::vector<InventoryCapability> inventory_capabilities(const std::vector<Capability>& capabilities) {
  std::vector<InventoryCapability> out;
  out.reserve(capabilities.size());
  for (const auto& capability : capabilities) out.push_back({capability.kind, capability.version});
  return out;
}

// Runs `steps` with `heartbeat` beside it, both in the calling coroutine rather than as tasks of
// their own: whichever ends first, by a result, an exception or a cancellation, the other is
// cancelled and waited for, so the heartbeat never publishes on the connection, or counts a
// contact, once the epoch is over. Rethrows what ended the steps, or what ended the heartbeat
// first. (`||` would not do: it waits on through an exception of either side.)
boost::asio::awaitable<void> beside_heartbeat(boost::asio::awaitable<void> steps,
                                              boost::asio::awaitable<void> heartbeat) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto [order, steps_error, heartbeat_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(steps), asio::deferred),
          asio::co_spawn(executor, std::move(heartbeat), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 1 && heartbeat_error) std::rethrow_exception(heartbeat_error);
  if (steps_error) std::rethrow_exception(steps_error);
}

}  // namespace

boost::asio::awaitable<HostInventory> DaemonRun::collect_inventory() {
  const LocalPolicy policy = handles_.local_policy ? handles_.local_policy->borrow() : LocalPolicy{};
  auto capabilities = inventory_capabilities(co_await composite_->capabilities());
  if (handles_.software_updater) {
    capabilities.push_back(
        {std::string(kSoftwareUpdateCapabilityKind), std::string(kSoftwareUpdateCapabilityVersion)});
  }
  co_return collect_host_inventory(std::move(capabilities), policy);
}

EnginePresenceChange DaemonRun::judge_engine(std::span<const InventoryCapability> capabilities) {
  const auto change = report_engine_presence(engine_, capabilities);
  // An engine that goes stops its containers: those did not stop by themselves, and are started
  // again once it is back instead of being held as exited.
  if (change == EnginePresenceChange::kBecameAbsent) memory_.started_by_daemon.clear();
  return change;
}

boost::asio::awaitable<InventoryReportOutcome> DaemonRun::report_inventory_now(
    InventoryReportState& inventory) {
  auto collected = co_await collect_inventory();
  judge_engine(collected.capabilities);
  const LocalPolicy policy = collected.local_policy.value_or(LocalPolicy{});
  const std::optional<std::string> token = access_token_;
  co_return co_await report_inventory(std::move(collected), *api_, token, inventory, policy, *handles_.clock);
}

boost::asio::awaitable<void> DaemonRun::sync_pass() {
  SoftwareUpdateClaim claim;
  if (auto updater = handles_.software_updater) {
    claim = [this, updater](const RuntimeContract& contract) -> boost::asio::awaitable<bool> {
      std::optional<RequestedUpdate> request;
      if (contract.software_update) {
        request =
            RequestedUpdate{contract.software_update->request_id, contract.software_update->target_version};
      }
      const std::string token = access_token_;
      co_await updater->claim(request, *api_, token);
      co_return updater->restart_requested();
    };
  }
  const std::string token = access_token_;
  co_await sync_runtime(*api_, token, composite_, memory_, services_, claim);
  // Credentials whose save failed after a token renewal are saved with the next pass that can.
  const auto failed = co_await save_if_dirty();
  if (failed) {
    daemon_log()->warn(common::log_fields("state persistence failed", {{"error", failed->text()}}));
  }
}

boost::asio::awaitable<std::optional<EpochEnd>> DaemonRun::renew_api_token(EpochDeadlines& deadlines) {
  auto refreshed = co_await refresh(/*rotate=*/false, /*paused=*/false);
  if (!refreshed) {
    daemon_log()->info("shutting down during an API token refresh");
    co_return EpochShutdown{};
  }
  if (*refreshed) {
    const CredentialBundle& bundle = **refreshed;
    access_token_ = bundle.api_access_token;
    deadlines.api = session_deadline(bundle.api_access_expires_at_unix_ms, *handles_.clock);
    const std::string token = access_token_;
    co_await composite_->on_api_token(token);
    if (apply_credentials(state_, bundle)) state_dirty_ = true;
    // A failed save keeps the state dirty: the next renewal or pass tries again.
    const auto failed = co_await save_if_dirty();
    if (failed) {
      daemon_log()->warn(common::log_fields("state persistence failed", {{"error", failed->text()}}));
    }
    suspension_cleared();
    co_return std::nullopt;
  }
  ApiError& error = refreshed->error();
  if (const auto* denied = error.get_if<ApiError::SessionDenied>()) {
    if (client_core::is_organization_suspended(denied->error)) {
      if (shutdown_.is_cancelled()) co_return EpochShutdown{};
      const client_core::MachineIdentityError denial = denied->error;
      runtime::Select select;
      select.on(runtime::branch::cancelled(shutdown_), [] {})
          .on(runtime::branch::completes([this, &denial] { return notify_organization_suspended(denial); }),
              [] {});
      if (co_await select.run() == 0) co_return EpochShutdown{};
      co_return EpochSuspended{};
    }
    if (denied->error.is<client_core::MachineIdentityError::EpochMismatch>()) {
      daemon_log()->warn(common::log_fields("connection epoch is behind the API; rotating to resync",
                                            {{"error", denied->error.text()}}));
      co_return EpochRotate{};
    }
  }
  co_return std::move(error);
}

boost::asio::awaitable<EpochEnd> DaemonRun::run_connection_epoch(ControlConnection& connection,
                                                                 EpochDeadlines deadlines) {
  const HealthInputSource inputs = [composite = composite_, clock = handles_.clock] {
    return health_inputs(*composite, clock->now());
  };
  const ContactSink contact = [pair = reachability_, clock = handles_.clock] {
    set_reachable(pair, clock->now());
  };
  std::optional<EpochEnd> end;
  co_await beside_heartbeat(epoch_steps(connection, deadlines, end),
                            run_heartbeat(connection, inputs, contact, handles_.clock));
  if (!end) throw std::logic_error("the heartbeat ended its connection epoch");
  co_return std::move(*end);
}

// What the select's branches share with the loop that builds a select for each wait.
struct DaemonRun::EpochLoop {
  InventoryReportState inventory;
  InventoryReportOutcome reported;
  ChangeStream changes;
  // The sender of the stand-in for a change stream that ended, held so that the stand-in never wakes.
  std::optional<runtime::Sender<ChangeSignal>> silent_changes;
  // Set by the branch that saw an engine come back: the change stream is taken again.
  bool resubscribe = false;
};

boost::asio::awaitable<void> DaemonRun::epoch_steps(ControlConnection& connection, EpochDeadlines deadlines,
                                                    std::optional<EpochEnd>& end) {
  auto& clock = *handles_.clock;

  // Epoch start.
  auto inventory = InventoryReportState::for_epoch(handles_.client_version, state_.inventory_revision);
  auto reported = co_await report_inventory_now(inventory);
  co_await sync_pass();
  runtime::Interval sync_tick(handles_.clock, kSyncTickPeriod);
  (void)sync_tick.try_tick();
  EpochLoop epoch{std::move(inventory), reported, composite_->changes()};
  runtime::Interval engine_probe(handles_.clock, kEngineProbePeriod);
  (void)engine_probe.try_tick();

  bool probing = engine_ != EnginePresence::kPresent;
  while (!end) {
    if (engine_ != EnginePresence::kPresent && !probing) {
      // The probe was left out while an engine answered, and the branch that saw it go asked
      // already: its schedule starts over rather than delivering every tick missed since.
      engine_probe = runtime::Interval(handles_.clock, clock.now() + kEngineProbePeriod, kEngineProbePeriod);
    }
    probing = engine_ != EnginePresence::kPresent;
    runtime::Select select;
    select
        .on(runtime::branch::cancelled(shutdown_),
            [&] {
              daemon_log()->info("shutting down");
              end = EpochShutdown{};
            })
        .on(runtime::branch::deadline(clock, deadlines.api),
            [&]() -> boost::asio::awaitable<void> { end = co_await renew_api_token(deadlines); })
        .on(runtime::branch::deadline(clock, deadlines.control),
            [&] {
              daemon_log()->info("CONTROL credentials near expiry; rotating connection epoch");
              end = EpochRotate{};
            })
        .on(runtime::branch::recv(connection.commands()),
            [&](std::optional<ControlCommand> command) -> boost::asio::awaitable<void> {
              if (!command) {
                daemon_log()->warn("CONTROL subscription ended; rotating connection epoch");
                end = EpochRotate{};
                co_return;
              }
              // Every command already waiting is answered by the same pass.
              while (connection.commands().try_recv()) {
              }
              co_await sync_pass();
            })
        .on(runtime::branch::recv(epoch.changes),
            [&](std::optional<ChangeSignal> signal) { return on_executor_change(epoch, std::move(signal)); })
        .on(runtime::branch::tick(sync_tick),
            [&](runtime::Clock::time_point) { return on_sync_tick(epoch); });
    if (handles_.local_policy) {
      select.on(PolicyDiffers(*handles_.local_policy, epoch.reported.policy),
                [&](LocalPolicy) { return on_policy_change(epoch); });
    }
    if (engine_ != EnginePresence::kPresent) {
      select.on(runtime::branch::tick(engine_probe),
                [&](runtime::Clock::time_point) { return on_engine_probe(epoch); });
    }
    co_await select.run();
    if (epoch.resubscribe) {
      // A member's stream that ended while no engine answered is heard again; the stream is
      // replaced only here, where no select points into it.
      epoch.resubscribe = false;
      epoch.changes = composite_->changes();
      epoch.silent_changes.reset();
    }
  }
}

boost::asio::awaitable<void> DaemonRun::on_executor_change(EpochLoop& epoch,
                                                           std::optional<ChangeSignal> signal) {
  if (!signal) {
    daemon_log()->warn("executor change signal ended; the sync tick covers until the next epoch");
    auto [keep, never] = runtime::make_channel<ChangeSignal>(1);
    epoch.silent_changes.emplace(std::move(keep));
    epoch.changes = std::move(never);
    co_return;
  }
  // A member's stream that ends signals too, and the container executor's ends when its engine
  // goes: ask the engine now, so that a loss is seen at once and the probe serves from here until it
  // answers, instead of from the next tick on.
  if (engine_ == EnginePresence::kPresent) {
    const auto capabilities = inventory_capabilities(co_await composite_->engine_capabilities());
    if (judge_engine(capabilities) == EnginePresenceChange::kBecameAbsent) {
      epoch.reported = co_await report_inventory_now(epoch.inventory);
    }
  }
  co_await sync_pass();
}

boost::asio::awaitable<void> DaemonRun::on_sync_tick(EpochLoop& epoch) {
  auto collected = co_await collect_inventory();
  judge_engine(collected.capabilities);
  HostInventory normalized = collected;
  normalize_inventory(normalized);
  const bool unchanged =
      epoch.reported.accepted && epoch.inventory.accepted && *epoch.inventory.accepted == normalized;
  if (!unchanged) {
    const LocalPolicy policy = collected.local_policy.value_or(LocalPolicy{});
    const std::optional<std::string> token = access_token_;
    epoch.reported = co_await report_inventory(std::move(collected), *api_, token, epoch.inventory, policy,
                                               *handles_.clock);
  }
  co_await sync_pass();
}

boost::asio::awaitable<void> DaemonRun::on_policy_change(EpochLoop& epoch) {
  daemon_log()->info("local policy changed; reporting inventory");
  epoch.reported = co_await report_inventory_now(epoch.inventory);
  co_await sync_pass();
}

boost::asio::awaitable<void> DaemonRun::on_engine_probe(EpochLoop& epoch) {
  const auto capabilities = inventory_capabilities(co_await composite_->engine_capabilities());
  if (judge_engine(capabilities) != EnginePresenceChange::kBecamePresent) co_return;
  epoch.resubscribe = true;
  epoch.reported = co_await report_inventory_now(epoch.inventory);
  co_await sync_pass();
}

}  // namespace velkor::compute_core::daemon_detail
