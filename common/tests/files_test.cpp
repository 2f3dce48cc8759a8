#include "common/files.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/scratch_dir.h"

namespace velkor::common {
namespace {

namespace fs = std::filesystem;
using velkor::testing::ScratchDir;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(AtomicWrite, StagingFileReplacesTheExtension) {
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/d/compute-state.json", "/d/compute-state.tmp"},
      {"/d/compute-state.provenance.key", "/d/compute-state.provenance.tmp"},
      {"/d/lock", "/d/lock.tmp"},
      {"rel/local-policy.json", "rel/local-policy.tmp"},
  };
  for (const auto& [target, temp] : cases) EXPECT_EQ(atomic_write_temp_path(target), temp) << target;
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoStagingFile) {
  ScratchDir dir;
  const fs::path target = dir / "compute-state.json";
  put(target, "old contents that are longer than the new ones");

  const std::string bytes("{\"v\":2}\0\xff", 9);
  ASSERT_TRUE(write_file_atomic(target, bytes));
  EXPECT_EQ(slurp(target), bytes);
  EXPECT_FALSE(fs::exists(dir / "compute-state.tmp"));

  const std::vector<std::uint8_t> raw = {0, 1, 2, 255};
  ASSERT_TRUE(write_file_atomic(dir / "key.bin", raw));
  EXPECT_EQ(slurp(dir / "key.bin"), std::string("\0\1\2\xff", 4));

  ASSERT_TRUE(write_file_atomic(dir / "empty.json", ""));
  EXPECT_EQ(fs::file_size(dir / "empty.json"), 0u);

  // Ordinary records get the profile's default rights; secrets are owner-only.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_file_atomic(dir / "plain.json", "{}"));
  ASSERT_TRUE(write_file_atomic(dir / "secret.key", "k", kPrivateFileMode));
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "plain.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "secret.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, CreatesMissingParentDirectories) {
  ScratchDir dir;
  const fs::path target = dir / "a" / "b" / "c" / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "x"));
  EXPECT_EQ(slurp(target), "x");

  // A parent that is a file cannot be made a directory.
  put(dir / "plain", "");
  auto blocked = write_file_atomic(dir / "plain" / "sub" / "state.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("cannot create directory"), std::string::npos) << blocked.error();
}

TEST(AtomicWrite, FailureLeavesThePreviousFileIntact) {
  ScratchDir dir;
  // The staging file cannot be created: something else occupies its name.
  const fs::path target = dir / "compute-state.json";
  put(target, "previous");
  fs::create_directory(dir / "compute-state.tmp");
  auto staged = write_file_atomic(target, "new");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "cannot create " + (dir / "compute-state.tmp").string() + ": is a directory");
  EXPECT_EQ(slurp(target), "previous");

  // The rename fails (the target is a non-empty directory): the staging file is cleaned up.
  const fs::path occupied = dir / "records.json";
  fs::create_directories(occupied / "inside");
  auto renamed = write_file_atomic(occupied, "new");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().starts_with("cannot rename ")) << renamed.error();
  EXPECT_FALSE(fs::exists(dir / "records.tmp"));
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));

  // A planted link at the staging name is not followed.
  put(dir / "victim", "untouched");
  fs::create_symlink(dir / "victim", dir / "policy.tmp");
  EXPECT_FALSE(write_file_atomic(dir / "policy.json", "new"));
  EXPECT_EQ(slurp(dir / "victim"), "untouched");
}

TEST(BoundedRead, ReadsOnlySmallRegularFiles) {
  ScratchDir dir;
  put(dir / "ten", "0123456789");
  put(dir / "empty", "");
  fs::create_symlink(dir / "ten", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // opening it must not block

  struct Case {
    const char* name;
    std::size_t max_bytes;
    std::optional<FileReadErrorKind> error;  // none: read succeeds
  };
  const std::vector<Case> cases = {
      {"ten", 10, std::nullopt},
      {"ten", 100, std::nullopt},
      {"empty", 0, std::nullopt},
      {"ten", 9, FileReadErrorKind::kTooLarge},
      {"ten", 0, FileReadErrorKind::kTooLarge},
      {"missing", 10, FileReadErrorKind::kNotFound},
      {"link", 10, FileReadErrorKind::kNotRegular},
      {"dangling", 10, FileReadErrorKind::kNotRegular},
      {"folder", 10, FileReadErrorKind::kNotRegular},
      {"fifo", 10, FileReadErrorKind::kNotRegular},
  };
  for (const auto& c : cases) {
    auto read = read_bounded_regular_file(dir / c.name, c.max_bytes);
    if (!c.error) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, c.name == std::string("ten") ? "0123456789" : "");
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().kind, *c.error) << c.name << ": " << read.error().message;
    }
  }
  EXPECT_EQ(read_bounded_regular_file(dir / "missing", 1).error().message,
            "no file at " + (dir / "missing").string());
  EXPECT_EQ(read_bounded_regular_file(dir / "link", 10).error().message,
            (dir / "link").string() + " is a symbolic link");
  EXPECT_EQ(read_bounded_regular_file(dir / "ten", 9).error().message,
            (dir / "ten").string() + " is larger than 9 bytes");
  EXPECT_EQ(read_bounded_regular_file(dir / "ten", SIZE_MAX), "0123456789");
  // A component of the path that is a file is an i/o failure, not a missing file.
  EXPECT_EQ(read_bounded_regular_file(dir / "ten" / "x", 10).error().kind, FileReadErrorKind::kIo);
}

TEST(BoundedRead, RefusesAFileLargerThanItsStatSaid) {
  // /proc files report size 0 but hold more: the read itself must enforce the bound.
  auto read = read_bounded_regular_file("/proc/self/status", 16);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, FileReadErrorKind::kTooLarge);
  auto whole = read_bounded_regular_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_NE(whole->find("Name:"), std::string::npos);
}

TEST(RemoveFile, MissingIsSuccess) {
  ScratchDir dir;
  put(dir / "f", "x");
  EXPECT_TRUE(remove_file_if_exists(dir / "f"));
  EXPECT_FALSE(fs::exists(dir / "f"));
  EXPECT_TRUE(remove_file_if_exists(dir / "f"));
  fs::create_directory(dir / "d");
  auto refused = remove_file_if_exists(dir / "d");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cannot remove ")) << refused.error();
}

}  // namespace
}  // namespace velkor::common
