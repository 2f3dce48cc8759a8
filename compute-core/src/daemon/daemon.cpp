#include "compute_core/daemon/daemon.h"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client_core/api_origin.h"
#include "client_core/onboarding_error.h"
#include "common/log.h"
#include "common/nkeys.h"
#include "compute_core/identity/persisted_state.h"
#include "compute_core/identity/session_refresh.h"

// GCC 12 reports Asio's coroutine frames (from aligned_alloc, released through the frame's own
// operator delete, which frees them) as mismatched once it inlines one coroutine into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velkor::compute_core {

namespace {

using client_core::ApiError;
using client_core::PersistedComputeState;

constexpr std::string_view kLogTarget = "velkor_compute_core::daemon";

auto log() {
  return common::logger(kLogTarget);
}

void set_reachability(runtime::WatchSender<Reachability>& sender, Reachability value) {
  // Watchers wake only on a real transition.
  sender.send_if_modified([value](Reachability& current) {
    if (current == value) return false;
    current = value;
    return true;
  });
}

// Puts reachability back to `Unknown` however the run ends (failure, cancellation, destruction).
class ReachabilityReset {
 public:
  explicit ReachabilityReset(std::shared_ptr<runtime::WatchSender<Reachability>> sender)
      : sender_(std::move(sender)) {}
  ReachabilityReset(const ReachabilityReset&) = delete;
  ReachabilityReset& operator=(const ReachabilityReset&) = delete;
  ~ReachabilityReset() { set_reachability(*sender_, Reachability::Unknown); }

 private:
  std::shared_ptr<runtime::WatchSender<Reachability>> sender_;
};

// A suspension met by the start's rotation: the refresh keeps waiting for the organization to come
// back. No executors run yet, so telling them is only the log line.
class SuspensionLog final : public SuspensionNotifier {
 public:
  boost::asio::awaitable<void> notify_organization_suspended(
      const client_core::MachineIdentityError& error) override {
    log()->warn(ApiError(ApiError::SessionDenied{error}).text());
    co_return;
  }
};

void fail(DaemonHandles& handles, const ApiError& error) {
  log()->error(common::log_fields("compute daemon stopped", {{"error", error.text()}}));
  handles.status->send(daemon_failure_status(error));
}

}  // namespace

ComputeStatus daemon_failure_status(const ApiError& error) {
  bool needs_recovery = error.is<ApiError::SeedUnusable>();
  if (const auto* denied = error.get_if<ApiError::SessionDenied>()) {
    needs_recovery = !client_core::is_organization_suspended(denied->error);
  }
  return ComputeStatus::failed(client_core::command_error_from_api(error), needs_recovery);
}

boost::asio::awaitable<void> run_daemon(PersistedComputeState state, DaemonHandles handles,
                                        runtime::CancellationToken shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;

  auto key = common::NKeyPair::from_seed_text(state.nkey_seed);
  if (!key) {
    fail(handles, ApiError::SeedUnusable{key.error().message()});
    co_return;
  }
  auto api = client_core::build_api_client(state.api_public_origin);
  if (!api) {
    fail(handles, ApiError(std::move(api.error())));
    co_return;
  }

  handles.status->send(ComputeStatus::running(identity_of(state)));
  ReachabilityReset reset_on_exit(handles.reachability);
  set_reachability(*handles.reachability, Reachability::Unknown);
  log()->info(common::log_fields("daemon starting for enrolled compute", {{"compute_id", state.compute_id}}));

  SuspensionLog suspension;
  const MachineSessionSource session = [&state] {
    return MachineSession{state.compute_id, state.session_id, state.connection_epoch};
  };
  auto refreshed = co_await (refresh_session_with_retry(*api, *key, session, suspension, /*rotate=*/true,
                                                        /*paused=*/false, *handles.clock) ||
                             shutdown.cancelled());
  if (refreshed.index() == 1) {
    log()->info("shutting down before a connection epoch was established");
    co_return;
  }
  auto& bundle = std::get<0>(refreshed);
  if (!bundle) {
    fail(handles, bundle.error());
    co_return;
  }

  // The refresh writes nothing itself; most refreshes change at least the epoch, but one that changes
  // nothing must not rewrite the file.
  if (apply_credentials(state, *bundle)) {
    auto saved = co_await handles.blocking->run(
        [&store = *handles.store, &state] { return store.save_persisted_state(state); });
    if (!saved) {
      fail(handles, ApiError(std::move(saved.error())));
      co_return;
    }
  }
  log()->info(common::log_fields("connection epoch established",
                                 {{"epoch", std::to_string(bundle->connection_epoch)}}));

  co_await shutdown.cancelled();
}

}  // namespace velkor::compute_core
