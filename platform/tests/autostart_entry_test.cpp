/*
 * Exercises AutostartEntry against real files, and desktop_entry_exec by itself as a function from
 * a path and arguments to the value of an Exec line. The fixture points XDG_CONFIG_HOME into a
 * scratch directory, and its tests make AutostartEntry objects that write, read and delete the
 * desktop entry there. State passes between steps through that one file, so the tests clear it or
 * replace it before asking again. Refusals are checked by error kind and by text, and a refused
 * enable must leave no file behind.
 */
#include "platform/autostart_entry.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"

namespace velkor::platform {
namespace {

using velkor::testing::ScopedEnv;
using velkor::testing::ScratchDir;

constexpr std::size_t kReadLimit = 64 * 1024;

// A failed read comes back as its message in angle brackets, so a comparison fails and prints the
// reason instead of dereferencing an empty result.
std::string read_text(const std::filesystem::path& path) {
  auto text = common::read_bounded_regular_file(path, kReadLimit);
  return text ? *text : "<" + text.error().message + ">";
}

class AutostartEntryTest : public ::testing::Test {
 protected:
  // The default path has a space in it, so an entry written from it must quote the executable.
  std::unique_ptr<AutostartEntry> entry(
      std::filesystem::path executable = "/opt/velkor apps/velkor-desktop") {
    return AutostartEntry::create({"Velkor", std::move(executable), {"--autostart"}});
  }
  std::filesystem::path entry_path() const { return dir_ / "config" / "autostart" / "Velkor.desktop"; }

  // Must stay declared before config_, whose initializer uses it. Members are destroyed in
  // reverse, so config_ also goes before the directory does.
  ScratchDir dir_{"autostart"};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
};

TEST_F(AutostartEntryTest, EnabledMeansPresentAndNotHidden) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    bool enabled;
  };
  // Only the exact line Hidden=true within [Desktop Entry] switches the entry off, with blanks
  // around the sign and a CR at the end tolerated. In the last row neither hidden=true nor
  // Hidden=True matches, so the file counts as merely present and the answer is true.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"present", "[Desktop Entry]\nType=Application\nExec=/bin/true\n", true},
      {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"hidden, blanks around the sign, CRLF", "[Desktop Entry]\r\nHidden = true\r\n", false},
      {"hidden false", "[Desktop Entry]\nHidden=false\n", true},
      {"hidden only in another group", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
      {"commented out", "[Desktop Entry]\n# Hidden=true\n", true},
      {"other letter case", "[Desktop Entry]\nhidden=true\nHidden=True\n", true},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, without which a row with no file would see an old one.
    // Removing a path that does not exist is not an error.
    std::filesystem::remove(entry_path());
    if (c.file) {
      ASSERT_TRUE(common::write_file_atomic(entry_path(), *c.file));
    }
    auto enabled = entry()->is_enabled();
    ASSERT_TRUE(enabled) << c.what << ": " << enabled.error().text();
    EXPECT_EQ(*enabled, c.enabled) << c.what;
  }
}

TEST_F(AutostartEntryTest, EnableWritesTheEntryAndDisableDeletesIt) {
  auto autostart = entry();
  // No autostart directory yet: enable makes it.
  ASSERT_TRUE(autostart->enable());
  // The whole file is compared, so the order of the keys and the final newline count too. The path
  // is quoted for its space, while --autostart stays bare.
  EXPECT_EQ(
      read_text(entry_path()),
      "[Desktop Entry]\nType=Application\nName=Velkor\nExec=\"/opt/velkor apps/velkor-desktop\" --autostart\n"
      "Terminal=false\n");
  EXPECT_EQ(autostart->is_enabled(), true);

  // A hidden entry the person left is replaced whole, not edited.
  ASSERT_TRUE(common::write_file_atomic(entry_path(), "[Desktop Entry]\nHidden=true\n"));
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(autostart->is_enabled(), true);
  // Nothing but the entry is left in the directory (no staging file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry_path().parent_path()), {}), 1);

  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(std::filesystem::exists(entry_path()));
  EXPECT_EQ(autostart->is_enabled(), false);
  // Already gone is not a failure.
  EXPECT_TRUE(autostart->disable());
}

TEST_F(AutostartEntryTest, FailuresAreTexts) {
  // Something that is not a file where the entry goes: the question and the removal fail.
  std::filesystem::create_directories(entry_path());
  auto autostart = entry();
  auto enabled = autostart->is_enabled();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().kind, AutostartErrorKind::kFileFailed);
  EXPECT_NE(enabled.error().text().find("Velkor.desktop"), std::string::npos) << enabled.error().text();
  EXPECT_FALSE(autostart->disable());
  // This remove also deletes an empty directory, which frees the path for the check below that
  // nothing was written.
  std::filesystem::remove(entry_path());

  // A relative executable can never be started by the session: enabling refuses, writing nothing.
  auto relative = entry("velkor-desktop");
  // Creating the object with a relative path succeeded; the check comes when the entry is to be
  // written.
  auto enabled_relative = relative->enable();
  ASSERT_FALSE(enabled_relative);
  EXPECT_EQ(enabled_relative.error().kind, AutostartErrorKind::kUnusableSettings);
  EXPECT_EQ(enabled_relative.error().text(), "the executable's path is not absolute");
  EXPECT_FALSE(std::filesystem::exists(entry_path()));
}

TEST_F(AutostartEntryTest, WithoutXdgConfigHomeTheEntryGoesUnderHome) {
  ScopedEnv home("HOME", (dir_ / "home").string());
  // A relative value is treated like a missing one: both passes must end up under HOME.
  for (std::optional<std::string> config :
       {std::optional<std::string>{}, std::optional<std::string>{"relative"}}) {
    ScopedEnv unset("XDG_CONFIG_HOME", config);
    ASSERT_TRUE(entry()->enable());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "home" / ".config" / "autostart" / "Velkor.desktop"));
    // Deletes the file so that the second pass cannot succeed on what the first one wrote.
    ASSERT_TRUE(entry()->disable());
  }
}

TEST_F(AutostartEntryTest, TheOwnExecutableIsTheDefault) {
  ASSERT_TRUE(AutostartEntry::create({"Velkor", {}, {"--autostart"}})->enable());
  const auto own = std::filesystem::read_symlink("/proc/self/exe").string();
  // The newlines on both sides make this match a whole line. The path is expected bare, so the
  // test binary must sit at a path that needs no quoting or doubling.
  EXPECT_NE(read_text(entry_path()).find("\nExec=" + own + " --autostart\n"), std::string::npos)
      << read_text(entry_path());
}

TEST(DesktopEntryExec, QuotesWhatTheExecRulesReserve) {
  struct Case {
    const char* executable;
    std::vector<std::string> arguments;
    const char* exec;  // as written in the file
  };
  // Two escapings apply in turn: in a"b the quote first becomes \" and then \\", and a single
  // backslash becomes two and then four. An empty argument is written as "" since it would
  // otherwise vanish from the line.
  const std::vector<Case> cases = {
      {"/usr/bin/velkor-desktop", {"--autostart"}, "/usr/bin/velkor-desktop --autostart"},
      {"/home/ada/My Apps/velkor-desktop",
       {"--autostart"},
       "\"/home/ada/My Apps/velkor-desktop\" --autostart"},
      // Inside quotes ", `, $ and \ take a backslash; the file's own escaping doubles every backslash.
      {"/opt/a\"b/x", {}, R"("/opt/a\\"b/x")"},
      {"/opt/$HOME/`x`", {}, R"("/opt/\\$HOME/\\`x\\`")"},
      {"/opt/back\\slash", {}, R"("/opt/back\\\\slash")"},
      // A percent sign would start a field code, quoted or not.
      {"/opt/100%/x", {"50%"}, "/opt/100%%/x 50%%"},
      {"/opt/it's here/x", {"", "a;b"}, R"("/opt/it's here/x" "" "a;b")"},
      {"/opt/ünïcode/x", {}, "/opt/ünïcode/x"},
  };
  for (const auto& c : cases) {
    auto exec = desktop_entry_exec(c.executable, c.arguments);
    ASSERT_TRUE(exec) << c.executable << ": " << exec.error().text();
    EXPECT_EQ(*exec, c.exec) << c.executable;
  }

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"relative/velkor-desktop", "the executable's path is not absolute"},
      {"/opt/new\nline", "the executable's path is unusable: the text holds a control character"},
      {"/opt/tab\there", "the executable's path is unusable: the text holds a control character"},
      {"/opt/\xff\xfe", "the executable's path is unusable: the text is not valid UTF-8"},
  };
  for (const auto& [executable, error] : refused) {
    // Comparing with a whole failure checks the kind and the text together.
    EXPECT_EQ(desktop_entry_exec(executable, {}), common::fail(AutostartErrorKind::kUnusableSettings, error))
        << executable;
  }
  const std::vector<std::string> bad_argument = {"--x\n"};
  EXPECT_EQ(desktop_entry_exec("/usr/bin/x", bad_argument),
            common::fail(AutostartErrorKind::kUnusableSettings,
                         "an argument is unusable: the text holds a control character"));
}

}  // namespace
}  // namespace velkor::platform
