#pragma once

// The one supervisor of the process: it owns the compute daemon's lifetime and the values the
// interface observes, and is shared by reference counting with every command and forwarder.
//
// Locks: the daemon slot is an asynchronous mutex held by start, sign-out, enrolment and recovery for
// their whole run (across network requests), so they never overlap; the sign-in slot guards itself
// and is never used while the daemon slot is held. Credential-store and file work runs on the
// blocking pool.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client_core/command_error.h"
#include "client_core/sign_in/sign_in_slot.h"
#include "compute_core/daemon/compute_status.h"
#include "compute_core/identity/persisted_compute_state.h"
#include "compute_core/identity/state_store.h"
#include "compute_core/local_policy/local_policy.h"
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
  // The resolved API origin, used where no stored state names one.
  std::string api_origin;
  // `local-policy.json` and the policy the setup step loaded from it.
  std::filesystem::path local_policy_path;
  compute_core::LocalPolicy local_policy;
  // This program's version, which the daemon reports with the inventory.
  std::string client_version = "0.0.0";
};

class ComputeSupervisor {
 public:
  using DaemonSlot = runtime::AsyncMutex<std::optional<DaemonHandle>>;

  explicit ComputeSupervisor(SupervisorOptions options);
  ComputeSupervisor(const ComputeSupervisor&) = delete;
  ComputeSupervisor& operator=(const ComputeSupervisor&) = delete;

  // Loads the stored state on the blocking pool under the daemon slot and starts the daemon with it.
  // No state: status `not_enrolled`. A store error: status `failed` with the error's command code,
  // with recovery offered only for a missing machine key. Does nothing while a daemon runs.
  boost::asio::awaitable<void> start();

  // Makes the state's owner the consent owner, spawns a daemon run with a new token and returns its
  // handle at once; the caller keeps it in the daemon slot.
  DaemonHandle start_daemon(compute_core::PersistedComputeState state);

  // Cancels the daemon's token and waits until its task has ended; nothing without a handle.
  static boost::asio::awaitable<void> stop_daemon(std::optional<DaemonHandle> handle);

  // Stops the daemon, then removes the stored state and seed on the blocking pool; the status turns
  // `not_enrolled`. A failed removal leaves the status `failed` and answers its command error.
  boost::asio::awaitable<std::expected<void, client_core::CommandError>> sign_out();

  // Stops the daemon in the slot, if any (the program's quit).
  boost::asio::awaitable<void> shutdown();

  // Empties the sign-in slot as a cancel does: after a successful enrolment or restore.
  void forget_sign_in();

  DaemonSlot& daemon_slot() { return daemon_slot_; }
  compute_core::ComputeStateStore& store() { return *store_; }
  client_core::SignInSlot& sign_in_slot() { return sign_in_slot_; }
  runtime::BlockingPool& blocking() { return *blocking_; }
  const std::string& api_origin() const { return api_origin_; }

  runtime::WatchReceiver<compute_core::ComputeStatus> status() const { return status_->subscribe(); }
  // Replaces the status; for the operations that leave no daemon to tell the truth.
  void publish_status(compute_core::ComputeStatus status) { status_->send(std::move(status)); }
  runtime::WatchReceiver<compute_core::Reachability> reachability() const {
    return reachability_->subscribe();
  }
  // The policy commands save through the store (on the blocking pool); host access, the daemon and
  // the interface read the watch.
  compute_core::LocalPolicyStore& local_policy_store() { return *local_policy_; }
  runtime::WatchReceiver<compute_core::LocalPolicy> local_policy() const { return local_policy_->subscribe(); }

  // The platform user whose viewers are admitted without a consent prompt.
  std::optional<std::string> consent_owner() const;

 private:
  boost::asio::any_io_executor executor_;
  runtime::BlockingPool* blocking_;
  std::shared_ptr<compute_core::ComputeStateStore> store_;
  std::shared_ptr<runtime::Clock> clock_;
  std::string api_origin_;
  std::string client_version_;

  DaemonSlot daemon_slot_;
  client_core::SignInSlot sign_in_slot_;
  std::shared_ptr<runtime::WatchSender<compute_core::ComputeStatus>> status_;
  std::shared_ptr<runtime::WatchSender<compute_core::Reachability>> reachability_;
  std::shared_ptr<compute_core::LocalPolicyStore> local_policy_;

  mutable std::mutex consent_owner_mutex_;
  std::optional<std::string> consent_owner_;
};

}  // namespace velkor::desktop_core
