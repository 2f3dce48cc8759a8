// The single-instance lock on the real file system: one holder per state file, in this process or
// another, nothing truncated, and nothing handed to a spawned program.
#include "daemon/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "testing/process.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the string
    // holds the real directory name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "velkor-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(InstanceLockTest, OneHolderPerStateFileEvenWithinOneProcess) {
  // Neither app nor data exists yet, so taking the lock has to create both levels before it can
  // create the lock file.
  const auto state = dir_ / "app" / "data" / "compute-state.json";
  auto first = acquire_instance_lock(state);
  // The streamed message is evaluated only when the assertion fails, so error() is never asked of
  // a result that holds a lock.
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path(), dir_ / "app" / "data" / "compute-state.lock");
  struct stat info {};
  ASSERT_EQ(::stat(first->path().c_str(), &info), 0) << "the directory was created on the way";
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The second attempt comes from the same process, so a lock owned per process, such as a POSIX
  // fcntl record lock, would not do: the process could simply take it again.
  auto second = acquire_instance_lock(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another `velkor compute` is using " + state.string());

  // Another state file has a lock of its own.
  EXPECT_TRUE(acquire_instance_lock(dir_ / "other.json"));

  // Closing the holder releases it; a moved lock keeps holding.
  std::optional<InstanceLock> moved(std::move(*first));
  // Assigning an error destroys the moved-from lock inside the result. That must not release what
  // the new owner holds, which is why the next attempt still has to fail.
  first = std::unexpected(std::string("moved away"));
  EXPECT_FALSE(acquire_instance_lock(state));
  moved.reset();
  EXPECT_TRUE(acquire_instance_lock(state));
}

TEST_F(InstanceLockTest, AnExistingLockFileIsNeverTruncated) {
  const auto state = dir_ / "compute-state.json";
  {
    // The inner scope closes the stream, so the text is in the file before the lock opens it.
    std::ofstream out(instance_lock_path(state));
    out << "left by an earlier run";
  }
  auto lock = acquire_instance_lock(state);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(read_all(lock->path()), "left by an earlier run");
}

TEST_F(InstanceLockTest, ASpawnedProgramDoesNotKeepTheLock) {
  const auto state = dir_ / "compute-state.json";
  // The optional lets the test choose the moment of release. The moved-from result dies at the end
  // of the block, before the child starts.
  std::optional<InstanceLock> lock;
  {
    auto acquired = acquire_instance_lock(state);
    ASSERT_TRUE(acquired) << acquired.error();
    lock.emplace(std::move(*acquired));
  }
  testing::ProcessOptions options;
  // The child starts while the lock is held and sleeps long enough to be alive at the second
  // attempt. If it had already exited, an inherited descriptor would be closed and the test would
  // prove nothing.
  options.argv = {"/bin/sleep", "30"};
  auto child = testing::ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();

  lock.reset();
  auto again = acquire_instance_lock(state);
  EXPECT_TRUE(again) << "the child inherited the lock: " << again.error();
  child->stop();
}

TEST_F(InstanceLockTest, OtherFailuresNameTheStateFileAndTheReason) {
  // The state file's directory is a regular file.
  { std::ofstream out(dir_ / "not-a-dir"); }
  // A regular file in the place of a directory fails for every user, root included, which a
  // permission bit would not.
  const auto state = dir_ / "not-a-dir" / "compute-state.json";
  auto lock = acquire_instance_lock(state);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().starts_with("cannot lock " + state.string() + ": ")) << lock.error();
  // Just a nonempty reason is required, since its wording comes from the system.
  EXPECT_GT(lock.error().size(), ("cannot lock " + state.string() + ": ").size());

  // An existing extension is replaced, and a name without one gets .lock added.
  EXPECT_EQ(instance_lock_path("/x/compute-state.json"), "/x/compute-state.lock");
  EXPECT_EQ(instance_lock_path("/x/state"), "/x/state.lock");
}

}  // namespace
}  // namespace velkor::compute_core
