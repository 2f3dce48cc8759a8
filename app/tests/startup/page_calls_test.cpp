// A page's call through the shell: the dispatcher's answers in the bridge's texts, the shell's own
// services held against the permission table, and malformed arguments refused before any command.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "commands/update_checker.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "startup/page_calls.h"

namespace velkor::app {
namespace {

struct Reply {
  int count = 0;
  bool ok = false;
  std::string json;
};

// Admits only what the real table would for these cases: the window title query from either window.
std::optional<std::string> only_title(std::string_view key, std::string_view window) {
  if (key == "plugin:window|title" && (window == "main" || window == "indicator")) return std::nullopt;
  return "Command " + std::string(key) + " not allowed by ACL";
}

Reply call(std::string_view name, std::string_view args,
           platform::ShellWindow window = platform::ShellWindow::kMain,
           const ShellCallAdmission& admission = only_title) {
  Reply reply;
  CommandContext context;  // no supervisor and no checker: only the application's own commands answer
  handle_page_call(context, admission, window, name, args, [&reply](bool ok, std::string json) {
    ++reply.count;
    reply.ok = ok;
    reply.json = std::move(json);
  });
  return reply;
}

TEST(PageCalls, AnswerOnceInTheBridgeTexts) {
  struct Case {
    const char* name;
    const char* args;
    platform::ShellWindow window;
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"app_version", "{}", platform::ShellWindow::kMain, true, R"("1.1.0")"},
      {"app_version", "", platform::ShellWindow::kIndicator, true, R"("1.1.0")"},
      {"App_Version", "{}", platform::ShellWindow::kMain, false, R"("Command App_Version not found")"},
      {"app_version", "[]", platform::ShellWindow::kMain, false,
       R"("the command's arguments are not a JSON object")"},
      {"app_version", "{", platform::ShellWindow::kMain, false,
       R"("the command's arguments are not a JSON object")"},
      // The table's answer for the shell's services; an admitted one is not built, so not found.
      {"plugin:window|set_size", "{}", platform::ShellWindow::kMain, false,
       R"("Command plugin:window|set_size not allowed by ACL")"},
      {"plugin:opener|open_url", "{}", platform::ShellWindow::kIndicator, false,
       R"("Command plugin:opener|open_url not allowed by ACL")"},
      {"plugin:window|title", "{}", platform::ShellWindow::kIndicator, false,
       R"("Command plugin:window|title not found")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const auto reply = call(c.name, c.args, c.window);
    EXPECT_EQ(reply.count, 1);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.json, c.json);
  }
}

TEST(PageCalls, WithoutATableNothingOfTheShellsIsAdmitted) {
  const auto reply = call("plugin:window|title", "{}", platform::ShellWindow::kMain, nullptr);
  EXPECT_EQ(reply.json, R"("Command plugin:window|title not allowed by ACL")");
}

TEST(PageCalls, ACommandErrorTravelsAsItsObject) {
  // No opener in this context: open_engine_install fails with its own CommandError.
  const auto reply = call("open_engine_install", "{}");
  ASSERT_FALSE(reply.ok);
  const auto error = nlohmann::json::parse(reply.json);
  ASSERT_TRUE(error.is_object()) << reply.json;
  EXPECT_EQ(error.begin().key(), "code");
  EXPECT_TRUE(error.contains("detail"));
}

TEST(PageCalls, OversizedArgumentsAreRefusedUnread) {
  const std::string args = R"({"x":")" + std::string(300 * 1024, 'a') + R"("})";
  const auto reply = call("app_version", args);
  EXPECT_EQ(reply.json, R"("the command's arguments are too large")");
}

// An updater whose state and install failure carry a path that is not UTF-8, as the build swap's
// failures do ("cannot move the new build to {}: {}").
class PathFailureChecker final : public UpdateChecker {
 public:
  static inline const client_core::CommandError kFailure{
      client_core::ErrorCode::unexpected, "cannot move the new build to /opt/v\xe9lkor/bin: denied"};
  UpdateState state() const override { return state_.borrow(); }
  runtime::WatchReceiver<UpdateState> watch() const override { return state_.subscribe(); }
  boost::asio::awaitable<void> check() override { co_return; }
  boost::asio::awaitable<std::expected<void, client_core::CommandError>> install() override {
    co_return std::unexpected(kFailure);
  }

 private:
  runtime::WatchSender<UpdateState> state_ =
      runtime::make_watch<UpdateState>(UpdateState{.failure = kFailure}).first;
};

TEST(PageCalls, TextsThatAreNotUtf8AreAnsweredWithReplacementCharacters) {
  runtime::Runtime rt{1};
  CommandContext context;
  context.app.executor = rt.executor();
  context.checker = std::make_shared<PathFailureChecker>();
  // The invalid byte becomes U+FFFD; the rest of the text is kept.
  const std::string detail = "cannot move the new build to /opt/v\xef\xbf\xbdlkor/bin: denied";
  const std::string failure = R"({"code":"unexpected","detail":")" + detail + R"("})";
  struct Case {
    const char* name;  // update_state answers inside the call, install_update from a task
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"update_state", true,
       R"({"phase":"idle","version":null,"notes":null,"lastCheckedUnixMs":null,"failure":)" + failure + "}"},
      {"install_update", false, failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable answered;
    Reply reply;
    handle_page_call(context, only_title, platform::ShellWindow::kMain, c.name, "{}",
                     [&](bool ok, std::string json) {
                       std::lock_guard lock(mu);
                       ++reply.count;
                       reply.ok = ok;
                       reply.json = std::move(json);
                       answered.notify_all();
                     });
    std::unique_lock lock(mu);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return reply.count > 0; }))
        << "the call was never answered";
    EXPECT_EQ(reply.count, 1);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.json, c.json);
  }
}

}  // namespace
}  // namespace velkor::app
