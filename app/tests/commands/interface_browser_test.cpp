// The built interface in headless Chromium, served by the test host over the real dispatcher and the
// real forwarders of a daemon-less supervisor.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "command_world.h"
#include "commands/forward_events.h"
#include "page_steps_run.h"
#include "test_bridge_host.h"
#include "testing/current_test.h"
#include "testing/eventually.h"

namespace velkor::app::test {
namespace {

class InterfaceBrowserTest : public CommandWorld {};

// Follows one page from its first screen to a changed one. The script prints a line for each
// heading it was told to wait for, and the test changes the status between the two lines.
TEST_F(InterfaceBrowserTest, StartsWithItsReadsShowsSetupAndFollowsTheStatusEvent) {
  if (const auto missing = browser_missing(); !missing.empty()) VELKOR_TEST_COMPONENT_MISSING(missing);
  // Published before the page loads, so that its first read of the status already leads to the
  // setup screen.
  supervisor_->publish_status(compute_core::ComputeStatus::not_enrolled());
  auto host = std::make_shared<TestBridgeHost>(kInterfaceBuildDir, dispatcher_handler(context_));
  // The forwarders may outlive this test body until the runtime stops; they keep the host.
  forward_interface_events(
      rt_.executor(), *supervisor_, checker_,
      [host](std::string_view event, const std::string& payload) { host->emit(event, payload); });

  // Both headings are passed to the shell inside single quotes, so neither may contain an
  // apostrophe.
  const std::string setup_heading = "Connect this machine";
  const std::string failure_heading = "The sign-in was refused in the browser.";
  const auto command = "node '" + kPageHeadingsScript.string() + "' '" + host->page_url() + "' '" +
                       setup_heading + "' '" + failure_heading + "'";
  // The pipe reads the script's standard output. Its deleter is pclose, which also waits for the
  // process to end, as a stream from popen requires.
  BrowserPipe browser(::popen(command.c_str(), "r"), &::pclose);
  ASSERT_NE(browser, nullptr);

  EXPECT_EQ(next_browser_line(browser),
            nlohmann::json({{"event", "shown"}, {"heading", setup_heading}}).dump());
  // Checked as a set: the order of the reads is free, and repeats or further calls do no harm.
  const std::vector<std::string> reads{"compute_status",    "local_policy",        "app_preferences",
                                       "live_sessions",     "machine_description", "pending_consent",
                                       "host_capabilities", "capture_permissions", "reachability"};
  // The heading can show before the last read has reached the host, so the calls are polled. On
  // failure the names received so far are printed.
  EXPECT_TRUE(testing::eventually([&] {
    const auto calls = host->call_names();
    return std::ranges::all_of(
        reads, [&](const auto& read) { return std::ranges::find(calls, read) != calls.end(); });
  })) << nlohmann::json(host->call_names()).dump();

  // Sent only after the first heading was reported, so the second line shows that an open page
  // follows a later status.
  supervisor_->publish_status(compute_core::ComputeStatus::failed(
      client_core::CommandError{client_core::ErrorCode::signInDenied, "refused"}, false));
  EXPECT_EQ(next_browser_line(browser),
            nlohmann::json({{"event", "shown"}, {"heading", failure_heading}}).dump());
  expect_browser_exit_ok(browser);
}

// The page alone, over canned answers: what a person sees and what their keys and clicks send.
class InterfaceBrowserScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = browser_missing(); !missing.empty()) VELKOR_TEST_COMPONENT_MISSING(missing);
  }
};

// The page's clock is moved by the run steps, which makes the delay before the buttons answer
// testable. Enter, Allow and Deny are tried after 100, and Enter and Allow again after 100 + 300 =
// 400; none of these may count. The Allow after 500 in total is the one that must be sent.
TEST_F(InterfaceBrowserScriptedTest, ConsentPromptStartsOnDenyIgnoresEarlyInputAndFollowsThePendingList) {
  // Wall-clock milliseconds five minutes ahead, so the request does not expire while the test
  // runs.
  const auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                           (std::chrono::system_clock::now() + std::chrono::minutes(5)).time_since_epoch())
                           .count();
  const nlohmann::ordered_json request = {
      {"request_id", 7}, {"viewer_name", "Ada"}, {"capabilities", {"view"}}, {"expires_at_unix_ms", expires}};
  // The answers are fixed, so pending_consent would still list the request after the decision.
  // Only the event emitted further down takes it off the page.
  TestBridgeHost host(kInterfaceBuildDir,
                      scripted_handler({{"pending_consent", nlohmann::ordered_json::array({request})},
                                        {"decide_consent", nlohmann::ordered_json(nullptr)}}));
  const std::string title = "Ada wants to view this desktop";
  const auto steps = nlohmann::json::array(
      {page_step("see", title), page_step("focused", "Deny"), page_step("run", 100),
       page_step("press", "Enter"), page_step("click", "Allow"), page_step("click", "Deny"),
       page_step("run", 300), page_step("press", "Enter"), page_step("click", "Allow"), page_step("run", 100),
       page_step("click", "Allow"), page_step("mark", "allowed"), page_step("see", title),
       page_step("mark", "still"), page_step("gone", title)});
  auto browser = start_page_steps(host.page_url(), "800x600", steps);
  ASSERT_NE(browser, nullptr);

  // The mark says that the accepted click was made, not that its message has arrived, hence the
  // wait that follows.
  ASSERT_EQ(next_browser_line(browser), browser_mark("allowed"));
  // The dead presses were sent, if at all, before the armed one on the same socket.
  EXPECT_TRUE(testing::eventually([&] { return !host.call_args("decide_consent").empty(); }));
  // The whole list of calls is compared. An early Allow or Enter that got through would add an
  // entry, and an early Deny would add one with approved false.
  EXPECT_EQ(nlohmann::json(host.call_args("decide_consent")),
            nlohmann::json::parse(R"([{"requestId": 7, "approved": true}])"));

  // The prompt stays until the list says the request is gone.
  ASSERT_EQ(next_browser_line(browser), browser_mark("still"));
  // Emitted only after the second mark, so the title was seen once more with the decision made and
  // the request still listed. The empty list is what lets the final gone step pass.
  host.emit("compute://consent", "[]");
  EXPECT_EQ(next_browser_line(browser), kBrowserDone);
  expect_browser_exit_ok(browser);
}

// The window's width decides the form: at 340 the pill has its text and End, at 44 only the dot is
// left. The width is set back to 340 before the mark, so the text for two viewers is looked for in
// the wide form.
TEST_F(InterfaceBrowserScriptedTest, IndicatorNamesOneViewerWithEndCountsTwoAndShrinksToTheDot) {
  TestBridgeHost host(
      kInterfaceBuildDir,
      scripted_handler(
          {{"live_sessions", nlohmann::ordered_json::parse(R"([{"session_id": "s1", "viewer": "Ada"}])")},
           {"show_main", nlohmann::ordered_json(nullptr)}}));
  const std::string one = "Ada is viewing your screen";
  const std::string two = "2 people are viewing your screen";
  const auto steps = nlohmann::json::array(
      {page_step("see", one), page_step("see", "End"), page_step("width", 44), page_step("gone", one),
       page_step("gone", "End"), page_step("visible", ".indicator-page button span"),
       page_step("clickFirst", ".indicator-page button"), page_step("width", 340), page_step("mark", "one"),
       page_step("see", two), page_step("gone", "End")});
  // The fragment selects the indicator's route, and the window starts at the wide form's size.
  auto browser = start_page_steps(host.page_url() + "#/indicator", "340x48", steps);
  ASSERT_NE(browser, nullptr);

  ASSERT_EQ(next_browser_line(browser), browser_mark("one"));
  // Only the dot was there to click at 44 px: the click opened the main window, not End.
  EXPECT_TRUE(testing::eventually([&] { return !host.call_args("show_main").empty(); }))
      << nlohmann::json(host.call_names()).dump();
  // Checked after show_main has arrived, so the click has been handled by then and an empty list
  // means it did not end the session.
  EXPECT_TRUE(host.call_args("end_session").empty());
  // The second viewer comes by event and not by a new read, as the scripted answer still names
  // one. With two sessions the single End button must go.
  host.emit("compute://sessions",
            R"([{"session_id": "s1", "viewer": "Ada"}, {"session_id": "s2", "viewer": "Bo"}])");
  EXPECT_EQ(next_browser_line(browser), kBrowserDone);
  expect_browser_exit_ok(browser);
}

// The pill's ping rings on, and stops when the system asks for reduced motion.
TEST_F(InterfaceBrowserScriptedTest, IndicatorPingStopsUnderReducedMotion) {
  TestBridgeHost host(
      kInterfaceBuildDir,
      scripted_handler(
          {{"live_sessions", nlohmann::ordered_json::parse(R"([{"session_id": "s1", "viewer": "Ada"}])")}}));
  const std::string ring = ".animate-indicator-ping";
  // Each style step gives a selector, a property and the value expected of it. The ring is first
  // seen with its animation, so the later none is a change made by the media setting and not a
  // ring that was never animated.
  const auto steps = nlohmann::json::array(
      {page_step("see", "Ada is viewing your screen"),
       page_step("style", nlohmann::json::array({ring, "animationName", "indicator-ping"})),
       page_step("media", {{"reducedMotion", "reduce"}}),
       page_step("style", nlohmann::json::array({ring, "animationName", "none"}))});
  auto browser = start_page_steps(host.page_url() + "#/indicator", "340x48", steps);
  ASSERT_NE(browser, nullptr);
  // There are no marks among the steps, so the first line read must already be the final one.
  EXPECT_EQ(next_browser_line(browser), kBrowserDone);
  expect_browser_exit_ok(browser);
}

}  // namespace
}  // namespace velkor::app::test
