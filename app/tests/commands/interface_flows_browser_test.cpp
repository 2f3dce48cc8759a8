// The interface's flows by clicks in headless Chromium, over the real dispatcher and forwarders of a
// supervisor that runs against the simulated platform, nats-server and the daemon it starts: setting
// up, restoring, repairing and disconnecting, with what reaches the platform and the opener.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/forward_events.h"
#include "compute_core/local_policy/local_policy.h"
#include "onboarding_commands_support.h"
#include "page_steps_run.h"
#include "test_bridge_host.h"
#include "testing/current_test.h"

namespace velkor::app::test {
namespace {

using compute_core::ComputeStatus;
using testing::SimResponse;

constexpr const char* kUserCode = "WDJB-MJHT";
// The complete address carries the user code, so the person need not type it. This is the one the
// opener must receive, while the page names only its host.
constexpr const char* kVerificationPage = "https://login.example.com/device?user_code=WDJB-MJHT";
constexpr const char* kConsole = "https://console.test";

// Joins three sides that each test drives in turn: the page through its steps, the supervisor with
// its daemon, and the simulated platform. The base class supplies the simulator, the clock and the
// recorded opener, so its SetUp has to run before anything here is built.
class InterfaceFlowsBrowserTest : public OnboardingCommandsWorld {
 protected:
  void SetUp() override {
    if (const auto missing = browser_missing(); !missing.empty()) VELKOR_TEST_COMPONENT_MISSING(missing);
    OnboardingCommandsWorld::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // lines below would go on with a world that is half built.
    if (HasFatalFailure()) return;
    // The simulator is the built-in platform here, so a plan limit links the (recorded) console.
    builtin_api_.emplace("VELKOR_BUILT_IN_API_ORIGIN", sim_->origin());
    builtin_console_.emplace("VELKOR_BUILT_IN_CONSOLE_ORIGIN", kConsole);
    // Installed before the supervisor exists, so no sign-in can meet the simulator's default
    // routes.
    serve_https_verification_page();

    // The fields are given by position, so their order must match the declaration. The policy
    // starts from its defaults, under which the setup test finds workspace apps switched on.
    desktop_core::SupervisorOptions options{
        rt_.executor(), &rt_.blocking(), nullptr,       clock_,
        opener_,        sim_->origin(),  policy_path(), compute_core::LocalPolicy{}};
    // The fixture and the supervisor share this one store.
    store_ = std::make_shared<compute_core::ComputeStateStore>(state_path(), seeds_);
    options.store = store_;
    options.preferences = std::make_shared<desktop_core::PreferencesHandle>(
        dir_.path() / "settings" / desktop_core::kAppPreferencesFileName, desktop_core::AppPreferences{});
    // The options are moved from here on, so everything they carry must be set above.
    supervisor_ = std::make_shared<desktop_core::ComputeSupervisor>(std::move(options));
    // The context gets its supervisor and its checker before the dispatcher's handler is built
    // from it.
    use_supervisor(*supervisor_);
    context_.checker = checker_;

    // Shared, because the emitter below holds its own reference and can be called after the test
    // body has ended.
    host_ = std::make_shared<TestBridgeHost>(kInterfaceBuildDir, dispatcher_handler(context_));
    // The forwarders keep the host until the run time stops.
    forward_interface_events(
        rt_.executor(), *supervisor_, checker_,
        [host = host_](std::string_view event, const std::string& payload) { host->emit(event, payload); });
  }

  // Used both for the supervisor's options and by the setup test, which blocks this very path to
  // make saving fail.
  std::filesystem::path policy_path() const {
    return dir_.path() / "settings" / compute_core::kLocalPolicyFileName;
  }

  // The device sign-in hands out an https page on another host, and its approval is the test's to give.
  void serve_https_verification_page() {
    {
      // The simulator's handlers read this flag while they serve requests, so it is changed only
      // under the platform's mutex.
      std::lock_guard lock(platform_.mutex);
      platform_.auto_approve_sign_in = false;
    }
    // The interval of 5 seconds is the pause between polls; approve_sign_in moves the clock by the
    // same amount.
    sim_->on("POST", "/oauth/device/code", [](const testing::SimRequest&) {
      return SimResponse::json(200, {{"device_code", "device-code-1"},
                                     {"user_code", kUserCode},
                                     {"verification_uri", "https://login.example.com/device"},
                                     {"verification_uri_complete", kVerificationPage},
                                     {"expires_in", 600},
                                     {"interval", 5}});
    });
    // Reads the flag anew on every poll. Until the approval it answers 400 with
    // authorization_pending, which in the device flow means keep polling and not failure; after
    // it, the next poll gets the token.
    sim_->on("POST", "/oauth/token", [this](const testing::SimRequest&) {
      std::lock_guard lock(platform_.mutex);
      if (!platform_.auto_approve_sign_in) {
        return SimResponse::json(400, {{"error", "authorization_pending"}});
      }
      return SimResponse::json(200, {{"access_token", desktop_core::test::kAccessToken},
                                     {"token_type", "Bearer"},
                                     {"expires_in", 3600}});
    });
  }

  // Approves the waiting sign-in at the simulator, moving the clock past the task's polling pauses.
  void approve_sign_in() {
    using namespace std::chrono_literals;
    {
      // Set before the clock moves, so the next poll to wake already finds the approval.
      std::lock_guard lock(platform_.mutex);
      platform_.auto_approve_sign_in = true;
    }
    // The sign-in polls on the manual clock, so real waiting alone would never finish it. Each try
    // first looks for the credential, then moves the clock 5 seconds if exactly one task sleeps on
    // it. With no sleeper a poll may be under way, and the clock is left alone until the next try.
    ASSERT_TRUE(eventually(
        [&] {
          if (supervisor_->sign_in_slot().signed_in_credential()) return true;
          if (manual_clock_->sleeper_count() == 1) manual_clock_->advance(5s);
          return false;
        },
        kBoundedWait, 5ms));
  }

  // The next report line, which must be the mark `name`.
  void expect_mark(const BrowserPipe& browser, std::string_view name) {
    // A failed assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_EQ(next_browser_line(browser), browser_mark(name));
  }

  // Optional because the simulator's origin is known only once the base SetUp has run.
  std::optional<testing::ScopedEnv> builtin_api_;
  std::optional<testing::ScopedEnv> builtin_console_;
  // A plain member, so it is already in force when SetUp builds the supervisor.
  testing::ScopedEnv no_api_origin_{"VELKOR_API_ORIGIN", std::nullopt};
  // One checker serves both the commands, through the context, and the forwarders, so reads and
  // events speak of the same update state.
  std::shared_ptr<StandInUpdateChecker> checker_ = std::make_shared<StandInUpdateChecker>();
  std::shared_ptr<TestBridgeHost> host_;
};

// One pass through setup with two obstacles: the first Join is refused for a full plan, and the
// policy change at the end cannot be written to disk. Neither may stop the flow.
TEST_F(InterfaceFlowsBrowserTest, SetupShowsTheCodeListsTheWorkspacesOffersPlansAndJoins) {
  // The raised_by value returns as the plan parameter of the page that See plans opens, and org-1
  // is the organization of the chosen workspace.
  const nlohmann::ordered_json plan_limit = {
      {"error", {{"code", "plan_limit"}, {"message", "Your plan is full."}, {"raised_by", "team"}}}};
  const std::string plans_page = std::string(kConsole) + "/billing/org-1/plans?plan=team";
  const std::string not_saved = "The change is in force but could not be saved, so a restart will forget it.";
  // The step after the mark code passes only once the test has approved the sign-in, so the script
  // waits there by itself. The workspace is picked and the name changed before the first Join, and
  // neither is entered again for the second.
  const auto steps = nlohmann::json::array({
      page_step("see", "Connect this machine"),
      page_step("click", "Continue"),
      page_step("see", "Enter this code"),
      page_step("see", kUserCode),
      page_step("see", "Your browser is open at login.example.com."),
      page_step("mark", "code"),
      page_step("see", "Where does it join?"),
      page_step("see", "Signed in as ada@example.com. That makes you this machine's owner."),
      page_step("attr", {"#machine-name", "value", client_core::host_name()}),
      page_step("see", "Analytical Engines / Research"),
      page_step("clickFirst", "#workspace"),
      page_step("see", "Analytical Engines / Production"),
      page_step("clickFirst", "[role=option]:has-text(\"Production\")"),
      // The list's closing runs on the page's clock.
      page_step("run", 1000),
      page_step("gone", "Analytical Engines / Research"),
      page_step("fill", {"#machine-name", "Box 1"}),
      // The first Join meets the full plan.
      page_step("click", "Join"),
      page_step("see", "Your plan is full."),
      page_step("click", "See plans"),
      page_step("mark", "plans"),
      page_step("click", "Join"),
      page_step("see", "Settings"),
      page_step("see", "Run workspace apps"),
      page_step("attr", {"#workloads", "aria-checked", "true"}),
      page_step("mark", "running"),
      page_step("clickFirst", "#workloads"),
      page_step("see", not_saved),
      page_step("attr", {"#workloads", "aria-checked", "false"}),
  });
  // One scripted answer for one request: the first Join gets the 409, and the second falls through
  // to the simulator's usual handling.
  sim_->script("POST", kGrantRoute, {testing::SimAnswer::respond(SimResponse::json(409, plan_limit))});
  // A directory where the policy file goes: its write fails, even for root.
  std::filesystem::create_directories(policy_path() / "in-the-way");
  // The refusal and the blocked path are both in place by now, as the script starts clicking at
  // once.
  auto browser = start_page_steps(host_->page_url(), "900x800", steps);
  ASSERT_NE(browser, nullptr);

  ASSERT_NO_FATAL_FAILURE(expect_mark(browser, "code"));
  // The whole list is compared, so the page must have been opened exactly once.
  EXPECT_EQ(browser_->opened(), std::vector<std::string>{kVerificationPage});
  approve_sign_in();

  ASSERT_NO_FATAL_FAILURE(expect_mark(browser, "plans"));
  // The mark follows the click, but the request to open the page still has to travel through the
  // host, so it is waited for.
  ASSERT_TRUE(eventually([&] { return browser_->opened().size() == 2; }));
  EXPECT_EQ(browser_->opened().back(), plans_page);

  ASSERT_NO_FATAL_FAILURE(expect_mark(browser, "running"));
  const auto issued = sim_->requests_for("POST", kGrantRoute);
  // Two requests, the refused one and its repeat. The last must name ws-2, the workspace picked
  // from the list instead of the one first shown, and the name typed in place of the host's.
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued.back().target, "/api/organizations/org-1/workspaces/ws-2/compute-enrollment-grants");
  EXPECT_EQ(issued.back().json_body(), nlohmann::ordered_json({{"name", "Box 1"}}));
  EXPECT_TRUE(running());
  EXPECT_TRUE(daemon_in_slot());

  EXPECT_EQ(next_browser_line(browser), kBrowserDone);
  expect_browser_exit_ok(browser);
  // Read after the script has ended, so the switch was already clicked. The block holds in memory
  // although the file could not be written, just as the page's message says.
  EXPECT_EQ(supervisor_->local_policy().borrow().container_execution,
            compute_core::PolicyAllowance::kBlocked);
}

// The machine has no stored state of its own at the start; it gets its identity from the platform
// in exchange for a grant and a signed-in owner.
TEST_F(InterfaceFlowsBrowserTest, RestoreSignsInAndGivesTheMachineItsIdentityBack) {
  {
    // The platform must know both the compute and a grant that leads to it before the page can
    // redeem one.
    std::lock_guard lock(platform_.mutex);
    platform_.computes["cmp-1"] =
        testing::SimCompute{"cmp-1", "org-1", "ws-1", "", "ses-1", "", 1, 0, "token-1"};
    platform_.recovery_grants[kMachineRecoveryGrant] = "cmp-1";
  }
  // The first grant is not registered and must be refused without leaving the form, so a second
  // can be tried. That one is typed with a space on each side and still has to be accepted, so the
  // spaces must be dropped on the way.
  const auto steps = nlohmann::json::array({
      page_step("see", "Connect this machine"),
      page_step("click", "Restore a machine that was connected before"),
      page_step("see", "Restore this machine"),
      page_step("click", "Sign in to restore"),
      page_step("see", kUserCode),
      page_step("mark", "code"),
      page_step("see", "Signed in as ada@example.com. That makes you this machine's owner again."),
      page_step("fill", {"#recovery-grant", desktop_core::test::kOtherGrant}),
      page_step("click", "Restore this machine"),
      page_step("see", "That grant was refused. It may have been used already or expired."),
      page_step("fill", {"#recovery-grant", std::string(" ") + kMachineRecoveryGrant + " "}),
      page_step("click", "Restore this machine"),
      page_step("see", "Settings"),
  });
  auto browser = start_page_steps(host_->page_url(), "900x800", steps);
  ASSERT_NE(browser, nullptr);
  ASSERT_NO_FATAL_FAILURE(expect_mark(browser, "code"));
  // Called only after the mark code, when the sign-in is known to be waiting for its approval.
  approve_sign_in();
  EXPECT_EQ(next_browser_line(browser), kBrowserDone);
  expect_browser_exit_ok(browser);

  const auto recoveries = sim_->requests_for("POST", "/api/compute/recoveries");
  // The refused grant reached the platform too, so there are two requests. The last is the
  // accepted one, and it must carry the token from the sign-in as proof of the owner.
  ASSERT_EQ(recoveries.size(), 2u);
  EXPECT_EQ(recoveries.back().json_body().value()["ownerToken"], desktop_core::test::kAccessToken);
  // Settings can appear before the daemon is up, so this is waited for.
  EXPECT_TRUE(eventually([&] { return running() && daemon_in_slot(); }));
  const auto state = stored_state();
  // Fatal, because the lines below dereference the state.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->owner_user_id, "user-1");
  EXPECT_EQ(state->api_public_origin, sim_->origin());
}

// Shows two failures one after the other. A suspended organization offers neither repair nor a
// fresh start, because the saved identity is still good; a revoked compute offers both. The
// repaired machine is then disconnected.
TEST_F(InterfaceFlowsBrowserTest, FailureScreenRepairsWithAGrantUnlessSuspendedAndDisconnectReturnsToSetup) {
  // The identity is stored before the supervisor starts, so the start takes up an enrolled machine
  // and not a new one.
  store_enrolled_machine();
  {
    std::lock_guard lock(platform_.mutex);
    platform_.recovery_grants[kMachineRecoveryGrant] = "cmp-1";
  }
  // Published by hand while the supervisor is not started yet, so nothing replaces the suspended
  // screen before its steps have run.
  supervisor_->publish_status(ComputeStatus::failed(
      client_core::CommandError{client_core::ErrorCode::organizationSuspended, "suspended"}, false));
  const auto steps = nlohmann::json::array({
      page_step("see", "This organization is suspended. Wait for it to resume, or contact support."),
      page_step("see", "Velkor will retry automatically. This machine\u2019s saved identity is kept."),
      page_step("gone", "Repair this machine"),
      page_step("gone", "Forget this machine and set it up again"),
      page_step("mark", "suspended"),
      page_step("see", "This machine is not serving anything while this is true."),
      page_step("see", "Repair this machine"),
      page_step("see", "Forget this machine and set it up again"),
      page_step("fill", {"#grant", kMachineRecoveryGrant}),
      page_step("click", "Repair this machine"),
      page_step("see", "Settings"),
      page_step("mark", "repaired"),
      page_step("clickFirst", "a[href=\"#/settings\"]"),
      // The route change runs on the page's clock.
      page_step("run", 1000),
      page_step("click", "Disconnect this machine"),
      page_step("click", "Disconnect"),
      page_step("see", "Connect this machine"),
  });
  auto browser = start_page_steps(host_->page_url(), "900x800", steps);
  ASSERT_NE(browser, nullptr);
  // The session may be refused only after this mark. Earlier, the revoked screen could come up
  // while the script still checks that the repair button is absent.
  ASSERT_NO_FATAL_FAILURE(expect_mark(browser, "suspended"));
  // The platform no longer takes this machine's session: the daemon stops and asks for a repair.
  sim_->script(
      "POST", "/api/compute/session-challenges",
      {testing::SimAnswer::respond(SimResponse::json(
          403, {{"error", {{"code", "compute_revoked"}, {"message", "this compute was revoked"}}}}))});
  // Started after the refusal is scripted, so the first session challenge meets the 403. The
  // answer serves one request, which leaves the challenge after the repair to the simulator's
  // usual handling.
  desktop_core::test::run(rt_, supervisor_->start());

  ASSERT_NO_FATAL_FAILURE(expect_mark(browser, "repaired"));
  // A single recovery: the one click on Repair was enough, and the failure did not redeem a grant
  // by itself.
  EXPECT_EQ(requests_to("/api/compute/recoveries"), 1u);
  EXPECT_TRUE(eventually([&] { return running() && daemon_in_slot(); }));

  EXPECT_EQ(next_browser_line(browser), kBrowserDone);
  expect_browser_exit_ok(browser);
  // The page can show the setup screen slightly before the test sees the new status, hence the
  // wait.
  EXPECT_TRUE(eventually([&] { return status().is<ComputeStatus::NotEnrolled>(); }));
  EXPECT_FALSE(daemon_in_slot());
  // Unlike the failures above, which keep the saved identity, a disconnect removes it, so a
  // restart would begin at setup.
  EXPECT_FALSE(stored_state());
}

}  // namespace
}  // namespace velkor::app::test
