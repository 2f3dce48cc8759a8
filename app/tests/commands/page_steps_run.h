#pragma once
// Headless Chromium on the built interface: testing/chromium's scripts started from a test, their
// report lines read back one at a time.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

namespace velkor::app::test {

inline const std::filesystem::path kInterfaceBuildDir = VELKOR_UI_BUILD_DIR;
inline const std::filesystem::path kPageHeadingsScript =
    std::filesystem::path(VELKOR_CHROMIUM_DIR) / "page_headings.mjs";
inline const std::filesystem::path kPageStepsScript =
    std::filesystem::path(VELKOR_CHROMIUM_DIR) / "page_steps.mjs";
// Where testing/chromium's scripts launch the browser from.
inline const std::filesystem::path kChromiumExecutable = "/usr/bin/chromium";

// The browser script's pipe; a run left early waits for the script, which ends within its step deadlines.
using BrowserPipe = std::unique_ptr<FILE, int (*)(FILE*)>;

// The page's next report line from the browser script, or "" once it ended.
inline std::string next_browser_line(const BrowserPipe& pipe) {
  FILE* browser = pipe.get();
  std::string line;
  for (int c = std::fgetc(browser); c != EOF && c != '\n'; c = std::fgetc(browser))
    line.push_back(static_cast<char>(c));
  return line;
}

// Why the browser cannot run here, or "" when it can.
inline std::string browser_missing() {
  if (!std::filesystem::exists(kInterfaceBuildDir / "index.html")) {
    return "the interface is not built: run `npm ci && npm run build` in ui/";
  }
  if (!std::filesystem::exists(kPageHeadingsScript.parent_path() / "node_modules" / "playwright-core")) {
    return "playwright-core is not installed in testing/chromium (scripts/install-deps.sh)";
  }
  if (!std::filesystem::exists(kChromiumExecutable)) {
    return "Chromium is not installed at " + kChromiumExecutable.string() + " (scripts/install-deps.sh)";
  }
  return {};
}

// `text` as one word of sh.
inline std::string shell_word(std::string_view text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Starts page_steps.mjs on `url` in a `size` ("WIDTHxHEIGHT") viewport; its report lines come back
// through next_browser_line.
inline BrowserPipe start_page_steps(const std::string& url, std::string_view size,
                                    const nlohmann::json& steps) {
  const auto command = "node " + shell_word(kPageStepsScript.string()) + " " + shell_word(url) + " " +
                       shell_word(size) + " " + shell_word(steps.dump());
  return BrowserPipe(::popen(command.c_str(), "r"), &::pclose);
}

// One step of page_steps.mjs: [kind, arg].
inline nlohmann::json page_step(std::string_view kind, nlohmann::json arg) {
  return nlohmann::json::array({kind, std::move(arg)});
}

inline std::string browser_mark(std::string_view name) {
  return nlohmann::json({{"event", "mark"}, {"name", name}}).dump();
}

inline const std::string kBrowserDone = nlohmann::json({{"event", "done"}}).dump();

inline void expect_browser_exit_ok(BrowserPipe& browser) {
  const int status = ::pclose(browser.release());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace velkor::app::test
