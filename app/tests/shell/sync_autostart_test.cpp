#include "shell/sync_autostart.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/command_world.h"
#include "commands/forward_events.h"
#include "common/log.h"
#include "testing/eventually.h"

namespace velkor::app {
namespace {

using compute_core::ComputeStatus;
using Calls = std::vector<std::string>;

// The entry as the sync sees it: a present flag, the calls made, scripted failures, and a check that
// no two calls ever run at once.
class FakeEntry final : public platform::AutostartEntry {
 public:
  std::expected<bool, platform::AutostartError> is_enabled() override {
    return call("is_enabled", fail_question, present_);
  }
  std::expected<void, platform::AutostartError> enable() override {
    return as_void(call("enable", fail_enable, true));
  }
  std::expected<void, platform::AutostartError> disable() override {
    return as_void(call("disable", fail_disable, false));
  }

  void set_present(bool present) {
    std::lock_guard lock(mu_);
    present_ = present;
  }
  bool present() const {
    std::lock_guard lock(mu_);
    return present_;
  }
  Calls calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  std::optional<std::string> fail_question, fail_enable, fail_disable;
  std::atomic<bool> overlapped{false};

 private:
  std::expected<bool, platform::AutostartError> call(const char* name,
                                                     const std::optional<std::string>& failure, bool after) {
    if (inside_.exchange(true)) overlapped = true;
    // Gives another thread's call the chance to start while this one is in progress.
    std::this_thread::yield();
    std::expected<bool, platform::AutostartError> result;
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(name);
      if (failure) {
        result = common::fail(platform::AutostartErrorKind::kFileFailed, *failure);
      } else {
        if (std::string_view(name) != "is_enabled") present_ = after;
        result = present_;
      }
    }
    inside_ = false;
    return result;
  }

  static std::expected<void, platform::AutostartError> as_void(
      const std::expected<bool, platform::AutostartError>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
  }

  mutable std::mutex mu_;
  bool present_ = false;
  Calls calls_;
  std::atomic<bool> inside_{false};
};

class SyncAutostartTest : public ::testing::Test {
 protected:
  // A supervisor whose status is the placeholder it was made with until `status` is published.
  std::shared_ptr<desktop_core::ComputeSupervisor> make_supervisor(bool launch_at_login,
                                                                   std::optional<ComputeStatus> status) {
    const auto dir = dir_ / std::to_string(supervisors_++);
    desktop_core::SupervisorOptions options{
        rt_.executor(),
        &rt_.blocking(),
        std::make_shared<compute_core::ComputeStateStore>(dir / "compute-state.json",
                                                          std::make_shared<test::MemorySeedStore>()),
        std::make_shared<runtime::SystemClock>(),
        std::make_shared<test::RecordingCommandOpener>(),
        "https://api.invalid",
        dir / compute_core::kLocalPolicyFileName,
        compute_core::LocalPolicy{}};
    options.preferences = std::make_shared<desktop_core::PreferencesHandle>(
        dir / desktop_core::kAppPreferencesFileName, desktop_core::AppPreferences{launch_at_login});
    auto supervisor = std::make_shared<desktop_core::ComputeSupervisor>(std::move(options));
    if (status) supervisor->publish_status(*status);
    return supervisor;
  }

  void TearDown() override {
    rt_.stop();
    rt_.join();
  }

  runtime::Runtime rt_;
  testing::ScratchDir dir_{"autostart-sync"};
  int supervisors_ = 0;
  std::shared_ptr<FakeEntry> entry_ = std::make_shared<FakeEntry>();
  AutostartSync sync_{entry_};
};

ComputeStatus running() {
  return ComputeStatus::running({"compute-1", "org-1", "ws-1", "UKEY", "https://api.invalid"});
}
ComputeStatus failed() {
  return ComputeStatus::failed({client_core::ErrorCode::stateUnreadable, "the state cannot be read"}, false);
}

TEST_F(SyncAutostartTest, TheEntryFollowsThePreferenceAndTheEnrolment) {
  struct Case {
    const char* what;
    bool launch_at_login;
    std::optional<ComputeStatus> status;  // none: nothing published yet
    bool present_before;
    Calls calls;
    bool present_after;
  };
  const std::vector<Case> cases = {
      {"enrolment completes", true, running(), false, {"enable"}, true},
      {"every run while enrolled asks again", true, running(), true, {"enable"}, true},
      {"a failed status counts as enrolled", true, failed(), false, {"enable"}, true},
      {"first start, not enrolled",
       true,
       ComputeStatus::not_enrolled(),
       true,
       {"is_enabled", "disable"},
       false},
      {"not enrolled, no entry", true, ComputeStatus::not_enrolled(), false, {"is_enabled"}, false},
      {"preference off", false, running(), true, {"is_enabled", "disable"}, false},
      {"preference off, no entry", false, running(), false, {"is_enabled"}, false},
      // The status is not read with the preference off, so its placeholder does not matter.
      {"preference off before the first status", false, std::nullopt, true, {"is_enabled", "disable"}, false},
      // Nothing is known of the enrolment yet: the entry of an enrolled machine must survive the start.
      {"before the first status", true, std::nullopt, true, {}, true},
      {"before the first status, no entry", true, std::nullopt, false, {}, false},
  };
  for (const auto& c : cases) {
    common::LogCapture log;
    entry_->set_present(c.present_before);
    entry_->clear_calls();
    sync_.sync_autostart(*make_supervisor(c.launch_at_login, c.status));
    EXPECT_EQ(entry_->calls(), c.calls) << c.what;
    EXPECT_EQ(entry_->present(), c.present_after) << c.what;
    EXPECT_TRUE(log.lines().empty()) << c.what << ": " << log.lines().front().text;
  }
}

TEST_F(SyncAutostartTest, FailuresAreLoggedOrIgnoredAndNotRetried) {
  auto enrolled = make_supervisor(true, running());
  auto signed_out = make_supervisor(true, ComputeStatus::not_enrolled());
  {
    common::LogCapture log;
    entry_->fail_enable = "the disk is full";
    sync_.sync_autostart(*enrolled);
    EXPECT_EQ(entry_->calls(), Calls{"enable"});
    EXPECT_TRUE(log.contains("could not register this machine to launch at login: the disk is full",
                             kAutostartLogTarget));
  }
  {
    common::LogCapture log;
    entry_->set_present(true);
    entry_->clear_calls();
    entry_->fail_disable = "permission denied";
    sync_.sync_autostart(*signed_out);
    EXPECT_EQ(entry_->calls(), (Calls{"is_enabled", "disable"}));
    EXPECT_TRUE(log.contains("could not clear the autostart entry: permission denied", kAutostartLogTarget));
  }
  {
    common::LogCapture log;
    entry_->clear_calls();
    entry_->fail_question = "unreadable";
    sync_.sync_autostart(*signed_out);
    // Without an answer nothing is removed, and nothing is said.
    EXPECT_EQ(entry_->calls(), Calls{"is_enabled"});
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(enrolled->preferences()->current().launch_at_login, true);
  EXPECT_TRUE(enrolled->status().borrow().is<ComputeStatus::Running>());
}

// Both forwarders run the sync at start and on every change; the entry of an enrolled machine stays
// through the start (placeholder status) and is renewed once the daemon reports running. A store with
// no state makes the supervisor's start publish not_enrolled, which then removes the entry.
TEST_F(SyncAutostartTest, ForwardersAtStartLeaveTheEntryUntilTheStatusIsKnown) {
  auto supervisor = make_supervisor(true, std::nullopt);
  entry_->set_present(true);
  std::mutex events_mu;
  std::vector<std::string> events;
  auto emit = [&](std::string_view event, const std::string&) {
    std::lock_guard lock(events_mu);
    events.emplace_back(event);
  };
  auto count = [&](std::string_view event) {
    std::lock_guard lock(events_mu);
    return std::count(events.begin(), events.end(), event);
  };
  ForwarderSteps steps;
  // The forwarders outlive this body until the run time stops: the steps hold what they use.
  steps.status = [this, supervisor](const ComputeStatus&) { sync_.sync_autostart(*supervisor); };
  steps.preferences = [this, supervisor](const desktop_core::AppPreferences&) {
    sync_.sync_autostart(*supervisor);
  };
  forward_interface_events(rt_.executor(), *supervisor, nullptr, emit, std::move(steps));

  // Each forwarder's first pass has run its step before its event.
  ASSERT_TRUE(
      velkor::testing::eventually([&] { return count(kStatusEvent) == 1 && count(kPreferencesEvent) == 1; }));
  EXPECT_EQ(entry_->calls(), Calls{});
  EXPECT_TRUE(entry_->present());

  supervisor->publish_status(running());
  ASSERT_TRUE(velkor::testing::eventually([&] { return count(kStatusEvent) == 2; }));
  EXPECT_EQ(entry_->calls(), Calls{"enable"});

  entry_->clear_calls();
  auto other = make_supervisor(true, std::nullopt);
  AutostartSync other_sync(entry_);
  boost::asio::co_spawn(rt_.executor(), other->start(), boost::asio::use_future).get();
  other_sync.sync_autostart(*other);
  EXPECT_EQ(entry_->calls(), (Calls{"is_enabled", "disable"}));
  EXPECT_FALSE(entry_->present());
}

TEST_F(SyncAutostartTest, ConcurrentRunsNeverOverlap) {
  auto supervisor = make_supervisor(true, running());
  constexpr int kRuns = 300;
  std::thread other([&] {
    for (int i = 0; i < kRuns; ++i) sync_.sync_autostart(*supervisor);
  });
  for (int i = 0; i < kRuns; ++i) {
    // Flips between enrolled and signed out, so that runs alternate between enabling and removing.
    supervisor->publish_status(i % 2 == 0 ? ComputeStatus::not_enrolled() : running());
    sync_.sync_autostart(*supervisor);
  }
  other.join();
  EXPECT_FALSE(entry_->overlapped);
}

}  // namespace
}  // namespace velkor::app
