#pragma once

// The application updater: asks the release server for a newer build on a timer, on focus and on
// request, holds at most one offer, and installs it on request (never while a session is live) by
// swapping the verified build in and restarting into it.
//
// Setup builds one with `AppUpdateChecker::create`, hands it to the commands and the update forwarder
// as an UpdateChecker, runs `update_loop` as a task of its own, and spawns `focus_update_check` when
// `main` gains focus and `tray_install_task` when the tray's update item is clicked. Every member may
// be called from any task; checks and installs may overlap as the phase rules below allow.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "commands/update_checker.h"
#include "runtime/clock.h"
#include "runtime/watch.h"
#include "updater/release_manifest.h"
#include "updater/release_request.h"
#include "updater/updater_settings.h"

namespace velkor::desktop_core {
class ComputeSupervisor;
struct LiveSessionsHandle;
}  // namespace velkor::desktop_core

namespace velkor::app::updater {

// A check began no sooner than this after the last one when `main` gains focus.
inline constexpr std::chrono::seconds kFocusCheckSpacing{300};
// The loop's first wait is kFirstCheckDelay plus up to kFirstCheckJitter; the second kCheckInterval
// plus up to kCheckInterval, spreading machines started together; then kCheckInterval after each.
inline constexpr std::chrono::seconds kFirstCheckDelay{60};
inline constexpr std::uint64_t kFirstCheckJitterSeconds = 60;
inline constexpr std::chrono::seconds kCheckInterval{3600};

inline constexpr std::string_view kAppLogTarget = "velkor_desktop_app_lib";

// Gives way to the swapped-in build at `executable`: in the product the supervisor's shutdown and
// then exec, so it returns only when the build could not be started, with the reason (tests observe
// it and answer success).
using Restart =
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::filesystem::path executable)>;

// A whole number uniformly drawn from [0, bound).
using RandomBelow = std::function<std::uint64_t(std::uint64_t bound)>;

struct AppUpdaterOptions {
  std::string target = this_release_target();
  std::string current_version;
  UpdaterSettings settings;
  std::optional<std::string> ca_file;
  // The installed executable the new build replaces.
  std::filesystem::path executable;
  std::shared_ptr<desktop_core::LiveSessionsHandle> live_sessions;
  std::shared_ptr<runtime::Clock> clock;
  Restart restart;
  // Empty: a generator of this thread.
  RandomBelow random;
  std::size_t max_package_bytes = kMaxPackageBytes;
};

// The product's restart: `supervisor->shutdown()`, then exec of the new build with `arguments`
// (the process's original argv). When exec fails the supervisor is started again.
Restart restart_by_exec(std::shared_ptr<desktop_core::ComputeSupervisor> supervisor,
                        std::vector<std::string> arguments);

class AppUpdateChecker final : public UpdateChecker {
 public:
  static std::shared_ptr<AppUpdateChecker> create(AppUpdaterOptions options);

  UpdateState state() const override { return state_.borrow(); }
  runtime::WatchReceiver<UpdateState> watch() const override { return state_.subscribe(); }

  // At once while a check or an installation runs; otherwise asks the release server and publishes
  // the offer, its absence or the failure.
  boost::asio::awaitable<void> check() override;

  // Refuses while a session is live, without an offer, and while another installation runs;
  // otherwise downloads, verifies and swaps in the offered build and restarts into it.
  boost::asio::awaitable<std::expected<void, client_core::CommandError>> install() override;

  // Checks about a minute after start, then about an hour later, then an hour after each check
  // returns. Never ends on its own; logs nothing.
  boost::asio::awaitable<void> update_loop();
  // A check when none began in the last kFocusCheckSpacing.
  boost::asio::awaitable<void> focus_update_check();
  // An install whose refusal or failure is logged.
  boost::asio::awaitable<void> tray_install_task();

  // When the last check began (the clock's steady time); none before the first.
  std::optional<runtime::Clock::time_point> last_check() const;
  std::optional<UpdateOffer> pending() const;
  const std::string& target() const { return options_.target; }

 private:
  explicit AppUpdateChecker(AppUpdaterOptions options);

  // Download, verification, swap and restart; returns only when one of them failed.
  boost::asio::awaitable<std::expected<void, client_core::CommandError>> download_and_apply(
      UpdateOffer offer);
  // Up to the swap: false when a session went live meanwhile (nothing swapped).
  boost::asio::awaitable<std::expected<bool, UpdaterFailure>> swap_in_offer(UpdateOffer offer);
  bool session_live() const;

  AppUpdaterOptions options_;
  runtime::WatchSender<UpdateState> state_;
  mutable std::mutex pending_mu_;
  std::optional<UpdateOffer> pending_;
  mutable std::mutex last_check_mu_;
  std::optional<runtime::Clock::time_point> last_check_;
};

}  // namespace velkor::app::updater
