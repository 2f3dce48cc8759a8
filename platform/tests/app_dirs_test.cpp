/*
 * Checks how the data and log directories are derived from the XDG variables, HOME and, failing
 * those, the password database. The environment is process-wide, so each case sets the variables
 * through scoped objects before it asks for a path.
 */
#include "platform/app_dirs.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace velkor::platform {
namespace {

using velkor::testing::ScopedEnv;

// Unset, empty and relative values all fall back to the default below HOME. Each variable is
// judged alone: in the last case the data directory follows XDG_DATA_HOME while the logs stay
// under HOME.
TEST(AppDirs, FollowXdgVariablesWhenAbsolute) {
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> state_home;
    std::string data_dir;
    std::string log_dir;
  };
  const std::vector<Case> cases = {
      {"/xdg/data", "/xdg/state", "/xdg/data/com.velkor.desktop", "/xdg/state/com.velkor.desktop/logs"},
      {std::nullopt, std::nullopt, "/home/ada/.local/share/com.velkor.desktop",
       "/home/ada/.local/state/com.velkor.desktop/logs"},
      {"", "", "/home/ada/.local/share/com.velkor.desktop", "/home/ada/.local/state/com.velkor.desktop/logs"},
      {"relative/data", "./state", "/home/ada/.local/share/com.velkor.desktop",
       "/home/ada/.local/state/com.velkor.desktop/logs"},
      {"/xdg/data", std::nullopt, "/xdg/data/com.velkor.desktop",
       "/home/ada/.local/state/com.velkor.desktop/logs"},
  };
  ScopedEnv home("HOME", "/home/ada");
  for (const auto& c : cases) {
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    ScopedEnv state("XDG_STATE_HOME", c.state_home);
    EXPECT_EQ(app_data_dir(), std::filesystem::path(c.data_dir)) << c.data_home.value_or("<unset>");
    EXPECT_EQ(app_log_dir(), std::filesystem::path(c.log_dir)) << c.state_home.value_or("<unset>");
  }
}

TEST(AppDirs, WithoutUsableHomeAsksThePasswordDatabase) {
  // An absolute value here would decide the path before HOME mattered.
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  for (std::optional<std::string> home :
       {std::optional<std::string>{}, std::optional<std::string>{"relative"}}) {
    ScopedEnv env("HOME", home);
    auto dir = app_data_dir();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_TRUE(dir->is_absolute()) << *dir;
    // The account's home differs between machines, so only the path's fixed tail is compared.
    EXPECT_EQ(dir->filename(), kAppIdentifier);
    EXPECT_EQ(dir->parent_path().filename(), "share");
  }
}

}  // namespace
}  // namespace velkor::platform
