#pragma once
// A real supervisor without a daemon (its files in a scratch directory, its seed in memory), a
// recording opener, a stand-in updater and a bridge that records every answer a call gets.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "commands/update_checker.h"
#include "compute_core/identity/seed_store.h"
#include "compute_core/identity/state_store.h"
#include "desktop_core/app_preferences.h"
#include "desktop_core/compute_supervisor.h"
#include "platform/opener.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "testing/recording_opener.h"
#include "testing/scratch_dir.h"

namespace velkor::app::test {

inline constexpr auto kCommandWait = std::chrono::seconds(30);

class MemorySeedStore final : public compute_core::MachineSeedStore {
 public:
  std::expected<std::optional<std::string>, compute_core::StoreError> read_seed() override {
    std::lock_guard lock(mu_);
    return seed_;
  }
  std::expected<void, compute_core::StoreError> write_seed(std::string_view seed) override {
    std::lock_guard lock(mu_);
    seed_ = std::string(seed);
    return {};
  }
  std::expected<void, compute_core::StoreError> delete_seed() override {
    std::lock_guard lock(mu_);
    seed_.reset();
    return {};
  }
  std::expected<void, compute_core::StoreError> probe() override { return {}; }

 private:
  std::mutex mu_;
  std::optional<std::string> seed_;
};

using RecordingCommandOpener = velkor::testing::RecordingOpener;

// The updater's stand-in: a state watch, a check that can be held open, and a scripted install.
class StandInUpdateChecker final : public UpdateChecker {
 public:
  UpdateState state() const override { return state_.borrow(); }
  runtime::WatchReceiver<UpdateState> watch() const override { return state_.subscribe(); }
  boost::asio::awaitable<void> check() override;
  boost::asio::awaitable<std::expected<void, client_core::CommandError>> install() override;

  void publish(UpdateState state) { state_.send(std::move(state)); }
  void set_install_result(std::expected<void, client_core::CommandError> result) {
    std::lock_guard lock(mu_);
    install_result_ = std::move(result);
  }
  // While held, a check waits until released; a second check meanwhile returns at once.
  void hold_checks(bool hold);
  int checks_started() const {
    std::lock_guard lock(mu_);
    return checks_started_;
  }

 private:
  mutable std::mutex mu_;
  runtime::WatchSender<UpdateState> state_ = runtime::make_watch<UpdateState>(UpdateState{}).first;
  std::expected<void, client_core::CommandError> install_result_;
  runtime::WatchSender<bool> held_ = runtime::make_watch<bool>(false).first;
  bool checking_ = false;
  int checks_started_ = 0;
};

// What one call received, in order.
struct RecordedCall {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CommandOutcome> answers;

  // The first answer, waiting for it within kCommandWait.
  std::optional<CommandOutcome> wait() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kCommandWait, [&] { return !answers.empty(); })) return std::nullopt;
    return answers.front();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return answers.size();
  }
};

// A call to `context` as a bridge makes it; the record of its answers.
std::shared_ptr<RecordedCall> start_call(const CommandContext& context, std::string_view name,
                                         nlohmann::json args = nlohmann::json::object());
// The one answer of a started call, checking that it came exactly once.
CommandOutcome answer_of(std::string_view name, RecordedCall& record);

class CommandWorld : public ::testing::Test {
 protected:
  CommandWorld();
  ~CommandWorld() override;

  // A call as a bridge makes it; the record of its answers.
  std::shared_ptr<RecordedCall> start(std::string_view name, nlohmann::json args = nlohmann::json::object());
  // The call's one answer (waiting for an asynchronous command), checking that it came exactly once.
  CommandOutcome call(std::string_view name, nlohmann::json args = nlohmann::json::object());

  std::filesystem::path data_dir() const { return dir_.path(); }
  // Where the switch and preference files go (created by their first write).
  std::filesystem::path settings_dir() const { return dir_.path() / "settings"; }

  runtime::Runtime rt_;
  testing::ScratchDir dir_{"commands"};
  std::shared_ptr<RecordingCommandOpener> opener_ = std::make_shared<RecordingCommandOpener>();
  std::shared_ptr<StandInUpdateChecker> checker_ = std::make_shared<StandInUpdateChecker>();
  std::shared_ptr<desktop_core::ComputeSupervisor> supervisor_;
  CommandContext context_;
  int show_main_calls_ = 0;
  int quit_calls_ = 0;
};

// A CommandError's wire object, for comparing rejections.
nlohmann::ordered_json command_error_value(client_core::ErrorCode code, std::string detail);

}  // namespace velkor::app::test
