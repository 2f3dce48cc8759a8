// The local policy: which file contents load as what (a table), the silent and the logged fallbacks,
// the exact file form a save leaves, and that overlapping saves leave the file holding the watched
// value.
#include "compute_core/local_policy/local_policy.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "support/file_text.h"
#include "testing/scratch_home.h"

namespace velkor::compute_core {
namespace {

// Checks the life of one policy file: load_local_policy turns its contents into two switches or
// into the defaults, and save_local_policy publishes a value through a LocalPolicyStore and writes
// it to that file. The fixture works out a path in a scratch home but creates nothing at it, so a
// test sets up the file, link or directory it needs. Log captures tell the silent fallback, for a
// missing file, from the one that warns. Where a receiver is used, it is subscribed before the
// save, so it can report the change.
constexpr std::string_view kTarget = "velkor_compute_core::local_policy";
constexpr std::string_view kUnreadableWarning =
    "local policy file is unreadable; falling back to blocked host access";
// The first switch is host access, the second container execution. kDesktopOnly differs from this
// value in both, so a fallback cannot pass for a loaded value.
constexpr LocalPolicy kDefaults{PolicyAllowance::kBlocked, PolicyAllowance::kAllowed};
constexpr LocalPolicy kOpen{PolicyAllowance::kAllowed, PolicyAllowance::kAllowed};
constexpr LocalPolicy kDesktopOnly{PolicyAllowance::kAllowed, PolicyAllowance::kBlocked};

using test_support::read_text;
using test_support::write_text;

// Exactly the one warning line, naming the file, and nothing else.
bool warned(const common::LogCapture& logs, const std::filesystem::path& path) {
  const auto lines = logs.lines();
  // A second line of any kind makes this false, and so does the right message with another path.
  return lines.size() == 1 && lines[0].target == kTarget && lines[0].level == common::LogLevel::kWarn &&
         lines[0].text == common::log_fields(kUnreadableWarning, {{"path", path.string()}});
}

class LocalPolicyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testing::ScratchHome::create();
    ASSERT_TRUE(home) << home.error();
    home_ = std::move(*home);
    path_ = home_->data_home() / "com.velkor.desktop" / std::string(kLocalPolicyFileName);
  }

  std::unique_ptr<testing::ScratchHome> home_;
  std::filesystem::path path_;
};

TEST(LocalPolicy, InterfaceFormIsCompactWithHostAccessFirst) {
  EXPECT_EQ(local_policy_interface_json(kDesktopOnly),
            R"({"host_access":"allowed","container_execution":"blocked"})");
}

// A file counts as a whole. With host_access allowed and container_execution missing, the result
// is kDefaults with host access blocked, so the one good key has no effect. Values are matched by
// exact case, and an array needs exactly two entries.
TEST_F(LocalPolicyFile, ContentsLoadAsTheTableSays) {
  const struct {
    std::string name;
    std::string contents;
    std::optional<LocalPolicy> loaded;  // nothing: unreadable, defaults and the warning
  } cases[] = {
      {"keys swapped", R"({"container_execution": "blocked", "host_access": "allowed"})", kDesktopOnly},
      {"array, host access first", R"(["allowed", "blocked"])", kDesktopOnly},
      {"pretty form with white space around",
       "\n {\n  \"host_access\": \"allowed\",\n"
       "  \"container_execution\": \"allowed\"\n}\n\t",
       kOpen},
      {"unknown keys and their values are skipped",
       R"({"theme": {"dark": [1, 2]}, "host_access": "allowed", "container_execution": "blocked", "x": null})",
       kDesktopOnly},
      {"capital letter", R"({"host_access": "Allowed", "container_execution": "blocked"})", std::nullopt},
      {"missing container_execution: the whole default, not a mix", R"({"host_access": "allowed"})",
       std::nullopt},
      {"missing host_access", R"({"container_execution": "blocked"})", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"host_access\": \"allowed\", \"container_execution\": \"allowed\"}",
       std::nullopt},
      {"key given twice",
       R"({"host_access": "allowed", "host_access": "blocked", "container_execution": "allowed"})",
       std::nullopt},
      {"array of three", R"(["allowed", "blocked", "allowed"])", std::nullopt},
      {"array of one", R"(["allowed"])", std::nullopt},
      {"boolean switch", R"({"host_access": true, "container_execution": "allowed"})", std::nullopt},
      {"null switch", R"({"host_access": null, "container_execution": "allowed"})", std::nullopt},
      {"text after the value", R"({"host_access": "allowed", "container_execution": "allowed"} x)",
       std::nullopt},
      {"a string", R"("allowed")", std::nullopt},
      {"empty file", "", std::nullopt},
      {"invalid UTF-8", "{\"host_access\": \"allowed\xff\", \"container_execution\": \"allowed\"}",
       std::nullopt},
  };
  std::filesystem::create_directories(path_.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path_, c.contents);
    common::LogCapture logs;
    EXPECT_EQ(load_local_policy(path_), c.loaded.value_or(kDefaults));
    EXPECT_EQ(warned(logs, path_), !c.loaded.has_value());
    // warned() is also false when there are two lines or another message, so a good file needs
    // this stricter check.
    if (c.loaded) {
      EXPECT_TRUE(logs.lines().empty());
    }
    EXPECT_EQ(read_text(path_), c.contents) << "loading never rewrites the file";
  }
}

TEST_F(LocalPolicyFile, MissingFileGivesTheDefaultsSilently) {
  common::LogCapture logs;
  EXPECT_EQ(load_local_policy(path_), kDefaults);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(LocalPolicyFile, LinkOrDirectoryInPlaceOfTheFileIsUnreadable) {
  std::filesystem::create_directories(path_.parent_path());
  const auto elsewhere = home_->root() / "elsewhere.json";
  // The link's target is a valid policy that opens host access. Following the link would give
  // kOpen, so getting kDefaults shows that it was not followed.
  write_text(elsewhere, R"({"host_access": "allowed", "container_execution": "allowed"})");
  std::filesystem::create_symlink(elsewhere, path_);
  {
    common::LogCapture logs;
    EXPECT_EQ(load_local_policy(path_), kDefaults);
    EXPECT_TRUE(warned(logs, path_));
  }
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  common::LogCapture logs;
  EXPECT_EQ(load_local_policy(path_), kDefaults);
  EXPECT_TRUE(warned(logs, path_));
}

TEST_F(LocalPolicyFile, SaveWritesThePrettyFormAndLeavesNoStagingFile) {
  LocalPolicyStore store(path_, kDefaults);
  auto receiver = store.subscribe();
  ASSERT_TRUE(save_local_policy(store, kDesktopOnly));

  // The comparison is byte for byte: two-space indent, host access first and no newline at the
  // end.
  EXPECT_EQ(read_text(path_),
            "{\n  \"host_access\": \"allowed\",\n  \"container_execution\": \"blocked\"\n}");
  EXPECT_FALSE(std::filesystem::exists(path_.parent_path() / "local-policy.tmp"));
  EXPECT_EQ(receiver.try_changed(), std::optional<bool>(true));
  EXPECT_EQ(receiver.borrow(), kDesktopOnly);
  EXPECT_EQ(load_local_policy(path_), kDesktopOnly);
}

TEST_F(LocalPolicyFile, FailedWriteStillPublishesAndKeepsTheOldFile) {
  // A directory squatting on the file's place makes the final rename fail.
  std::filesystem::create_directories(path_);
  LocalPolicyStore store(path_, kDefaults);
  auto receiver = store.subscribe();

  auto saved = save_local_policy(store, kOpen);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, LocalPolicyErrorKind::kNotSaved);
  EXPECT_FALSE(saved.error().text().empty());
  EXPECT_EQ(receiver.borrow(), kOpen) << "watchers act on the new value whatever happens to the file";
  // After a failed write the store is ahead of the file, and the returned error is how a caller
  // learns of it.
  EXPECT_EQ(store.current(), kOpen);
  EXPECT_TRUE(std::filesystem::is_directory(path_));
}

TEST_F(LocalPolicyFile, OverlappingSavesLeaveTheFileHoldingTheWatchedValue) {
  LocalPolicyStore store(path_, kDefaults);
  const std::array<LocalPolicy, 4> values{kDefaults, kOpen, kDesktopOnly,
                                          LocalPolicy{PolicyAllowance::kBlocked, PolicyAllowance::kBlocked}};
  constexpr int kThreads = 4;
  constexpr int kSavesEach = 50;
  std::vector<std::thread> savers;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; store and values are used by reference and
    // outlive the threads, which are joined below.
    savers.emplace_back([&store, &values, t] {
      for (int i = 0; i < kSavesEach; ++i) {
        // At a given step i the four threads save four different values: with i = 2, threads 0 to
        // 3 take indexes 2, 3, 0 and 1.
        EXPECT_TRUE(save_local_policy(store, values[(t + i) % values.size()]));
      }
    });
  }
  for (auto& saver : savers) saver.join();
  // Which value wins is up to thread timing, so the test compares the two sides with each other.
  // If publishing and writing could interleave between saves, the file might end with one thread's
  // value and the store with another's.
  EXPECT_EQ(load_local_policy(path_), store.current());
}

}  // namespace
}  // namespace velkor::compute_core
