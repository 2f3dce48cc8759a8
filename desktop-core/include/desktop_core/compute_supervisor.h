#pragma once

// The one supervisor of the process: it owns the compute daemon's lifetime, the shared objects that
// outlive one daemon run (state store, consent broker, executor slot) and the values the interface
// observes, and is shared by reference counting with every command and forwarder.
//
// Locks, in nesting order: the daemon slot is an asynchronous mutex held by start, sign-out,
// enrolment, recovery and quit for their whole run (across network requests and the daemon's stop),
// so they never overlap; inside it only the consent owner lock or the description lock, briefly. The
// executor slot and the sign-in slot guard themselves and are never taken while this supervisor holds
// the daemon slot. Credential-store and file work runs on the blocking pool.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client_core/command_error.h"
#include "client_core/sign_in/sign_in_slot.h"
#include "compute_core/daemon/compute_status.h"
#include "compute_core/daemon/daemon.h"
#include "compute_core/executor/instance_executor.h"
#include "compute_core/identity/persisted_compute_state.h"
#include "compute_core/identity/state_store.h"
#include "compute_core/local_policy/local_policy.h"
#include "compute_core/reachability/reachability.h"
#include "desktop_core/app_preferences.h"
#include "desktop_core/consent_broker.h"
#include "desktop_core/live_sessions.h"
#include "desktop_core/machine_description.h"
#include "platform/opener.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"
#include "runtime/spawn.h"
#include "runtime/watch.h"

namespace velkor::desktop_core {

// The running compute daemon. Dropping a handle (or assigning another over it) cancels the daemon's
// token, so a forgotten daemon ends on its own instead of running beside the next one; it does not
// wait for the task to end: stop_daemon does both. A moved-from handle cancels nothing.
class DaemonHandle {
 public:
  DaemonHandle(runtime::CancellationToken token, runtime::JoinHandle<void> task);
  DaemonHandle(DaemonHandle&& other) noexcept;
  DaemonHandle& operator=(DaemonHandle&& other) noexcept;
  DaemonHandle(const DaemonHandle&) = delete;
  DaemonHandle& operator=(const DaemonHandle&) = delete;
  ~DaemonHandle();

  runtime::CancellationToken token;
  runtime::JoinHandle<void> task;

 private:
  // Copies of a token share its state, so only the handle that owns the run may cancel it.
  bool owns_run_ = true;
};

class ComputeSupervisor;

struct SupervisorOptions {
  // Where the daemon and the sign-in tasks run.
  boost::asio::any_io_executor executor;
  // Carries file, credential-store and HTTP work; must outlive the supervisor.
  runtime::BlockingPool* blocking = nullptr;
  // The store of `compute-state.json` and the machine key's seed.
  std::shared_ptr<compute_core::ComputeStateStore> store;
  // Measures the daemon's and the sign-in's waits.
  std::shared_ptr<runtime::Clock> clock;
  // Opens the sign-in's verification page.
  std::shared_ptr<platform::Opener> opener;
  // The resolved API origin, used only where no stored state names one: a running machine's origin is
  // its state's, so the supervisor keeps this for nothing but that fallback.
  std::string api_origin;
  // `local-policy.json` and the policy the setup step loaded from it.
  std::filesystem::path local_policy_path;
  compute_core::LocalPolicy local_policy;
  // This program's version, which the daemon reports with the inventory.
  std::string client_version = "0.0.0";
  // `compute-state.provenance.key`; empty: the one beside the state file, where the container executor
  // looks for it. Sign-out removes it with the records derived from its path.
  std::filesystem::path provenance_key_path;
  // `app-preferences.json` and the preferences start-up read from it; none: the defaults, saved beside
  // the state file.
  std::shared_ptr<PreferencesHandle> preferences;
  // Gives each daemon run the builder of its host access; empty: runs without host access.
  std::function<compute_core::HostAccessBuilder(ComputeSupervisor&)> host_access;
};

// What a running daemon registered: its host access (none when the run has none) and its composite
// executor. Holders take new references and release the slot at once.
struct RunningExecutors {
  std::shared_ptr<compute_core::InstanceExecutor> host_access;
  std::shared_ptr<compute_core::InstanceExecutor> composite;
};

class ComputeSupervisor {
 public:
  using DaemonSlot = runtime::AsyncMutex<std::optional<DaemonHandle>>;
  using ExecutorSlot = runtime::AsyncMutex<std::optional<RunningExecutors>>;

  explicit ComputeSupervisor(SupervisorOptions options);
  ComputeSupervisor(const ComputeSupervisor&) = delete;
  ComputeSupervisor& operator=(const ComputeSupervisor&) = delete;

  // Loads the stored state on the blocking pool under the daemon slot and starts the daemon with it.
  // No state: status `not_enrolled`. A store error: status `failed` with the error's command code,
  // with recovery offered only for a missing machine key. Does nothing while a daemon runs. Logs
  // nothing: the status tells the interface.
  boost::asio::awaitable<void> start();

  // The stored state, read on the blocking pool; a load that throws ends the process.
  boost::asio::awaitable<
      std::expected<std::optional<compute_core::PersistedComputeState>, compute_core::StoreError>>
  load_compute_state();

  // Makes the state's owner the consent owner, spawns a daemon run with a new token and returns its
  // handle at once; the caller keeps it in the daemon slot.
  DaemonHandle start_daemon(compute_core::PersistedComputeState state);

  // Cancels the daemon's token and waits until its task has ended; nothing without a handle.
  static boost::asio::awaitable<void> stop_daemon(std::optional<DaemonHandle> handle);

  // Under the daemon slot: stops the daemon, empties the machine description, then removes the stored
  // state and seed on the blocking pool. Only once they are gone are the runtime pins and the
  // provenance marker and key removed (a failure there is a warning) and the status `not_enrolled`.
  // A failed removal of the state leaves the status `failed` and answers its command error; the pins
  // and provenance files stay.
  boost::asio::awaitable<std::expected<void, client_core::CommandError>> sign_out();

  // Stops the daemon in the slot, if any (the program's quit).
  boost::asio::awaitable<void> shutdown();

  // Empties the sign-in slot as a cancel does: after a successful enrolment or restore.
  void forget_sign_in();

  DaemonSlot& daemon_slot() { return daemon_slot_; }
  compute_core::ComputeStateStore& store() { return *store_; }
  client_core::SignInSlot& sign_in_slot() { return sign_in_slot_; }
  runtime::BlockingPool& blocking() { return *blocking_; }
  // The origin where no stored state names one (see SupervisorOptions::api_origin).
  const std::string& api_origin() const { return api_origin_; }

  runtime::WatchReceiver<compute_core::ComputeStatus> status() const { return status_->subscribe(); }
  // Replaces the status; for the operations that leave no daemon to tell the truth.
  void publish_status(compute_core::ComputeStatus status) { status_->send(std::move(status)); }
  runtime::WatchReceiver<compute_core::Reachability> reachability() const {
    return reachability_->subscribe();
  }
  // The policy commands save through the store (on the blocking pool); host access, the daemon and
  // the interface read the watch.
  std::shared_ptr<compute_core::LocalPolicyStore> local_policy_store() const { return local_policy_; }
  runtime::WatchReceiver<compute_core::LocalPolicy> local_policy() const {
    return local_policy_->subscribe();
  }

  // The following are handed to each run's host access, and read by the interface.
  std::shared_ptr<ConsentBroker> consent_broker() const { return consent_; }
  std::shared_ptr<LiveSessionsHandle> live_sessions() const { return live_sessions_; }
  std::shared_ptr<MachineDescriptionHandle> machine_description() const { return description_; }
  // The interface's own preferences; never handed to a daemon run.
  std::shared_ptr<PreferencesHandle> preferences() const { return preferences_; }

  // The platform user whose viewers are admitted without a consent prompt (the broker's owner).
  std::optional<std::string> consent_owner() const { return consent_->owner(); }

  ExecutorSlot& executor_slot() { return *executor_slot_; }
  // Copies of what the running daemon registered; none while no daemon has built its executors.
  boost::asio::awaitable<std::optional<RunningExecutors>> running_executors();

 private:
  boost::asio::any_io_executor executor_;
  runtime::BlockingPool* blocking_;
  std::shared_ptr<compute_core::ComputeStateStore> store_;
  std::shared_ptr<runtime::Clock> clock_;
  std::string api_origin_;
  std::string client_version_;
  std::filesystem::path provenance_key_path_;
  std::function<compute_core::HostAccessBuilder(ComputeSupervisor&)> host_access_;

  DaemonSlot daemon_slot_;
  client_core::SignInSlot sign_in_slot_;
  std::shared_ptr<runtime::WatchSender<compute_core::ComputeStatus>> status_;
  std::shared_ptr<runtime::WatchSender<compute_core::Reachability>> reachability_;
  std::shared_ptr<compute_core::LocalPolicyStore> local_policy_;
  std::shared_ptr<PreferencesHandle> preferences_;
  std::shared_ptr<ConsentBroker> consent_;
  std::shared_ptr<LiveSessionsHandle> live_sessions_;
  std::shared_ptr<MachineDescriptionHandle> description_;
  std::shared_ptr<ExecutorSlot> executor_slot_;
  // What each daemon run registers with and clears through; holds the slot and the description
  // handle, not the supervisor.
  std::shared_ptr<compute_core::SupervisorLink> link_;
};

}  // namespace velkor::desktop_core
