#include "platform/opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"

namespace velkor::platform {
namespace {

using velkor::testing::ScopedEnv;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A directory holding a stand-in `xdg-open` that appends each invocation's arguments to a log:
// "argc=N", one "arg=..." line per argument, then "end".
class FakeHandler {
 public:
  // `chatter` runs first, as the handler's own shell lines (what it prints, for example).
  explicit FakeHandler(const std::string& chatter = {}) {
    const fs::path script = dir_ / "xdg-open";
    std::ofstream(script)
        << "#!/bin/sh\n"
        << chatter
        << "log=\"$(dirname \"$0\")/calls.log\"\n"
           "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done; echo end; } >> \"$log\"\n";
    ::chmod(script.c_str(), 0755);
  }
  const fs::path& dir() const { return dir_.path(); }

  std::string log() const {
    std::ifstream in(dir_ / "calls.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits (bounded) until `count` invocations have finished writing.
  bool wait_for_calls(std::size_t count) const {
    return velkor::testing::eventually([&] {
      const std::string text = log();
      std::size_t ends = 0;
      for (std::size_t at = text.find("end\n"); at != std::string::npos; at = text.find("end\n", at + 1))
        ++ends;
      return ends >= count;
    });
  }

 private:
  velkor::testing::ScratchDir dir_{"opener"};
};

TEST(XdgOpener, PassesTheUrlAsOneArgumentWithoutAShell) {
  FakeHandler handler;
  ScopedEnv path("PATH", handler.dir().string() + ":/usr/bin:/bin");
  // Everything a shell would act on: blanks, substitutions, separators, quotes and globs.
  const std::string url = "https://issuer.test/device?user_code=AB CD&x=$(touch " + handler.dir().string() +
                          "/pwned);y=`id`|z='q'\"*";
  ASSERT_TRUE(Opener::create()->open_url(url));
  ASSERT_TRUE(handler.wait_for_calls(1));
  EXPECT_EQ(handler.log(), "argc=1\narg=" + url + "\nend\n");
  EXPECT_FALSE(fs::exists(handler.dir() / "pwned"));
}

TEST(XdgOpener, RefusesTextsTheHandlerWouldMisreadAndStartsNothing) {
  FakeHandler handler;
  ScopedEnv path("PATH", handler.dir().string() + ":/usr/bin:/bin");
  const auto opener = Opener::create();
  for (const std::string& text :
       {std::string(), std::string("--version"), std::string("-h"), std::string("https://a.test/\0x", 16)}) {
    const auto refused = opener->open_url(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind, OpenerErrorKind::kUnfitAddress) << text;
  }
  // One real call afterwards: the log then holds that call alone.
  ASSERT_TRUE(opener->open_url("https://a.test/page"));
  ASSERT_TRUE(handler.wait_for_calls(1));
  EXPECT_EQ(handler.log(), "argc=1\narg=https://a.test/page\nend\n");
}

// The handler's output reaches the log of the opener's target line by line, never the terminal, with
// the address (and its one-time code) left out and a bound on how much is kept.
TEST(XdgOpener, SendsTheHandlersOutputToTheLogWithoutTheUrl) {
  FakeHandler handler(
      "echo 'www-browser: not found'\n"
      "echo \"gio: $1: Operation not supported\" >&2\n"
      "i=0; while [ $i -lt 60 ]; do echo \"line $i\"; i=$((i+1)); done\n");
  ScopedEnv path("PATH", handler.dir().string() + ":/usr/bin:/bin");
  common::LogCapture capture;
  ASSERT_TRUE(Opener::create()->open_url("https://a.test/device?user_code=SECRET-CODE"));
  ASSERT_TRUE(handler.wait_for_calls(1));
  const std::string target = "velkor_platform::opener";
  bool cut_short = false;
  for (int i = 0; i < 1000 && !(cut_short = capture.contains("page opener output cut short", target)); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cut_short);

  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    if (line.target == target) lines.push_back(line.text);
  }
  ASSERT_EQ(lines.size(), 51u);
  // stdout and stderr share one pipe, so the two first lines come in the order they were written.
  EXPECT_EQ(lines[0], "page opener output line=\"www-browser: not found\"");
  EXPECT_EQ(lines[1], "page opener output line=\"gio: <url>: Operation not supported\"");
  EXPECT_EQ(lines[2], "page opener output line=\"line 0\"");
  EXPECT_EQ(lines[49], "page opener output line=\"line 47\"");
  for (const auto& line : lines) EXPECT_EQ(line.find("SECRET-CODE"), std::string::npos) << line;
}

TEST(XdgOpener, ReportsAMissingHandlerWithoutTheUrl) {
  FakeHandler empty;
  fs::remove(empty.dir() / "xdg-open");
  ScopedEnv path("PATH", empty.dir().string());
  const auto failed = Opener::create()->open_url("https://a.test/device?user_code=SECRET-CODE");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, OpenerErrorKind::kHandlerFailed);
  EXPECT_NE(failed.error().text().find("cannot start xdg-open"), std::string::npos) << failed.error().text();
  EXPECT_EQ(failed.error().text().find("SECRET-CODE"), std::string::npos) << failed.error().text();
}

}  // namespace
}  // namespace velkor::platform
