// The built interface in headless Chromium, served by the test host over the real dispatcher and the
// real forwarders of a daemon-less supervisor.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/wait.h>

#include "command_world.h"
#include "commands/forward_events.h"
#include "test_bridge_host.h"
#include "testing/eventually.h"

namespace velkor::app::test {
namespace {

const std::filesystem::path kInterfaceBuildDir = VELKOR_UI_BUILD_DIR;
const std::filesystem::path kPageHeadingsScript = std::filesystem::path(VELKOR_CHROMIUM_DIR) / "page_headings.mjs";

// The page's next report line from the browser script, or "" once it ended.
std::string next_browser_line(FILE* browser) {
  std::string line;
  for (int c = std::fgetc(browser); c != EOF && c != '\n'; c = std::fgetc(browser)) line.push_back(static_cast<char>(c));
  return line;
}

class InterfaceBrowserTest : public CommandWorld {};

TEST_F(InterfaceBrowserTest, StartsWithItsReadsShowsSetupAndFollowsTheStatusEvent) {
  if (!std::filesystem::exists(kInterfaceBuildDir / "index.html")) {
    GTEST_SKIP() << "the interface is not built: run `npm ci && npm run build` in ui/";
  }
  if (!std::filesystem::exists(kPageHeadingsScript.parent_path() / "node_modules" / "playwright-core")) {
    GTEST_SKIP() << "playwright-core is not installed in testing/chromium (scripts/install-deps.sh)";
  }
  supervisor_->publish_status(compute_core::ComputeStatus::not_enrolled());
  auto host = std::make_shared<TestBridgeHost>(kInterfaceBuildDir, dispatcher_handler(context_));
  // The forwarders may outlive this test body until the runtime stops; they keep the host.
  forward_interface_events(rt_.executor(), *supervisor_, checker_,
                           [host](std::string_view event, const std::string& payload) { host->emit(event, payload); });

  const std::string setup_heading = "Connect this machine";
  const std::string failure_heading = "The sign-in was refused in the browser.";
  const auto command = "node '" + kPageHeadingsScript.string() + "' '" + host->page_url() + "' '" + setup_heading +
                       "' '" + failure_heading + "'";
  FILE* browser = ::popen(command.c_str(), "r");
  ASSERT_NE(browser, nullptr);

  EXPECT_EQ(next_browser_line(browser), nlohmann::json({{"event", "shown"}, {"heading", setup_heading}}).dump());
  const std::vector<std::string> reads{"compute_status",      "local_policy",    "app_preferences",
                                       "live_sessions",       "machine_description", "pending_consent",
                                       "host_capabilities",   "capture_permissions", "reachability"};
  EXPECT_TRUE(testing::eventually([&] {
    const auto calls = host->call_names();
    return std::ranges::all_of(reads, [&](const auto& read) { return std::ranges::find(calls, read) != calls.end(); });
  })) << nlohmann::json(host->call_names()).dump();

  supervisor_->publish_status(compute_core::ComputeStatus::failed(
      client_core::CommandError{client_core::ErrorCode::signInDenied, "refused"}, false));
  EXPECT_EQ(next_browser_line(browser), nlohmann::json({{"event", "shown"}, {"heading", failure_heading}}).dump());

  const int status = ::pclose(browser);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velkor::app::test
