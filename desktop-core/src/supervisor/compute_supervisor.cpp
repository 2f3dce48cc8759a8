/*
 * Runs the compute daemon for the identity kept in the state store, and removes that identity at
 * sign-out. Starting, signing out and shutting down each hold the lock of `daemon_slot_` across
 * their awaits, so none of them sees another's work half done. The daemon reports through the
 * shared status and reachability watches and registers its executors through a link object, from
 * which `running_executors` later hands them out. Store calls go to the blocking pool, where a
 * store error comes back as a value but a throw ends the process.
 */
#include "desktop_core/compute_supervisor.h"

#include <system_error>
#include <utility>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "compute_core/container/provenance.h"
#include "compute_core/identity/onboarding_error.h"
#include "supervisor/fatal_blocking_job.h"

// GCC 12 destroys a closure or aggregate built in place as an argument of a coroutine call inside a
// co_await twice; the jobs handed to the blocking pool therefore capture only references (the store
// outlives every call) and arguments are named before they are passed.

namespace velkor::desktop_core {

namespace {

using compute_core::ComputeStatus;
using compute_core::Reachability;
using compute_core::StoreError;

constexpr std::string_view kSupervisorTarget = "velkor_desktop_core::supervisor";

// Keeps only the sending half; the receiver made with it is destroyed on return. Shared ownership
// lets the supervisor and a daemon run publish through the same watch.
template <class T>
std::shared_ptr<runtime::WatchSender<T>> make_shared_watch(T initial) {
  auto [sender, receiver] = runtime::make_watch<T>(std::move(initial));
  return std::make_shared<runtime::WatchSender<T>>(std::move(sender));
}

// The face each daemon run registers its executors with and clears the description through.
class SupervisorSlots final : public compute_core::SupervisorLink {
 public:
  SupervisorSlots(std::shared_ptr<ComputeSupervisor::ExecutorSlot> executors,
                  std::shared_ptr<MachineDescriptionHandle> description)
      : executors_(std::move(executors)), description_(std::move(description)) {}

  boost::asio::awaitable<void> clear_machine_description() override { co_await description_->clear(); }

  // Both executors are stored under one lock, so a reader finds the pair or nothing. A second
  // registration replaces the first.
  boost::asio::awaitable<void> register_host_access(
      std::shared_ptr<compute_core::InstanceExecutor> host_access,
      std::shared_ptr<compute_core::InstanceExecutor> composite) override {
    auto slot = co_await executors_->lock();
    *slot = RunningExecutors{std::move(host_access), std::move(composite)};
  }

  boost::asio::awaitable<void> unregister_host_access() override {
    auto slot = co_await executors_->lock();
    slot->reset();
  }

 private:
  // Shared with the supervisor, so a link that a daemon run still holds never points at a
  // destroyed slot or description.
  std::shared_ptr<ComputeSupervisor::ExecutorSlot> executors_;
  std::shared_ptr<MachineDescriptionHandle> description_;
};

// A configured path wins; an empty one means the path is derived from that of the state file.
std::filesystem::path provenance_key_beside(const compute_core::ComputeStateStore& store,
                                            std::filesystem::path configured) {
  if (!configured.empty()) return configured;
  return compute_core::container::provenance_key_path(store.state_path());
}

// Without a configured handle, one is made from default-valued preferences and a path in the state
// file's own directory.
std::shared_ptr<PreferencesHandle> preferences_or_defaults(const compute_core::ComputeStateStore& store,
                                                           std::shared_ptr<PreferencesHandle> configured) {
  if (configured) return configured;
  return std::make_shared<PreferencesHandle>(store.state_path().parent_path() / kAppPreferencesFileName,
                                             AppPreferences{});
}

// Records that belonged to the signed-out identity only; what is already gone is not an error.
void remove_identity_record(const std::filesystem::path& path, bool whole_tree, std::string_view warning) {
  // The error-code overloads are used so that a failed removal does not throw: the stored identity
  // is already cleared by then, and sign-out has to go on to its last steps.
  std::error_code error;
  if (whole_tree) {
    std::filesystem::remove_all(path, error);
  } else {
    std::filesystem::remove(path, error);
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    common::logger(kSupervisorTarget)
        ->warn(common::log_fields(warning, {{"error", error.message()}, {"path", path.string()}}));
  }
}

// The runtime pin store, then the provenance marker, then the provenance key.
void remove_identity_records(const std::filesystem::path& provenance_key) {
  // The pins are removed as a whole tree, the other two as single files. Each failure is only
  // logged, so one record that cannot be removed does not keep the next from being tried.
  remove_identity_record(compute_core::docker::runtime_pins_path(provenance_key), true,
                         "cannot remove the runtime pins; delete them by hand");
  remove_identity_record(compute_core::docker::provenance_marker_path(provenance_key), false,
                         "cannot remove the provenance key; delete it by hand");
  remove_identity_record(provenance_key, false, "cannot remove the provenance key; delete it by hand");
}

}  // namespace

DaemonHandle::DaemonHandle(runtime::CancellationToken token, runtime::JoinHandle<void> task)
    : token(std::move(token)), task(std::move(task)) {}

// The token is copied, but the duty to cancel moves: `owns_run_` turns false in the source.
// Otherwise destroying the moved-from handle would cancel the run just handed over.
DaemonHandle::DaemonHandle(DaemonHandle&& other) noexcept
    : token(other.token), task(std::move(other.task)), owns_run_(std::exchange(other.owns_run_, false)) {}

DaemonHandle& DaemonHandle::operator=(DaemonHandle&& other) noexcept {
  if (this != &other) {
    // A run this handle still owns is cancelled before it is overwritten, as the destructor would
    // do, but its end is not awaited.
    if (owns_run_) token.cancel();
    token = other.token;
    task = std::move(other.task);
    owns_run_ = std::exchange(other.owns_run_, false);
  }
  return *this;
}

// Only asks the run to end, since a destructor cannot await it. Code that needs the daemon gone
// goes through `stop_daemon`.
DaemonHandle::~DaemonHandle() {
  if (owns_run_) token.cancel();
}

// `provenance_key_path_` and `preferences_` read `*store_`, and `link_` shares `executor_slot_`
// and `description_`. Members are initialised in the order the class declares them, so those they
// depend on must be declared first. `options.store` must not be null.
ComputeSupervisor::ComputeSupervisor(SupervisorOptions options)
    : executor_(options.executor),
      blocking_(options.blocking),
      store_(std::move(options.store)),
      clock_(options.clock),
      api_origin_(std::move(options.api_origin)),
      client_version_(std::move(options.client_version)),
      provenance_key_path_(provenance_key_beside(*store_, std::move(options.provenance_key_path))),
      host_access_(std::move(options.host_access)),
      sign_in_slot_(client_core::SignInServices{options.executor, options.clock, std::move(options.opener)}),
      status_(make_shared_watch(ComputeStatus::not_enrolled())),
      reachability_(make_shared_watch(Reachability::kUnknown)),
      local_policy_(std::make_shared<compute_core::LocalPolicyStore>(std::move(options.local_policy_path),
                                                                     options.local_policy)),
      preferences_(preferences_or_defaults(*store_, std::move(options.preferences))),
      consent_(std::make_shared<ConsentBroker>(options.clock)),
      live_sessions_(std::make_shared<LiveSessionsHandle>()),
      description_(std::make_shared<MachineDescriptionHandle>()),
      executor_slot_(std::make_shared<ExecutorSlot>()),
      link_(std::make_shared<SupervisorSlots>(executor_slot_, description_)) {}

// A filled slot makes this a no-op, whether or not the task in it has already ended. The lock is
// held while the state loads, so two calls at once cannot start two daemons.
boost::asio::awaitable<void> ComputeSupervisor::start() {
  auto slot = co_await daemon_slot_.lock();
  if (*slot) co_return;
  auto loaded = co_await load_compute_state();
  if (!loaded) {
    // Read before the error is moved into the status below.
    const bool missing_key = loaded.error().is<StoreError::MissingMachineKey>();
    status_->send(ComputeStatus::failed(compute_core::command_error_from_store(std::move(loaded.error())),
                                        missing_key));
    co_return;
  }
  // Two layers: the outer one is a failed load, the inner one a store with no identity, which is
  // an ordinary state and no failure.
  if (!*loaded) {
    status_->send(ComputeStatus::not_enrolled());
    co_return;
  }
  *slot = start_daemon(std::move(**loaded));
}

boost::asio::awaitable<std::expected<std::optional<compute_core::PersistedComputeState>, StoreError>>
ComputeSupervisor::load_compute_state() {
  auto load = [&store = *store_] { return store.load_persisted_state(); };
  co_return co_await run_blocking_or_abort(*blocking_, std::move(load), "state load panicked");
}

// The caller has to keep the returned handle: one that owns its run cancels it when dropped.
DaemonHandle ComputeSupervisor::start_daemon(compute_core::PersistedComputeState state) {
  // Set before the spawn, so the broker knows the owner by the time the daemon runs, and before
  // `state` is moved away.
  consent_->set_owner(state.owner_user_id);
  runtime::CancellationToken token;
  compute_core::DaemonHandles handles{store_,    status_, reachability_,
                                      blocking_, clock_,  local_policy_->subscribe()};
  handles.client_version = client_version_;
  handles.supervisor = link_;
  if (host_access_) handles.host_access = host_access_(*this);
  // Built lazily by the daemon; each build reads the container settings of the environment afresh.
  handles.container_executor = compute_core::container::container_executor_factory(*blocking_, *clock_);
  // The coroutine gets a copy of the token and the handle keeps the other; cancelling through the
  // handle is what reaches the daemon.
  auto task =
      runtime::spawn(executor_, compute_core::run_daemon(std::move(state), std::move(handles), token));
  return DaemonHandle(std::move(token), std::move(task));
}

boost::asio::awaitable<void> ComputeSupervisor::stop_daemon(std::optional<DaemonHandle> handle) {
  if (!handle) co_return;
  // Cancelled first, because joining alone would wait for a run that nobody has told to end.
  handle->token.cancel();
  // The outcome is dropped: a daemon reports its own failure or panic through the status.
  co_await handle->task.join();
}

// The slot stays locked to the end, so a start cannot load the identity while it is being cleared.
// If clearing fails, the daemon is already stopped and the slot empty, the status shows the
// failure and the caller gets the same error.
boost::asio::awaitable<std::expected<void, client_core::CommandError>> ComputeSupervisor::sign_out() {
  auto slot = co_await daemon_slot_.lock();
  // The daemon ends host access and its sessions before anything of the identity goes.
  auto handle = std::exchange(*slot, std::nullopt);
  co_await stop_daemon(std::move(handle));
  co_await description_->clear();

  auto clear = [&store = *store_] { return store.clear_persisted_state(); };
  auto cleared = co_await run_blocking_or_abort(*blocking_, std::move(clear), "state clear panicked");
  if (!cleared) {
    // The container side's records stay while the identity they belong to is still stored.
    auto failure = compute_core::command_error_from_store(std::move(cleared.error()));
    // The status gets a copy, because the error is moved to the caller next.
    status_->send(ComputeStatus::failed(failure, false));
    co_return std::unexpected(std::move(failure));
  }

  // Reached only once the stored identity is gone. A record that cannot be removed is logged and
  // does not fail the sign-out.
  remove_identity_records(provenance_key_path_);
  status_->send(ComputeStatus::not_enrolled());
  co_return std::expected<void, client_core::CommandError>{};
}

// Unlike sign-out, this removes no stored record, so a later start can load the same identity.
boost::asio::awaitable<void> ComputeSupervisor::shutdown() {
  auto slot = co_await daemon_slot_.lock();
  auto handle = std::exchange(*slot, std::nullopt);
  co_await stop_daemon(std::move(handle));
}

void ComputeSupervisor::forget_sign_in() {
  sign_in_slot_.cancel();
}

// Answers a copy taken under the lock, or nothing when no executors are registered. The copied
// shared pointers keep the executors alive even if the daemon unregisters them right after.
boost::asio::awaitable<std::optional<RunningExecutors>> ComputeSupervisor::running_executors() {
  auto slot = co_await executor_slot_->lock();
  co_return *slot;
}

}  // namespace velkor::desktop_core
