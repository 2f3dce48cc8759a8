#pragma once

// The onboarding world of the supervisor's tests with the device sign-in served too, a manual clock
// for the sign-in's polling pauses, a recording browser opener and a bridge to the dispatcher: the
// commands run in process against the simulated platform, nats-server and the daemon they start.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "command_world.h"
#include "onboarding_support.h"
#include "runtime/clock.h"
#include "testing/recording_opener.h"
#include "testing/sim_platform.h"

namespace velkor::app::test {

using desktop_core::test::kBoundedWait;
using desktop_core::test::kGrant;
using desktop_core::test::kOtherGrant;
using velkor::testing::eventually;

inline constexpr std::string_view kSignInLost = "no sign-in is in progress";
inline constexpr const char* kGrantRoute =
    "/api/organizations/{org}/workspaces/{workspace}/compute-enrollment-grants";
// A recovery grant the tests' platform holds for the machine "cmp-1".
inline constexpr const char* kMachineRecoveryGrant = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8";

inline CommandOutcome rejected(client_core::ErrorCode code, std::string detail) {
  return std::unexpected(CommandRejection::of(client_core::CommandError{code, std::move(detail)}));
}

// The code and the detail of a command's rejection; empty for an answer.
inline std::string code_of(const CommandOutcome& outcome) {
  return outcome ? std::string() : outcome.error().value.value("code", std::string());
}
inline std::string detail_of(const CommandOutcome& outcome) {
  return outcome ? std::string() : outcome.error().value.value("detail", std::string());
}

class OnboardingCommandsWorld : public desktop_core::test::OnboardingWorld {
 public:
  void SetUp() override {
    OnboardingWorld::SetUp();
    if (HasFatalFailure()) return;
    testing::register_sign_in_routes(*sim_, platform_);
    clock_ = manual_clock_;
    opener_ = browser_;
    context_.app.executor = rt_.executor();
    context_.app.opener = browser_;
    use_supervisor(make_supervisor());
  }

  void TearDown() override {
    // No task may stay parked on the manual clock past the run time's end.
    if (supervisor_) {
      supervisor_->sign_in_slot().cancel();
      desktop_core::test::run(rt_, supervisor_->shutdown());
    }
    EXPECT_TRUE(eventually([&] { return manual_clock_->sleeper_count() == 0; }));
    context_.supervisor.reset();
    OnboardingWorld::TearDown();
  }

  void use_supervisor(desktop_core::ComputeSupervisor&) { context_.supervisor = supervisor_; }

  std::shared_ptr<RecordedCall> start(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return start_call(context_, name, std::move(args));
  }
  // A command that does not wait on the clock.
  CommandOutcome call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return answer_of(name, *start(name, std::move(args)));
  }

  // Waits for a started call, moving the clock past each polling pause of the sign-in task, which must
  // be the clock's only sleeper: no daemon may run meanwhile.
  CommandOutcome drive(std::string_view name, RecordedCall& record) {
    using namespace std::chrono_literals;
    const auto ready = [&] { return record.count() != 0; };
    for (int pauses = 0; !ready(); ++pauses) {
      if (pauses > 200) throw std::runtime_error("the sign-in kept polling");
      if (!eventually([&] { return manual_clock_->sleeper_count() != 0 || ready(); }, kBoundedWait, 1ms))
        throw std::runtime_error("the command did not finish");
      if (ready()) break;
      if (manual_clock_->sleeper_count() != 1) throw std::runtime_error("another task sleeps on the clock");
      manual_clock_->advance(5s);
    }
    return answer_of(name, record);
  }

  CommandOutcome complete_sign_in() { return drive("complete_sign_in", *start("complete_sign_in")); }

  // A sign-in at the simulator, approved at once.
  void sign_in() {
    const auto prompt = call("begin_sign_in", {{"apiOrigin", sim_->origin()}});
    ASSERT_TRUE(prompt) << prompt.error().value;
    const auto outcome = complete_sign_in();
    ASSERT_TRUE(outcome) << outcome.error().value;
  }

  // Shared with the base's clock_, which the supervisor's sign-in waits on.
  std::shared_ptr<runtime::ManualClock> manual_clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<velkor::testing::RecordingOpener> browser_ =
      std::make_shared<velkor::testing::RecordingOpener>();
  CommandContext context_;
};

}  // namespace velkor::app::test
