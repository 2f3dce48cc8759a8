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
  FakeHandler() {
    const fs::path script = dir_ / "xdg-open";
    std::ofstream(script)
        << "#!/bin/sh\n"
           "log=\"$(dirname \"$0\")/calls.log\"\n"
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
    EXPECT_FALSE(refused) << text;
  }
  // One real call afterwards: the log then holds that call alone.
  ASSERT_TRUE(opener->open_url("https://a.test/page"));
  ASSERT_TRUE(handler.wait_for_calls(1));
  EXPECT_EQ(handler.log(), "argc=1\narg=https://a.test/page\nend\n");
}

TEST(XdgOpener, ReportsAMissingHandlerWithoutTheUrl) {
  FakeHandler empty;
  fs::remove(empty.dir() / "xdg-open");
  ScopedEnv path("PATH", empty.dir().string());
  const auto failed = Opener::create()->open_url("https://a.test/device?user_code=SECRET-CODE");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("cannot start xdg-open"), std::string::npos) << failed.error();
  EXPECT_EQ(failed.error().find("SECRET-CODE"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace velkor::platform
