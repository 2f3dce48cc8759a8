/*
 * Runs an enrolled compute from start to stop. run_daemon builds a DaemonRun, whose start_up takes
 * the instance lock and builds the API client, host access and the composite; body then loops,
 * rotating the session, saving the credentials, connecting CONTROL and staying in an epoch until
 * it ends. The waits for a session refresh and a CONTROL connection race the shutdown token in a
 * select, and an empty result from them means shutdown. The steps share state_, access_token_ and
 * the reachability pair, and body and end_steps need the composite that start_up leaves behind.
 */
#include "compute_core/daemon/daemon.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "client_core/api_origin.h"
#include "common/log.h"
#include "compute_core/composite/composite_executor.h"
#include "compute_core/identity/onboarding_error.h"
#include "compute_core/identity/persisted_state.h"
#include "compute_core_internal.h"
#include "control/heartbeat.h"
#include "daemon/daemon_run.h"
#include "daemon/executor_disk_state.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "software_update/software_updater.h"

namespace velkor::compute_core {

namespace {

constexpr std::string_view kSessionGrantKeysRoute = "/api/signaling/platform-jwks";

// The watchdog runs beside the epochs until the body ends; it is abandoned through its token.
boost::asio::awaitable<void> watch_reachability(ReachabilityPair pair, std::shared_ptr<runtime::Clock> clock,
                                                runtime::CancellationToken stop) {
  runtime::Select select;
  // Whichever branch ends first ends the wait, so cancelling the token is enough to let run join
  // this task. The lambda may refer to pair and clock because both live in this coroutine's frame.
  select.on(runtime::branch::cancelled(stop), [] {})
      .on(runtime::branch::completes([&pair, &clock] { return reachability_watchdog(pair, clock); }), [] {});
  co_await select.run();
}

// Rethrowing is the only portable way to look inside an exception_ptr. The pointer must not be
// null; run calls this only after it has caught something.
std::string panic_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-string panic payload";
  }
}

}  // namespace

// Recovery is asked for when the seed cannot be used or the session was denied, except when the
// denial is an organization suspension; any other error leaves it false.
ComputeStatus daemon_failure_status(const ApiError& error) {
  bool needs_recovery = error.is<ApiError::SeedUnusable>();
  if (const auto* denied = error.get_if<ApiError::SessionDenied>()) {
    needs_recovery = !client_core::is_organization_suspended(denied->error);
  }
  return ComputeStatus::failed(command_error_from_api(error), needs_recovery);
}

// Turns a wall-clock expiry into a deadline on the given clock, kRenewalLead early. With now at
// 1,000 and the expiry at 601,000, 600,000 ms remain and the lead is taken off that. An expiry
// already past leaves 0 remaining.
runtime::Clock::time_point session_deadline(std::int64_t expires_at_unix_ms, const runtime::Clock& clock) {
  const std::int64_t now_ms = clock.unix_ms();
  std::int64_t remaining_ms = 0;
  // A clock before the Unix epoch is treated as standing at zero, so now at -5 and an expiry of
  // 1,000 give 1,000 ms. Subtracting a negative now could overflow for a very large expiry.
  if (now_ms < 0) {
    remaining_ms = std::max<std::int64_t>(expires_at_unix_ms, 0);
  } else if (expires_at_unix_ms > now_ms) {
    remaining_ms = expires_at_unix_ms - now_ms;
  }
  const auto remaining = std::chrono::milliseconds(remaining_ms);
  const auto lead = remaining > kRenewalLead ? remaining - kRenewalLead : std::chrono::milliseconds(0);
  // The floor applies to expired or nearly expired credentials too: if no more than kRenewalLead
  // remains, lead is zero and the wait becomes kShortestRenewalWait, which spaces out renewals
  // instead of making the deadline due at once.
  const auto wait = std::max<std::chrono::milliseconds>(lead, kShortestRenewalWait);
  return clock.deadline_after(std::chrono::duration_cast<runtime::Clock::duration>(wait));
}

namespace daemon_detail {

// The last two members are built from handles_, not from the parameter, which has been moved from
// by then. Members are initialized in declaration order, so handles_ has to stay declared ahead of
// them.
DaemonRun::DaemonRun(PersistedComputeState state, DaemonHandles handles, runtime::CancellationToken shutdown)
    : state_(std::move(state)),
      handles_(std::move(handles)),
      shutdown_(std::move(shutdown)),
      reachability_(make_reachability_pair(handles_.reachability)),
      services_{handles_.clock, std::make_shared<ExecutorDiskState>()} {}

// Only logs and publishes the failed status; the caller still has to end the run itself.
void DaemonRun::fail(const ApiError& error) {
  common::logger(kSupervisorLogTarget)
      ->error(common::log_fields("compute daemon stopped", {{"error", error.text()}}));
  handles_.status->send(daemon_failure_status(error));
}

// Returns false when the run must not go on to body. A failed lock, key or client has then already
// published its status, while a quit during address detection publishes none. Since end_steps is
// skipped in that case, anything built here that needs stopping must be stopped before returning.
boost::asio::awaitable<bool> DaemonRun::start_up() {
  // 1. The single-instance lock, before anything else: a second daemon on this identity takes no step.
  const std::filesystem::path state_file = handles_.store->state_path();
  auto locked = co_await handles_.blocking->run([&state_file] { return acquire_instance_lock(state_file); });
  if (!locked) {
    handles_.status->send(ComputeStatus::failed(
        client_core::CommandError{client_core::ErrorCode::unexpected, locked.error()}, false));
    co_return false;
  }
  // Kept in the member so that the lock outlives this coroutine; run releases it as its very last
  // step.
  lock_.emplace(std::move(*locked));

  // 2. Host access fills the description again once it has fetched one.
  if (handles_.supervisor) co_await handles_.supervisor->clear_machine_description();

  // 3. The machine key and the API client.
  auto key = common::NKeyPair::from_seed_text(state_.nkey_seed);
  if (!key) {
    fail(ApiError::SeedUnusable{key.error().message()});
    co_return false;
  }
  key_ = std::make_shared<const common::NKeyPair>(std::move(*key));
  auto api = client_core::build_api_client(state_.api_public_origin);
  if (!api) {
    fail(ApiError(std::move(api.error())));
    co_return false;
  }
  api_ = std::move(*api);

  // 4. Host access, with its local-policy watcher.
  if (handles_.host_access) {
    // Needs key_ and api_, so it cannot move above step 3. It comes before address detection,
    // which is why a quit there has to stop it.
    host_access_ = handles_.host_access(HostAccessInputs{
        key_, identity_of(state_), *api_, state_.api_public_origin + std::string(kSessionGrantKeysRoute),
        handles_.local_policy});
  }

  // 5 and 6. The container settings and the address workload containers advertise. Detection may
  // take a minute on a machine without a route; a quit meanwhile ends the run at once.
  settings_ = read_daemon_settings();
  RoutableProbe probe =
      handles_.routable_probe ? handles_.routable_probe : RoutableProbe(probe_routable_address);
  auto routable = co_await resolve_routable_address(settings_.advertise, *handles_.clock, shutdown_, probe);
  if (!routable) {
    // The composite does not exist yet, so host access is told directly here; later on end_steps
    // reaches the executors through the composite.
    if (host_access_) co_await host_access_->on_daemon_stopped();
    co_return false;
  }
  routable_ = *routable;
  log_advertised_address(settings_, routable_);

  // 7. The composite: host access now, the container executor once an engine answers.
  std::vector<std::shared_ptr<InstanceExecutor>> members;
  if (host_access_) members.push_back(host_access_);
  LateMemberFactory factory;
  if (handles_.container_executor) {
    // The inputs are captured by value, so a container executor built much later still gets the
    // settings and the address found at start-up, and the factory does not depend on this object.
    factory = [build = handles_.container_executor,
               inputs = container::ContainerExecutorInputs{
                   state_.compute_id, state_.workspace_id, state_.api_public_origin, state_file,
                   handles_.local_policy, settings_.port_pool, settings_.advertise, routable_}]() {
      return build(inputs);
    };
  }
  composite_ = std::make_shared<CompositeExecutor>(std::move(members), std::move(factory),
                                                   co_await boost::asio::this_coro::executor);

  // 8 and 9.
  if (handles_.supervisor) {
    co_await handles_.supervisor->register_host_access(host_access_, composite_);
    // Set only once the registration has completed, so that run unregisters exactly when there is
    // something to undo. host_access_ may be empty in the call above when no host access was
    // configured.
    registered_ = true;
  }
  handles_.status->send(ComputeStatus::running(identity_of(state_)));
  co_return true;
}

// The outer optional is empty when shutdown came first; otherwise the inner expected holds the new
// credentials or the error that ended the attempts. Callers must test the outer level before
// looking at the inner one.
boost::asio::awaitable<std::optional<std::expected<CredentialBundle, ApiError>>> DaemonRun::refresh(
    bool rotate, bool paused) {
  if (shutdown_.is_cancelled()) co_return std::nullopt;
  // Passed as a function rather than a value, so each call reads the session and epoch state_
  // holds at that moment.
  const MachineSessionSource session = [this] {
    return MachineSession{state_.compute_id, state_.session_id, state_.connection_epoch};
  };
  std::optional<std::expected<CredentialBundle, ApiError>> refreshed;
  auto attempt = [&] {
    return refresh_session_with_retry(*api_, *key_, session, *this, rotate, paused, *handles_.clock);
  };
  runtime::Select select;
  // The index of the winning branch is not needed: refreshed stays empty unless the attempt
  // completed.
  select.on(runtime::branch::cancelled(shutdown_), [] {})
      .on(runtime::branch::completes(attempt),
          [&refreshed](std::expected<CredentialBundle, ApiError> outcome) {
            refreshed = std::move(outcome);
          });
  co_await select.run();
  co_return std::move(refreshed);
}

boost::asio::awaitable<void> DaemonRun::notify_organization_suspended(
    const client_core::MachineIdentityError& error) {
  const ApiError denial = ApiError::SessionDenied{error};
  daemon_log()->warn(denial.text());
  // The executors are told first, so the failed status is published only after they have handled
  // the suspension.
  co_await composite_->on_organization_suspended();
  handles_.status->send(daemon_failure_status(denial));
}

void DaemonRun::suspension_cleared() {
  const ComputeIdentity identity = identity_of(state_);
  // The check and the change happen in one step on the current status. Only a failure carrying the
  // suspension code goes back to running; another failure, or a status that is already running, is
  // left as it is.
  handles_.status->send_if_modified([&identity](ComputeStatus& status) {
    const auto* failed = status.get_if<ComputeStatus::Failed>();
    if (!failed || failed->failure.code != client_core::ErrorCode::organizationSuspended) return false;
    status = ComputeStatus::running(identity);
    return true;
  });
}

// Returns the error of a failed save and leaves state_dirty_ set, so a later call tries again. An
// empty result means that the state is saved or had nothing to save.
boost::asio::awaitable<std::optional<StoreError>> DaemonRun::save_if_dirty() {
  if (!state_dirty_) co_return std::nullopt;
  // The job works on references to the store and state_, so state_ must not be changed until this
  // wait is over.
  auto saved = co_await handles_.blocking->run(
      [&store = *handles_.store, &state = state_] { return store.save_persisted_state(state); });
  if (!saved) co_return std::move(saved.error());
  state_dirty_ = false;
  co_return std::nullopt;
}

void DaemonRun::take_credentials(const CredentialBundle& bundle) {
  const std::uint64_t stored = state_.connection_epoch;
  // The epoch expected after a rotation. With 7 stored, an answer of 8 passes quietly and 9 logs a
  // resync. At the largest value the sum stays put, since wrapping to 0 would make the comparison
  // below report a false jump.
  const std::uint64_t next = stored == std::numeric_limits<std::uint64_t>::max() ? stored : stored + 1;
  if (bundle.connection_epoch > next) {
    daemon_log()->warn(common::log_fields(
        "connection epoch resynced: the API was ahead of this machine (a lost rotation answer, or a second "
        "process holding this identity)",
        {{"from", std::to_string(stored)}, {"to", std::to_string(bundle.connection_epoch)}}));
  }
  // Most refreshes change at least the epoch, but one that changes nothing must not rewrite the file.
  if (apply_credentials(state_, bundle)) state_dirty_ = true;
}

// Empty when shutdown won the race. The bundle and signer are taken by reference, so the caller
// has to keep both alive until this returns.
boost::asio::awaitable<std::optional<ControlConnectOutcome>> DaemonRun::connect_for_epoch(
    runtime::Clock::time_point deadline, const CredentialBundle& bundle, const NatsNonceSigner& signer) {
  const ControlConnectSettings settings{
      handles_.blocking, handles_.clock,
      [pair = reachability_, clock = handles_.clock] { set_reachable(pair, clock->now()); },
      handles_.control_reconnect};
  std::optional<ControlConnectOutcome> outcome;
  auto connect = [&] { return connect_control(deadline, bundle, signer, settings); };
  runtime::Select select;
  select.on(runtime::branch::cancelled(shutdown_), [] {})
      .on(runtime::branch::completes(connect),
          [&outcome](ControlConnectOutcome connected) { outcome = std::move(connected); });
  co_await select.run();
  co_return std::move(outcome);
}

boost::asio::awaitable<EpochEnd> DaemonRun::run_online_epoch(ControlConnection& connection,
                                                             EpochDeadlines deadlines) {
  auto& clock = *handles_.clock;
  auto first = co_await publish_presence(connection, PresenceState::kOnline, clock);
  // A failed first publish does not end the epoch; it merely does not count as a contact, so only
  // a success marks the compute reachable here.
  if (!first) {
    daemon_log()->warn(
        common::log_fields("first presence publish failed", {{"error", first.error().text()}}));
  } else {
    set_reachable(reachability_, clock.now());
  }
  co_return co_await run_connection_epoch(connection, deadlines);
}

// Each pass of the loop is one connection epoch. Shutdown returns a value and a fatal error
// returns unexpected, while expired CONTROL credentials, a rotation and a suspension lead to
// another pass with a fresh rotation.
boost::asio::awaitable<std::expected<void, ApiError>> DaemonRun::body() {
  auto& clock = *handles_.clock;
  daemon_log()->info(
      common::log_fields("daemon starting for enrolled compute", {{"compute_id", state_.compute_id}}));
  // Set before the loop and not on each pass, so what is known about the engine carries over from
  // one epoch to the next.
  engine_ = EnginePresence::kUndetermined;
  bool already_notified = false;
  const NatsNonceSigner signer = control_nonce_signer(key_);

  for (;;) {
    auto refreshed = co_await refresh(/*rotate=*/true, already_notified);
    if (!refreshed) {
      daemon_log()->info("shutting down before a connection epoch was established");
      co_return std::expected<void, ApiError>{};
    }
    if (!*refreshed) co_return std::unexpected(std::move(refreshed->error()));
    CredentialBundle bundle = std::move(**refreshed);
    take_credentials(bundle);
    const auto failed = co_await save_if_dirty();
    // A failed save ends the run here, before the rotated credentials are used for a connection.
    // This is stricter than a renewal within an epoch, which logs the failure and goes on.
    if (failed) co_return std::unexpected(ApiError(*failed));

    suspension_cleared();
    // The control deadline stays empty until it is set below, which has to happen before
    // connect_for_epoch uses it.
    EpochDeadlines deadlines{session_deadline(bundle.api_access_expires_at_unix_ms, clock), {}};
    access_token_ = bundle.api_access_token;
    const std::string token = access_token_;
    co_await composite_->on_api_token(token);
    deadlines.control = session_deadline(bundle.nats_expires_at_unix_ms, clock);
    daemon_log()->info(common::log_fields("connection epoch established",
                                          {{"epoch", std::to_string(bundle.connection_epoch)}}));
    // The refresh succeeded, so a later suspension counts as new and has to be announced again.
    already_notified = false;

    if (shutdown_.is_cancelled()) {
      daemon_log()->info("shutting down before a CONTROL connection was established");
      co_return std::expected<void, ApiError>{};
    }
    auto outcome = co_await connect_for_epoch(deadlines.control, bundle, signer);
    if (!outcome) {
      daemon_log()->info("shutting down before a CONTROL connection was established");
      co_return std::expected<void, ApiError>{};
    }
    ControlConnectOutcome& connected = *outcome;
    if (std::holds_alternative<ControlExpired>(connected)) {
      daemon_log()->warn("CONTROL credentials expired before the broker became reachable");
      continue;
    }
    if (auto* refused = std::get_if<ControlRefused>(&connected)) {
      co_return std::unexpected(
          ApiError(ApiError::Control{ApiError::ControlFailure::kProtocol, refused->error}));
    }
    ControlConnection connection = std::move(std::get<ControlConnection>(connected));

    auto ended = co_await run_online_epoch(connection, deadlines);
    // An error closes the connection without publishing a disconnect presence; the other endings
    // that do publish one must do so before close, while the connection can still carry it.
    if (auto* error = std::get_if<ApiError>(&ended)) {
      connection.close();
      co_return std::unexpected(std::move(*error));
    }
    if (std::holds_alternative<EpochShutdown>(ended)) {
      co_await publish_disconnect_presence(connection, clock);
      connection.close();
      co_return std::expected<void, ApiError>{};
    }
    if (std::holds_alternative<EpochSuspended>(ended)) {
      co_await publish_disconnect_presence(connection, clock);
      // Handed to the next refresh as its paused argument, because renew_api_token has already
      // announced this suspension.
      already_notified = true;
    }
    connection.close();
  }
}

// At most one argument is non-null: the panic message if body threw, otherwise its outcome. The
// final status goes out last, after the executors and the updater have stopped; an outcome without
// an error publishes none here.
boost::asio::awaitable<void> DaemonRun::end_steps(const std::expected<void, ApiError>* outcome,
                                                  const std::string* panic_message) {
  co_await composite_->on_daemon_stopped();
  reset_reachability(reachability_);
  if (handles_.software_updater) co_await handles_.software_updater->stop();
  if (panic_message) {
    common::logger(kSupervisorLogTarget)
        ->error(common::log_fields("compute daemon panicked", {{"message", *panic_message}}));
    handles_.status->send(
        ComputeStatus::failed(client_core::CommandError{client_core::ErrorCode::unexpected,
                                                        "the compute daemon panicked: " + *panic_message},
                              false));
  } else if (outcome && !*outcome) {
    fail(outcome->error());
  }
}

boost::asio::awaitable<void> DaemonRun::run() {
  const bool started = co_await start_up();
  if (started) {
    // Reachability starts unknown with the run, and the watchdog's first lease starts now.
    begin_reachability(reachability_, handles_.clock->now());
    runtime::CancellationToken watchdog_stop;
    auto watchdog = runtime::spawn(co_await boost::asio::this_coro::executor,
                                   watch_reachability(reachability_, handles_.clock, watchdog_stop));

    std::optional<std::expected<void, ApiError>> outcome;
    // A coroutine cannot await inside a catch handler, so the exception is kept here and the end
    // steps run after the handler.
    std::exception_ptr panic;
    try {
      outcome = co_await body();
    } catch (...) {
      // A caught exception stands for a panic of the body.
      panic = std::current_exception();
    }
    watchdog_stop.cancel();
    // The watchdog must be finished before end_steps resets the reachability pair, or it could
    // still act on the pair after the reset.
    co_await watchdog.join();
    if (panic) {
      const std::string message = panic_text(panic);
      co_await end_steps(nullptr, &message);
    } else {
      co_await end_steps(&*outcome, nullptr);
    }
  }
  if (registered_) co_await handles_.supervisor->unregister_host_access();
  // Done however the run ended, so that other holders of the token also learn that the daemon is
  // gone.
  shutdown_.cancel();
  // Released last: a second daemon on this identity cannot get past its first step until this one
  // has unregistered.
  lock_.reset();
}

}  // namespace daemon_detail

boost::asio::awaitable<void> run_daemon(PersistedComputeState state, DaemonHandles handles,
                                        runtime::CancellationToken shutdown) {
  // The run lives in this coroutine's frame, so it outlasts the tasks and lambdas that point back
  // to it while run is awaited.
  daemon_detail::DaemonRun run(std::move(state), std::move(handles), std::move(shutdown));
  co_await run.run();
}

}  // namespace velkor::compute_core
