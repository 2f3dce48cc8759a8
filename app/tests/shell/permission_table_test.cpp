/*
 * Pins the list of plug-in commands that pages may call and the decision made from it. The first
 * test checks the list as data: its size, order, windows and the count for each plug-in. The
 * second puts single requests to admit_plugin_command(), then runs the whole list through it for
 * both windows, so list and decision cannot drift apart. A deliberate change to the list means
 * changing the counts here as well.
 */
#include "shell/permission_table.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::app {
namespace {

TEST(PermissionTable, HoldsTheReadAndServiceCommandsOfEachPlugin) {
  const auto allowed = allowed_plugin_commands();
  EXPECT_EQ(allowed.size(), 92u);
  EXPECT_TRUE(std::ranges::is_sorted(allowed, {}, &PermissionEntry::key));
  // Equal keys are neighbours in a sorted list, so this finds any duplicate, given the order
  // checked just above.
  EXPECT_EQ(std::ranges::adjacent_find(allowed, {}, &PermissionEntry::key), allowed.end());
  std::map<std::string, int> per_plugin;
  for (const auto& entry : allowed) {
    ASSERT_TRUE(entry.key.starts_with("plugin:")) << entry.key;
    const auto bar = entry.key.find('|');
    ASSERT_NE(bar, std::string_view::npos) << entry.key;
    // 7 is the length of `plugin:`. In `plugin:window|title` the bar is at 13, so the 6 characters
    // from 7 on give `window`.
    ++per_plugin[std::string(entry.key.substr(7, bar - 7))];
    EXPECT_EQ(entry.allowed.context, ExecutionContext::kLocal) << entry.key;
    // The windows are compared in sequence, so `indicator` has to come before `main` in each
    // entry.
    EXPECT_EQ(std::vector<std::string_view>(entry.allowed.windows.begin(), entry.allowed.windows.end()),
              (std::vector<std::string_view>{"indicator", "main"}))
        << entry.key;
  }
  // These counts add up to the 92 above. A plug-in not named here fails the comparison too, since
  // the maps must have the same keys.
  const std::map<std::string, int> expected = {{"app", 8},   {"event", 4},   {"image", 5},
                                               {"menu", 22}, {"path", 8},    {"resources", 1},
                                               {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(PermissionTable, AdmitsOnlyListedCommandsFromLocalPagesOfTheTwoWindows) {
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool admitted;
  };
  // Each refusal near an admitted row changes one thing, the key, the window or the origin, so a
  // failing row tells which check gave way.
  const std::vector<Case> cases = {
      {"plugin:window|title", "main", true, true},
      {"plugin:window|title", "indicator", true, true},
      {"plugin:event|listen", "indicator", true, true},
      {"plugin:tray|set_tooltip", "main", true, true},
      {"plugin:menu|set_as_help_menu_for_nsapp", "main", true, true},
      // Window changes, openers, login items, logs and updates go through the program's own commands.
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|set_size", "indicator", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:webview|create_webview", "main", true, false},
      {"plugin:app|exit", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:opener|open_url", "indicator", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:updater|download_and_install", "indicator", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:log|log", "main", true, false},
      // Any other window, or a page from elsewhere, is admitted to nothing.
      {"plugin:window|title", "settings", true, false},
      {"plugin:window|title", "Main", true, false},
      {"plugin:window|title", "", true, false},
      {"plugin:window|title", "main", false, false},
      // Keys match whole: no prefix, no other case, and the program's own commands are not plug-in keys.
      {"plugin:window|titl", "main", true, false},
      {"plugin:window|title ", "main", true, false},
      {"plugin:Window|title", "main", true, false},
      {"window|title", "main", true, false},
      {"live_sessions", "indicator", true, false},
      {"", "main", true, false},
  };
  for (const auto& c : cases) {
    const auto admitted = admit_plugin_command(c.key, c.window, c.local);
    EXPECT_EQ(admitted.has_value(), c.admitted) << c.key << " from " << c.window;
    if (!admitted) {
      // The text is the same whatever the reason for the refusal: a listed command from a wrong
      // window reads like an unlisted one. For `plugin:app|exit` it is `Command plugin:app|exit
      // not allowed by ACL`.
      EXPECT_EQ(admitted.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
  // Every listed command is admitted from both windows.
  for (const auto& entry : allowed_plugin_commands()) {
    EXPECT_TRUE(admit_plugin_command(entry.key, "main", true)) << entry.key;
    EXPECT_TRUE(admit_plugin_command(entry.key, "indicator", true)) << entry.key;
  }
}

}  // namespace
}  // namespace velkor::app
