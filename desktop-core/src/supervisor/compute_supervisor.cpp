#include "desktop_core/compute_supervisor.h"

#include <utility>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "compute_core/daemon/daemon.h"
#include "compute_core/identity/onboarding_error.h"

// GCC 12 destroys a closure or aggregate built in place as an argument of a coroutine call inside a
// co_await twice; the jobs handed to the blocking pool therefore capture only references (the store
// outlives every call) and arguments are named before they are passed.

namespace velkor::desktop_core {

namespace {

using compute_core::ComputeStatus;
using compute_core::Reachability;
using compute_core::StoreError;

constexpr std::string_view kLogTarget = "velkor_desktop_core::supervisor";

auto log() {
  return common::logger(kLogTarget);
}

template <class T>
std::shared_ptr<runtime::WatchSender<T>> make_shared_watch(T initial) {
  auto [sender, receiver] = runtime::make_watch<T>(std::move(initial));
  return std::make_shared<runtime::WatchSender<T>>(std::move(sender));
}

}  // namespace

DaemonHandle::DaemonHandle(runtime::CancellationToken token, runtime::JoinHandle<void> task)
    : token(std::move(token)), task(std::move(task)) {}

DaemonHandle::DaemonHandle(DaemonHandle&& other) noexcept
    : token(other.token), task(std::move(other.task)), owns_run_(std::exchange(other.owns_run_, false)) {}

DaemonHandle& DaemonHandle::operator=(DaemonHandle&& other) noexcept {
  if (this != &other) {
    if (owns_run_) token.cancel();
    token = other.token;
    task = std::move(other.task);
    owns_run_ = std::exchange(other.owns_run_, false);
  }
  return *this;
}

DaemonHandle::~DaemonHandle() {
  if (owns_run_) token.cancel();
}

ComputeSupervisor::ComputeSupervisor(SupervisorOptions options)
    : executor_(options.executor),
      blocking_(options.blocking),
      store_(std::move(options.store)),
      clock_(options.clock),
      api_origin_(std::move(options.api_origin)),
      client_version_(std::move(options.client_version)),
      sign_in_slot_(client_core::SignInServices{options.executor, options.clock, std::move(options.opener)}),
      status_(make_shared_watch(ComputeStatus::not_enrolled())),
      reachability_(make_shared_watch(Reachability::kUnknown)),
      local_policy_(std::make_shared<compute_core::LocalPolicyStore>(std::move(options.local_policy_path),
                                                                     options.local_policy)) {}

boost::asio::awaitable<void> ComputeSupervisor::start() {
  auto slot = co_await daemon_slot_.lock();
  if (*slot) co_return;
  auto loaded = co_await blocking_->run([&store = *store_] { return store.load_persisted_state(); });
  if (!loaded) {
    const bool missing_key = loaded.error().is<StoreError::MissingMachineKey>();
    log()->warn(common::log_fields("the compute state cannot be loaded; the compute stays stopped",
                                   {{"error", loaded.error().text()}}));
    status_->send(ComputeStatus::failed(compute_core::command_error_from_store(std::move(loaded.error())),
                                        missing_key));
    co_return;
  }
  if (!*loaded) {
    status_->send(ComputeStatus::not_enrolled());
    co_return;
  }
  *slot = start_daemon(std::move(**loaded));
}

DaemonHandle ComputeSupervisor::start_daemon(compute_core::PersistedComputeState state) {
  {
    std::lock_guard lock(consent_owner_mutex_);
    consent_owner_ = state.owner_user_id;
  }
  runtime::CancellationToken token;
  compute_core::DaemonHandles handles{store_, status_, reachability_, blocking_, clock_, local_policy_->subscribe()};
  handles.client_version = client_version_;
  // Built lazily by the daemon; each build reads the container settings of the environment afresh.
  handles.container_executor = compute_core::container::container_executor_factory(*blocking_, *clock_);
  auto task =
      runtime::spawn(executor_, compute_core::run_daemon(std::move(state), std::move(handles), token));
  return DaemonHandle(std::move(token), std::move(task));
}

boost::asio::awaitable<void> ComputeSupervisor::stop_daemon(std::optional<DaemonHandle> handle) {
  if (!handle) co_return;
  handle->token.cancel();
  auto ended = co_await handle->task.join();
  if (!ended && ended.error().kind == runtime::JoinErrorKind::kPanicked) {
    log()->error(common::log_fields("compute daemon panicked", {{"message", ended.error().message}}));
  }
}

boost::asio::awaitable<std::expected<void, client_core::CommandError>> ComputeSupervisor::sign_out() {
  auto slot = co_await daemon_slot_.lock();
  auto handle = std::exchange(*slot, std::nullopt);
  co_await stop_daemon(std::move(handle));
  auto cleared = co_await blocking_->run([&store = *store_] { return store.clear_persisted_state(); });
  if (!cleared) {
    log()->error(common::log_fields("the compute state could not be removed; sign-out is incomplete",
                                    {{"error", cleared.error().text()}}));
    auto failure = compute_core::command_error_from_store(std::move(cleared.error()));
    status_->send(ComputeStatus::failed(failure, false));
    co_return std::unexpected(std::move(failure));
  }
  status_->send(ComputeStatus::not_enrolled());
  co_return std::expected<void, client_core::CommandError>{};
}

boost::asio::awaitable<void> ComputeSupervisor::shutdown() {
  auto slot = co_await daemon_slot_.lock();
  auto handle = std::exchange(*slot, std::nullopt);
  co_await stop_daemon(std::move(handle));
}

void ComputeSupervisor::forget_sign_in() {
  sign_in_slot_.cancel();
}

std::optional<std::string> ComputeSupervisor::consent_owner() const {
  std::lock_guard lock(consent_owner_mutex_);
  return consent_owner_;
}

}  // namespace velkor::desktop_core
