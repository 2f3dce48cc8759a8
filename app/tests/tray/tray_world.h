/*
 * Builds the context the tray functions work on and connects it to sources a test controls.
 * Publishing an update state or setting the session list only changes watched values; a tray
 * function, or a task watching them, then reads them through the context and its output lands in
 * the logs of the fake shell and icon. The clock is manual, so timers built on it move only when a
 * test advances it.
 */
#pragma once
// The tray's world: a real supervisor without a daemon (its files in a scratch directory), a
// recording shell and tray icon, and an update state the test publishes.

#include <gtest/gtest.h>

#include <memory>

#include "commands/update_checker.h"
#include "compute_core/identity/state_store.h"
#include "desktop_core/compute_supervisor.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "testing/scratch_dir.h"
#include "tray/tray_context.h"
#include "tray_fakes.h"

namespace velkor::app::test {

// Serves whatever state was last published. Its check and install finish at once without changing
// that state, so a test's published value stands until the next publish.
class PublishedUpdateState final : public UpdateChecker {
 public:
  UpdateState state() const override { return state_.borrow(); }
  runtime::WatchReceiver<UpdateState> watch() const override { return state_.subscribe(); }
  boost::asio::awaitable<void> check() override { co_return; }
  boost::asio::awaitable<std::expected<void, client_core::CommandError>> install() override {
    co_return std::expected<void, client_core::CommandError>();
  }

  void publish(UpdateState state) { state_.send(std::move(state)); }

 private:
  // Only the sending half is kept; receivers are made on demand by watch().
  runtime::WatchSender<UpdateState> state_ = runtime::make_watch<UpdateState>(UpdateState{}).first;
};

class TrayWorld : public ::testing::Test {
 protected:
  TrayWorld() {
    desktop_core::SupervisorOptions options{
        rt_.executor(),
        &rt_.blocking(),
        std::make_shared<compute_core::ComputeStateStore>(dir_.path() / "compute-state.json", nullptr),
        clock_,
        nullptr,
        "https://api.invalid",
        dir_.path() / "local-policy.json",
        compute_core::LocalPolicy{}};
    supervisor_ = std::make_shared<desktop_core::ComputeSupervisor>(std::move(options));
    context_->shell = &shell_;
    context_->executor = rt_.executor();
    context_->supervisor = supervisor_;
    context_->checker = checker_;
    context_->default_icon_png = std::string(app_icon_png());
    // Counts requests instead of installing, so menu tests can see that an install was asked for.
    context_->install_update = [this] { ++installs_; };
    context_->icon = tray_;
    context_->items.emplace(TrayMenuItems{TrayMenuItem(tray_, "update"), TrayMenuItem(tray_, "settings")});
  }
  // Stops and joins the runtime before any member is destroyed. The runtime is declared first and
  // so destroyed last, and without this its threads could still be using the shell, the icon or
  // the context after those are gone.
  ~TrayWorld() override {
    rt_.stop();
    rt_.join();
  }

  // Replaces the whole list. A count of 2 gives s1 with viewer Ada at 1700000000000 and s2 without
  // a viewer name at 1700000000001; a count of 0 sends an empty list, which ends all sessions.
  void set_sessions(std::size_t count) {
    std::vector<desktop_core::LiveSession> list;
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back({"s" + std::to_string(i + 1), i == 0 ? std::optional<std::string>("Ada") : std::nullopt,
                      1'700'000'000'000 + static_cast<std::int64_t>(i)});
    }
    supervisor_->live_sessions()->sessions.send(std::move(list));
  }

  runtime::Runtime rt_;
  velkor::testing::ScratchDir dir_{"tray"};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<desktop_core::ComputeSupervisor> supervisor_;
  std::shared_ptr<PublishedUpdateState> checker_ = std::make_shared<PublishedUpdateState>();
  FakeShell shell_;
  std::shared_ptr<FakeTrayIcon> tray_ = std::make_shared<FakeTrayIcon>();
  std::shared_ptr<TrayContext> context_ = std::make_shared<TrayContext>();
  int installs_ = 0;
};

}  // namespace velkor::app::test
