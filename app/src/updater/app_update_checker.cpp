/*
 * Runs update checks and installations as coroutines that meet in one watched UpdateState, whose
 * phase decides who may proceed. A check stores the full offer in pending_ and publishes its
 * version and notes; install takes a copy of that offer through download, verification, staging,
 * swap and restart, and tries to put the old build back when the restart fails. The timer loop and
 * the focus handler both end up in check, the tray click in install. pending_ and last_check_ have
 * mutexes of their own, released before any co_await.
 */
#include "updater/app_update_checker.h"

#include <algorithm>
#include <random>
#include <utility>

#include "common/log.h"
#include "desktop_core/compute_supervisor.h"
#include "desktop_core/live_sessions.h"
#include "updater/build_swap.h"
#include "updater/update_package.h"

namespace velkor::app::updater {

namespace {

using client_core::CommandError;
using client_core::ErrorCode;
using Phase = UpdateState::Phase;

// bound must be at least 1, because bound - 1 wraps around at zero; 60 draws from 0 to 59. A
// generator per thread needs no lock.
std::uint64_t thread_random_below(std::uint64_t bound) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(generator);
}

}  // namespace

Restart restart_by_exec(std::shared_ptr<desktop_core::ComputeSupervisor> supervisor,
                        std::vector<std::string> arguments) {
  // The captures live in this closure, not in the coroutine's frame, so the Restart object must
  // stay alive until the awaitable it returned has finished.
  return [supervisor = std::move(supervisor), arguments = std::move(arguments)](
             std::filesystem::path executable) -> boost::asio::awaitable<std::expected<void, std::string>> {
    // A successful exec runs no destructors, so the supervisor has to wind down first.
    co_await supervisor->shutdown();
    std::string failed = exec_build(executable, arguments);
    // Still this process: the agent goes on with the build it has (the caller puts the file back).
    co_await supervisor->start();
    co_return std::unexpected(std::move(failed));
  };
}

std::shared_ptr<AppUpdateChecker> AppUpdateChecker::create(AppUpdaterOptions options) {
  return std::shared_ptr<AppUpdateChecker>(new AppUpdateChecker(std::move(options)));
}

AppUpdateChecker::AppUpdateChecker(AppUpdaterOptions options)
    : options_(std::move(options)), state_(runtime::make_watch(UpdateState{}).first) {
  // Later code uses these three without a null test. restart gets no default, and calling an empty
  // one throws, so it must be set before an installation gets that far.
  if (!options_.random) options_.random = thread_random_below;
  if (!options_.clock) options_.clock = std::make_shared<runtime::SystemClock>();
  if (!options_.live_sessions) options_.live_sessions = std::make_shared<desktop_core::LiveSessionsHandle>();
}

std::optional<runtime::Clock::time_point> AppUpdateChecker::last_check() const {
  std::lock_guard lock(last_check_mu_);
  return last_check_;
}

std::optional<UpdateOffer> AppUpdateChecker::pending() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

// Holds only for the moment of the call, which is why the install path asks again just before the
// swap.
bool AppUpdateChecker::session_live() const {
  return !options_.live_sessions->sessions.borrow().empty();
}

boost::asio::awaitable<void> AppUpdateChecker::check() {
  // The phase, tested and set under the channel's one lock, is what keeps checks from overlapping
  // each other and an installation.
  const bool began = state_.send_if_modified([](UpdateState& state) {
    if (state.phase != Phase::kIdle) return false;
    state.phase = Phase::kChecking;
    return true;
  });
  if (!began) co_return;
  {
    // Set at the start, so a check that fails also counts towards the focus spacing.
    std::lock_guard lock(last_check_mu_);
    last_check_ = options_.clock->now();
  }
  const auto log = common::logger(kUpdaterLogTarget);
  log->info(common::log_fields("checking for updates", {{"target", options_.target}}));

  ReleaseRequest request{options_.settings.endpoint, options_.target, options_.current_version,
                         options_.ca_file};
  auto found = co_await request_release(std::move(request));
  const std::int64_t now_ms = std::max<std::int64_t>(0, options_.clock->unix_ms());
  // An installation that began meanwhile owns the phase; the check's end leaves it.
  const auto end_phase = [](UpdateState& state) {
    if (state.phase == Phase::kChecking) state.phase = Phase::kIdle;
  };

  if (!found) {
    CommandError error = command_error_from_updater(std::move(found.error()));
    bool offer_stands = false;
    state_.send_if_modified([&](UpdateState& state) {
      end_phase(state);
      offer_stands = state.version.has_value();
      // With an offer standing, a failed re-check goes to the log alone and state.failure keeps
      // its value.
      if (!offer_stands) state.failure = error;
      return true;
    });
    if (offer_stands) {
      log->warn("update re-check failed, keeping the offer: {}", error.detail);
    } else {
      log->warn("update check failed: {}", error.detail);
    }
    co_return;
  }

  std::optional<UpdateOffer> offer = std::move(*found);
  if (offer) {
    log->info(common::log_fields("update available", {{"version", offer->version}}));
  } else {
    log->info("no update available, this is the published version");
  }
  {
    // Stored before the version is published, so whoever reacts to the new state by calling
    // install finds the offer. An empty result clears an older one.
    std::lock_guard lock(pending_mu_);
    pending_ = offer;
  }
  state_.send_if_modified([&](UpdateState& state) {
    end_phase(state);
    state.version = offer ? std::optional(offer->version) : std::nullopt;
    state.notes = offer ? offer->notes : std::nullopt;
    state.last_checked_unix_ms = now_ms;
    state.failure.reset();
    return true;
  });
}

boost::asio::awaitable<std::expected<void, CommandError>> AppUpdateChecker::install() {
  if (session_live()) co_return std::unexpected(command_error_from_command(CommandFailure::kSessionLive));
  std::optional<UpdateOffer> offer = pending();
  if (!offer) co_return std::unexpected(command_error_from_command(CommandFailure::kNoUpdateOffer));

  // Test and set under the one lock: a second installation is refused rather than run beside the
  // first.
  bool already_installing = false;
  state_.send_if_modified([&](UpdateState& state) {
    // A running check does not block this: the phase passes from kChecking to kInstalling, and
    // that check's end_phase then leaves it alone.
    if (state.phase == Phase::kInstalling) {
      already_installing = true;
      return false;
    }
    state.phase = Phase::kInstalling;
    state.failure.reset();
    return true;
  });
  if (already_installing)
    co_return std::unexpected(
        CommandError{ErrorCode::updateNotApplied, "An update is already being installed."});

  auto applied = co_await download_and_apply(std::move(*offer));
  // The phase stays kInstalling after success, so no later check or installation begins in this
  // process.
  if (applied) co_return std::expected<void, CommandError>{};

  CommandError error = std::move(applied.error());
  state_.send_if_modified([&](UpdateState& state) {
    // pending_ and state.version are kept, so the same offer can be tried again.
    state.phase = Phase::kIdle;
    state.failure = error;
    return true;
  });
  co_return std::unexpected(std::move(error));
}

boost::asio::awaitable<std::expected<void, CommandError>> AppUpdateChecker::download_and_apply(
    UpdateOffer offer) {
  // An error means a failed step, false a session that went live, true a new build now in place of
  // the executable.
  auto applied = co_await swap_in_offer(std::move(offer));
  if (!applied) co_return std::unexpected(command_error_from_updater(std::move(applied.error())));
  if (!*applied) co_return std::unexpected(command_error_from_command(CommandFailure::kSessionLive));
  auto restarted = co_await options_.restart(options_.executable);
  if (restarted) co_return std::expected<void, CommandError>{};
  // When the old file cannot be put back, that error replaces the restart's reason.
  if (auto restored = restore_previous_build(options_.executable); !restored)
    co_return std::unexpected(command_error_from_updater(std::move(restored.error())));
  co_return std::unexpected(
      command_error_from_updater(UpdaterFailure{UpdaterFailureKind::kSystem, std::move(restarted.error())}));
}

boost::asio::awaitable<std::expected<bool, UpdaterFailure>> AppUpdateChecker::swap_in_offer(
    UpdateOffer offer) {
  PackageRequest request{offer.url, options_.current_version, options_.ca_file, options_.max_package_bytes};
  auto package = co_await download_package(std::move(request));
  if (!package) co_return std::unexpected(std::move(package.error()));
  // Nothing is written or run before the package is known to be the signed release.
  if (auto verified = verify_package(*package, offer.signature, options_.settings.public_key, offer.version);
      !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }
  auto build = build_from_package(*package, options_.max_package_bytes);
  if (!build) co_return std::unexpected(std::move(build.error()));
  package->clear();
  auto staged = stage_build(options_.executable, *build);
  if (!staged) co_return std::unexpected(std::move(staged.error()));

  // A session may have started during the download: the restart below would end it.
  if (session_live()) {
    discard_staged_build(*staged);
    co_return false;
  }
  // swap_in_build removes the staging directory on its failure paths too, so nothing is left to
  // discard here.
  if (auto swapped = swap_in_build(options_.executable, *staged); !swapped)
    co_return std::unexpected(std::move(swapped.error()));
  co_return true;
}

// With draws of 30 and 1200 the waits are 90 s, then 4800 s, then 3600 s each time. A wait starts
// when the check before it returns, so the check's own duration adds to the spacing.
boost::asio::awaitable<void> AppUpdateChecker::update_loop() {
  const auto first = std::chrono::seconds(options_.random(kFirstCheckJitterSeconds));
  co_await options_.clock->sleep_for(kFirstCheckDelay + first);
  co_await check();
  const auto second =
      std::chrono::seconds(options_.random(static_cast<std::uint64_t>(kCheckInterval.count())));
  co_await options_.clock->sleep_for(kCheckInterval + second);
  while (true) {
    co_await check();
    co_await options_.clock->sleep_for(kCheckInterval);
  }
}

boost::asio::awaitable<void> AppUpdateChecker::focus_update_check() {
  bool due = false;
  {
    std::lock_guard lock(last_check_mu_);
    const auto now = options_.clock->now();
    // Whole seconds are compared: 299.9 s counts as 299 and is not due, 300 is. A last check later
    // than now is not due either.
    due = !last_check_ || (*last_check_ <= now && std::chrono::duration_cast<std::chrono::seconds>(
                                                      now - *last_check_) >= kFocusCheckSpacing);
  }
  if (due) co_await check();
}

boost::asio::awaitable<void> AppUpdateChecker::tray_install_task() {
  auto installed = co_await install();
  if (!installed) common::logger(kAppLogTarget)->warn("update was not applied: {}", installed.error().detail);
}

}  // namespace velkor::app::updater
