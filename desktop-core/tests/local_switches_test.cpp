// The person's local switches and the launch-at-login preference: publish, then write, and the file
// always ends with the value published last.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "compute_core/local_policy/local_policy.h"
#include "desktop_core/app_preferences.h"
#include "desktop_core/local_switches.h"
#include "runtime/runtime.h"
#include "testing/scratch_dir.h"

namespace velkor::desktop_core {
namespace {

using compute_core::LocalPolicy;
using compute_core::PolicyAllowance;

constexpr auto kSwitchWait = std::chrono::seconds(30);

// A file that is missing or cannot be opened gives an empty text, the same as an empty file.
// Binary mode keeps the bytes as written, for the exact comparisons below.
std::string switches_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using SetResult = std::expected<void, LocalSwitchError>;

// Takes the future by reference and empties it: get() may be called once, so a future passed here
// cannot be waited on again.
SetResult wait_for_setter(std::future<SetResult>& future) {
  if (future.wait_for(kSwitchWait) != std::future_status::ready)
    throw std::runtime_error("setter did not end");
  return future.get();
}

class LocalSwitchesWorld : public ::testing::Test {
 protected:
  // Returns while the change may still be running, which lets a test have several in flight.
  // set_switch is the same call followed by the wait.
  std::future<SetResult> start_switch(LocalSwitch which, bool allowed) {
    return boost::asio::co_spawn(rt_.executor(), set_local_switch(rt_.blocking(), policy_, which, allowed),
                                 boost::asio::use_future);
  }
  std::future<SetResult> start_launch(bool enabled) {
    return boost::asio::co_spawn(rt_.executor(), set_launch_at_login(rt_.blocking(), preferences_, enabled),
                                 boost::asio::use_future);
  }
  SetResult set_switch(LocalSwitch which, bool allowed) {
    auto future = start_switch(which, allowed);
    return wait_for_setter(future);
  }
  SetResult set_launch(bool enabled) {
    auto future = start_launch(enabled);
    return wait_for_setter(future);
  }

  runtime::Runtime rt_{2, 4};
  testing::ScratchDir dir_{"switches"};
  // Members are initialised in the order of their declaration, and each path is built from the one
  // before, so this order must stay. The folder is named here but not created.
  std::filesystem::path data_dir_ = dir_.path() / "com.velkor.desktop";
  std::filesystem::path policy_path_ = data_dir_ / "local-policy.json";
  std::filesystem::path preferences_path_ = data_dir_ / "app-preferences.json";
  // Both stores begin with the default values given here; no file is read at this point.
  std::shared_ptr<compute_core::LocalPolicyStore> policy_ =
      std::make_shared<compute_core::LocalPolicyStore>(policy_path_, LocalPolicy{});
  std::shared_ptr<PreferencesHandle> preferences_ =
      std::make_shared<PreferencesHandle>(preferences_path_, AppPreferences{});
};

TEST_F(LocalSwitchesWorld, EachSwitchChangesOnlyItselfAndIsWrittenAfterPublishing) {
  // Subscribed before the first change, so the publishing is still unseen when try_changed asks
  // for it.
  auto receiver = policy_->subscribe();
  ASSERT_TRUE(set_switch(LocalSwitch::kHostAccess, true));
  EXPECT_EQ(receiver.try_changed(), std::optional<bool>(true));
  // The second value is the untouched default. The test goes from blocked and allowed to allowed
  // and allowed, then to allowed and blocked, then to blocked and blocked, with one side moving
  // each time.
  EXPECT_EQ(policy_->current(), (LocalPolicy{PolicyAllowance::kAllowed, PolicyAllowance::kAllowed}));

  ASSERT_TRUE(set_switch(LocalSwitch::kContainerExecution, false));
  EXPECT_EQ(policy_->current(), (LocalPolicy{PolicyAllowance::kAllowed, PolicyAllowance::kBlocked}));
  // Compared byte for byte: both switches are written, not just the changed one, and no newline
  // follows the closing brace.
  EXPECT_EQ(switches_file_text(policy_path_),
            "{\n  \"host_access\": \"allowed\",\n  \"container_execution\": \"blocked\"\n}");

  ASSERT_TRUE(set_switch(LocalSwitch::kHostAccess, false));
  // Read back through the loader, which shows that it accepts what the setter writes.
  EXPECT_EQ(compute_core::load_local_policy(policy_path_),
            (LocalPolicy{PolicyAllowance::kBlocked, PolicyAllowance::kBlocked}));
}

TEST_F(LocalSwitchesWorld, LaunchAtLoginFileHoldsExactlyThreeLines) {
  ASSERT_TRUE(set_launch(false));
  EXPECT_EQ(switches_file_text(preferences_path_), "{\n  \"launch_at_login\": false\n}");
  EXPECT_EQ(preferences_->current(), AppPreferences{false});
  EXPECT_EQ(load_app_preferences(preferences_path_), AppPreferences{false});
  // The interface gets the same value on one line without spaces, unlike the indented text in the
  // file.
  EXPECT_EQ(app_preferences_interface_json(AppPreferences{false}), R"({"launch_at_login":false})");
}

TEST_F(LocalSwitchesWorld, ValueAlreadyInForceIsPublishedAndWrittenAgain) {
  // This first pair puts the values in force. The files are then removed and the receivers
  // created, so a file or a change seen later can come only from the second pair.
  ASSERT_TRUE(set_launch(true));
  ASSERT_TRUE(set_switch(LocalSwitch::kHostAccess, false));
  std::filesystem::remove(preferences_path_);
  std::filesystem::remove(policy_path_);
  auto preferences_seen = preferences_->subscribe();
  auto policy_seen = policy_->subscribe();

  ASSERT_TRUE(set_launch(true));
  ASSERT_TRUE(set_switch(LocalSwitch::kHostAccess, false));

  EXPECT_EQ(preferences_seen.try_changed(), std::optional<bool>(true));
  EXPECT_EQ(policy_seen.try_changed(), std::optional<bool>(true));
  EXPECT_EQ(switches_file_text(preferences_path_), app_preferences_file_text(AppPreferences{true}));
  // The default policy blocks host access and allows containers, so setting host access to false
  // gives exactly the default's text.
  EXPECT_EQ(switches_file_text(policy_path_), compute_core::local_policy_file_text(LocalPolicy{}));
}

TEST_F(LocalSwitchesWorld, FailedWriteKeepsTheNewValueInForce) {
  // A regular file where the data directory must be: neither file can be written.
  std::filesystem::create_directories(dir_.path());
  // The temporary stream is closed at the end of this statement, so the blocking file is in place
  // before the first setter runs.
  std::ofstream(data_dir_) << "not a directory";

  auto launch = set_launch(false);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().kind, LocalSwitchErrorKind::kNotSaved);
  EXPECT_FALSE(launch.error().text().empty());
  // Publishing comes before writing, and a failed write does not take it back: the caller gets an
  // error while the new value is already in force.
  EXPECT_EQ(preferences_->current(), AppPreferences{false});

  auto host = set_switch(LocalSwitch::kHostAccess, true);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind, LocalSwitchErrorKind::kNotSaved);
  EXPECT_FALSE(host.error().text().empty());
  EXPECT_EQ(policy_->current().host_access, PolicyAllowance::kAllowed);
  // The failed writes have neither removed the blocking file nor put a folder in its place.
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir_));
}

TEST_F(LocalSwitchesWorld, ConcurrentChangesLeaveFileAndWatchEqual) {
  // Rounds of changes running at once on the blocking pool; after each round the file holds, byte for
  // byte, what the watch holds, and no switch change undid the other switch's.
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    // The two periods, 2 and 3, repeat together after six rounds and cover the four combinations:
    // round 0 sets both, round 1 neither, round 2 host alone and round 3 containers alone.
    const bool host = round % 2 == 0;
    const bool containers = round % 3 == 0;
    std::vector<std::future<SetResult>> pending;
    // Both requests for a switch carry the same value, so the end result is known whatever order
    // they run in. The host and container changes still compete for the one policy.
    for (int twice = 0; twice < 2; ++twice) {
      pending.push_back(start_switch(LocalSwitch::kHostAccess, host));
      pending.push_back(start_switch(LocalSwitch::kContainerExecution, containers));
    }
    // These values differ, so the winner depends on timing. That is why the preference is checked
    // only for agreement between file and watch, not for a fixed value.
    for (bool enabled : {true, false, host}) pending.push_back(start_launch(enabled));
    // The files are read only after each setter has ended; an earlier look could catch a value
    // published but not yet written.
    for (auto& future : pending) ASSERT_TRUE(wait_for_setter(future));

    SCOPED_TRACE(round);
    const auto allowance = [](bool allowed) {
      return allowed ? PolicyAllowance::kAllowed : PolicyAllowance::kBlocked;
    };
    EXPECT_EQ(policy_->current(), (LocalPolicy{allowance(host), allowance(containers)}));
    EXPECT_EQ(switches_file_text(policy_path_), compute_core::local_policy_file_text(policy_->current()));
    EXPECT_EQ(switches_file_text(preferences_path_), app_preferences_file_text(preferences_->current()));
  }
}

struct PreferencesFileCase {
  std::string name;
  std::optional<std::string> content;  // none: no file (or a folder, below)
  AppPreferences expected;
  bool warned;
  bool folder = false;  // a folder in place of the file
};

TEST_F(LocalSwitchesWorld, PreferencesFileIsReadOrFallsBackToTheDefault) {
  // Unknown keys and a missing key are accepted silently, and so is a missing file. Content that
  // cannot be read as intended gives the default with a warning, even when the key appears twice
  // with the same value.
  const std::vector<PreferencesFileCase> cases{
      {"missing", std::nullopt, AppPreferences{true}, false},
      {"off, extra keys", R"({"theme": "dark", "launch_at_login": false})", AppPreferences{false}, false},
      {"off, white space around", " \n{\"launch_at_login\": false}\n\t", AppPreferences{false}, false},
      {"empty object", R"({})", AppPreferences{true}, false},
      {"other keys only", R"({"theme": "dark"})", AppPreferences{true}, false},
      {"not JSON", "{launch_at_login", AppPreferences{true}, true},
      {"text instead of a boolean", R"({"launch_at_login": "false"})", AppPreferences{true}, true},
      {"null instead of a boolean", R"({"launch_at_login": null})", AppPreferences{true}, true},
      {"key twice", R"({"launch_at_login": false, "launch_at_login": false})", AppPreferences{true}, true},
      {"trailing text", R"({"launch_at_login": false} x)", AppPreferences{true}, true},
      {"byte-order mark", "\xEF\xBB\xBF{\"launch_at_login\": false}", AppPreferences{true}, true},
      {"not an object", R"([false])", AppPreferences{true}, true},
      {"empty file", "", AppPreferences{true}, true},
      {"folder at the path", std::nullopt, AppPreferences{true}, true, true},
  };
  // An output stream does not create folders, so without this the case files would silently not be
  // written.
  std::filesystem::create_directories(data_dir_);
  const std::string warning = common::log_fields("app preferences are unreadable; falling back to defaults",
                                                 {{"path", preferences_path_.string()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, a file or an empty folder. Nothing at the path is no
    // error.
    std::filesystem::remove(preferences_path_);
    // An empty string still creates a file, of zero bytes, which must warn. No content leaves the
    // path empty, which must not.
    if (c.content) std::ofstream(preferences_path_, std::ios::binary) << *c.content;
    if (c.folder) std::filesystem::create_directory(preferences_path_);
    common::LogCapture logs;
    EXPECT_EQ(load_app_preferences(preferences_path_), c.expected);
    const auto lines = logs.lines();
    if (c.warned) {
      // Stops the test unless there is exactly one line, so the reads of lines[0] below stay in
      // range.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, common::LogLevel::kWarn);
      EXPECT_EQ(lines[0].target, "velkor_desktop_core::preferences");
      EXPECT_EQ(lines[0].text, warning);
    } else {
      // The streamed text is evaluated only when the check fails, and then there is at least one
      // line to show.
      EXPECT_TRUE(lines.empty()) << lines[0].text;
    }
  }
}

}  // namespace
}  // namespace velkor::desktop_core
