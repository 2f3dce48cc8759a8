/*
 * Checks the runtime pin records in two layers. The version and record-text tests work on strings
 * alone, while the RuntimePinStore tests give each case its own empty store directory and go
 * through the file functions. Those write a record, read it back both as raw text and parsed, and
 * check that a refused or failed write leaves the store as it was. The last test needs a second
 * process, because it shows one process waiting on a lock that another holds.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "container/lock_child.h"
#include "container/runtime_pins.h"
#include "container/temp_dir.h"

namespace velkor::compute_core::docker {
namespace {

using namespace std::chrono_literals;
using test::LockChild;
using test::read_text;
using test::TempDir;
using test::write_text;

const std::string kContainer(64, 'c');

std::string error_of(const PinStoreError& error) {
  return error.message;
}

TEST(RuntimeVersion, FollowsTheOneRule) {
  for (std::string_view good : {"1.4.0", "20.1.3-rc.2+build.7", "1", "9abc"})
    EXPECT_TRUE(is_runtime_version(good)) << good;
  // A record line is a slot name, a space, a version and a newline, so a version holding a space
  // or a carriage return would blur where the line ends.
  for (std::string_view bad : {"", "v1.0", "1..2", "1.0 ", "1/2", "1.0\r"})
    EXPECT_FALSE(is_runtime_version(bad)) << bad;
  // One digit and 63 letters make 64 characters, the longest version accepted; one letter more
  // makes 65 and is refused.
  EXPECT_TRUE(is_runtime_version("1" + std::string(63, 'a')));
  EXPECT_FALSE(is_runtime_version("1" + std::string(64, 'a')));
}

TEST(RuntimePinRecords, ParseStrictly) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    RuntimePins pins = {};
  };
  const std::string c = kContainer;
  // Reading takes the two slots in either order and accepts a record with just one of them, but
  // not an empty one. Every error names the container, whose ID is also the record's file name.
  const std::vector<Case> cases = {
      {"confirmed 1.4.0\npending 1.5.0\n", "", {"1.4.0", "1.5.0"}},
      {"pending 1.5.0\nconfirmed 1.4.0\n", "", {"1.4.0", "1.5.0"}},
      {"pending 1.5.0\n", "", {std::nullopt, "1.5.0"}},
      {"", "runtime pins: " + c + " is empty"},
      {"pending 1.5.0", "runtime pins: " + c + " ends without a newline"},
      {"confirmed 1.4.0\nconfirmed 1.4.0\n", "runtime pins: " + c + " names one slot twice"},
      {"wanted 1.4.0\n", "runtime pins: " + c + " holds a line that is no record"},
      {"pending v1.4.0\n", "runtime pins: " + c + " holds a line that is no record"},
      {"pending\n", "runtime pins: " + c + " holds a line that is no record"},
      {"confirmed 1.4.0\r\n", "runtime pins: " + c + " holds a line that is no record"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto parsed = parse_runtime_pins_text(c, k.text);
    if (k.error.empty()) {
      // This has to stop the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, k.pins);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind, PinStoreError::Kind::kInvalidData);
      EXPECT_EQ(error_of(parsed.error()), k.error);
    }
  }
  EXPECT_EQ(format_runtime_pins({"1.4.0", "1.5.0"}), "confirmed 1.4.0\npending 1.5.0\n");
  EXPECT_EQ(format_runtime_pins({"1.4.0", "1.5.0"}).size(), 30u);

  EXPECT_EQ(parse_current_runtime_text("1.6.0\n"), "1.6.0");
  // In turn: no newline, one newline too many, no version before the newline, and a version that
  // does not begin with a digit.
  for (std::string_view bad : {"1.6.0", "1.6.0\n\n", "\n", "x1\n"}) {
    auto current = parse_current_runtime_text(bad);
    ASSERT_FALSE(current) << bad;
    EXPECT_EQ(error_of(current.error()), "runtime pins: .current is not one version");
  }
}

class RuntimePinStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensure_pin_store_dir(store_)); }
  // Counts every entry directly in the store, so lock files, temporary files and subdirectories
  // count as well as records.
  std::size_t file_count() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(store_), {}));
  }

  // Must stay declared before store_, whose initializer reads the path of this member.
  TempDir temp_;
  std::filesystem::path store_ = temp_.path() / "compute-state.runtime-pins";
};

TEST_F(RuntimePinStore, WritesReadsAndRemovesRecords) {
  struct stat info {};
  ASSERT_EQ(::stat(store_.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700);

  // A missing file is a successful read without a record; value() would throw if the read had
  // failed.
  EXPECT_EQ(parse_runtime_pins(store_, kContainer).value(), std::nullopt);
  EXPECT_EQ(read_current_runtime(store_).value(), std::nullopt);
  ASSERT_TRUE(write_runtime_pins(store_, kContainer, {"1.4.0", "1.5.0"}));
  EXPECT_EQ(read_text(store_ / kContainer), "confirmed 1.4.0\npending 1.5.0\n");
  EXPECT_EQ(parse_runtime_pins(store_, kContainer).value(), (RuntimePins{"1.4.0", "1.5.0"}));
  // A write replaces the whole record, so leaving out the pending version removes its line.
  ASSERT_TRUE(write_runtime_pins(store_, kContainer, {"1.5.0", std::nullopt}));
  EXPECT_EQ(read_text(store_ / kContainer), "confirmed 1.5.0\n");

  auto invalid = write_runtime_pins(store_, kContainer, {"1.5.0", "bad"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(error_of(invalid.error()), "runtime pins: " + kContainer + " would hold no version");
  // The refused write has not touched the earlier record.
  EXPECT_EQ(read_text(store_ / kContainer), "confirmed 1.5.0\n");

  // Pins with both slots empty delete the file, because an empty record would not parse. Deleting
  // one that is already gone succeeds too.
  ASSERT_TRUE(write_runtime_pins(store_, kContainer, {}));
  EXPECT_FALSE(std::filesystem::exists(store_ / kContainer));
  EXPECT_TRUE(write_runtime_pins(store_, kContainer, {}));
  EXPECT_EQ(file_count(), 0u);

  write_text(store_ / ".current", "1.6.0\n");
  EXPECT_EQ(read_current_runtime(store_).value(), "1.6.0");
}

TEST_F(RuntimePinStore, RefusesBadIdsLinksAndOversizedFiles) {
  for (const std::string& id : {std::string(64, 'C'), std::string(63, 'c')}) {
    auto refused = write_runtime_pins(store_, id, {"1.0", std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_of(refused.error()), "runtime pins: a container ID is not 64 lowercase hex digits");
    EXPECT_FALSE(parse_runtime_pins(store_, id));
    EXPECT_FALSE(lock_desk_runtime(store_, id, runtime::SystemClock()));
  }
  // Not even a lock file was made, so the ID is checked before anything is created under its name.
  EXPECT_EQ(file_count(), 0u);

  // The target holds a valid version, so the read below can fail only because .current is a link.
  write_text(temp_.path() / "elsewhere", "1.6.0\n");
  std::filesystem::create_symlink(temp_.path() / "elsewhere", store_ / ".current");
  auto linked = read_current_runtime(store_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(error_of(linked.error()), "runtime pins: .current is not a regular file");
  std::filesystem::create_directory(store_ / kContainer);
  auto directory = parse_runtime_pins(store_, kContainer);
  ASSERT_FALSE(directory);
  EXPECT_EQ(error_of(directory.error()), "runtime pins: " + kContainer + " is not a regular file");
  std::filesystem::create_symlink(temp_.path() / "elsewhere", store_ / ".lock");
  auto lock = lock_pin_store(store_, runtime::SystemClock());
  ASSERT_FALSE(lock);
  EXPECT_EQ(error_of(lock.error()), "runtime pins: .lock is not a regular file");

  const std::string other(64, 'd');
  // The first line alone would parse; what follows it makes the read fail.
  write_text(store_ / other, "pending 1.0\n" + std::string(5000, '#'));
  EXPECT_FALSE(parse_runtime_pins(store_, other));
}

TEST_F(RuntimePinStore, AFailedWriteLeavesNoTemporaryFileBehind) {
  // A directory where the record is makes the rename fail after the temporary file was written.
  std::filesystem::create_directory(store_ / kContainer);
  EXPECT_FALSE(write_runtime_pins(store_, kContainer, {"1.4.0", std::nullopt}));
  // The one entry left is the directory made above.
  EXPECT_EQ(file_count(), 1u);
  std::filesystem::remove(store_ / kContainer);
  // The next write is not held up by a leftover of the failed one.
  EXPECT_TRUE(write_runtime_pins(store_, kContainer, {"1.4.0", std::nullopt}));
  EXPECT_EQ(file_count(), 1u);
}

TEST_F(RuntimePinStore, LocksExcludeAnotherProcessUntilTheDeadline) {
  runtime::SystemClock clock;
  std::optional<LockedFile> held;  // the child's copy keeps the lock
  LockChild holder([&] {
    // A failed lock call becomes an empty value here, so the child reports it as a lock not taken.
    held = lock_desk_runtime(store_, kContainer, clock).value_or(std::nullopt);
    return held.has_value();
  });
  // Waits until the child has the lock; without this the parent could get there first and the next
  // check would prove nothing.
  ASSERT_EQ(holder.answer(10'000), 'L');
  // This is the file that lock_desk_runtime holds in the child. Running into the deadline is a
  // success without a lock, not an error, hence the two separate checks.
  auto waited = lock_pin_file(store_, kContainer + ".lock", 50ms, clock);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->has_value());
  // Another lock file of the store is free meanwhile.
  auto store_lock = lock_pin_store(store_, clock);
  ASSERT_TRUE(store_lock);
  EXPECT_TRUE(store_lock->has_value());
  holder.release();
  // The longer deadline leaves the child time to let go after the release.
  auto taken = lock_pin_file(store_, kContainer + ".lock", 5s, clock);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->has_value());
}

}  // namespace
}  // namespace velkor::compute_core::docker
