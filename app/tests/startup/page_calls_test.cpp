// A page's call through the shell: the dispatcher's answers in the bridge's texts, the shell's own
// services held against the permission table, and malformed arguments refused before any command.
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace velkor::app
