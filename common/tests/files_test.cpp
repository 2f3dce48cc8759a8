/*
 * Tests atomic file replacement, size-limited reading and tolerant removal on a real file system.
 * Most tests work in their own scratch directory: they prepare files, links or directories there,
 * call one function, then inspect contents, permission bits and directory listings. The listings
 * matter as much as the contents, since they show whether a staging file was left behind. Expected
 * failures are checked by error kind or by the wording of the message.
 */
#include "common/files.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/scratch_dir.h"

namespace velkor::common {
namespace {

namespace fs = std::filesystem;
using velkor::testing::ScratchDir;

// A missing file gives an empty string just as an empty file does, so a check that the file exists
// needs its size or a listing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next call looks at it.
void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// lstat reports on a link itself rather than its target. The mask drops the file type, so 0100644
// becomes 0644; a failed call gives 0, which none of the expected modes equal.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The names in `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Only the last extension is replaced, so "compute-state.provenance.key" keeps ".provenance", and
// a name without an extension gains ".tmp".
TEST(AtomicWrite, LegacyTempPathReplacesTheExtension) {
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
  // The old contents are longer so that writing over them in place would leave a visible tail.
  put(target, "old contents that are longer than the new ones");

  // The explicit length of 9 counts seven characters of JSON, a zero byte and 0xff. Without it the
  // string would end at the zero byte, and binary content would go untested.
  const std::string bytes("{\"v\":2}\0\xff", 9);
  ASSERT_TRUE(write_file_atomic(target, bytes));
  EXPECT_EQ(slurp(target), bytes);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"compute-state.json"}));

  const std::vector<std::uint8_t> raw = {0, 1, 2, 255};
  ASSERT_TRUE(write_file_atomic(dir / "key.bin", raw));
  EXPECT_EQ(slurp(dir / "key.bin"), std::string("\0\1\2\xff", 4));

  ASSERT_TRUE(write_file_atomic(dir / "empty.json", ""));
  // file_size throws for a missing file, so this proves that an empty write still creates one.
  EXPECT_EQ(fs::file_size(dir / "empty.json"), 0u);

  // A name near the system's limit still leaves room for its staging name.
  const std::string long_name(250, 'n');
  // Linux file systems commonly allow 255 bytes in a name, so adding more than five characters to
  // this one to form a staging name would fail.
  ASSERT_TRUE(write_file_atomic(dir / long_name, "x"));
  EXPECT_EQ(slurp(dir / long_name), "x");
}

TEST(AtomicWrite, TheFileGetsTheRequestedModeWhateverWasThere) {
  ScratchDir dir;
  // Ordinary records get the profile's default rights; secrets are owner-only, also when they replace
  // a world-readable file.
  put(dir / "secret.key", "old");
  ::chmod((dir / "secret.key").c_str(), 0666);
  // The umask belongs to the whole process and would otherwise come from the environment of the
  // run. Pinning it at 022 makes the expected 0644 predictable.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_file_atomic(dir / "plain.json", "{}"));
  ASSERT_TRUE(write_file_atomic(dir / "secret.key", "k", kPrivateFileMode));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "plain.json"), 0644u);
  // The replaced file had mode 0666, so 0600 shows that the rights come from the request and not
  // from the old target.
  EXPECT_EQ(mode_of(dir / "secret.key"), 0600u);
  EXPECT_EQ(slurp(dir / "secret.key"), "k");
}

TEST(AtomicWrite, NothingPlantedAtTheOldStagingNameIsUsed) {
  ScratchDir dir;
  // A world-readable file at the fixed staging name neither receives the secret nor lends its mode.
  put(dir / "secret.tmp", "planted");
  ::chmod((dir / "secret.tmp").c_str(), 0666);
  // "secret.tmp" is the name that atomic_write_temp_path gives for this target, so a writer still
  // using that name would hit the planted file.
  ASSERT_TRUE(write_file_atomic(dir / "secret.key", "k", kPrivateFileMode));
  EXPECT_EQ(slurp(dir / "secret.key"), "k");
  EXPECT_EQ(mode_of(dir / "secret.key"), 0600u);
  EXPECT_EQ(slurp(dir / "secret.tmp"), "planted");
  EXPECT_EQ(mode_of(dir / "secret.tmp"), 0666u);

  // A link planted there is not followed.
  put(dir / "victim", "untouched");
  // Opening "policy.tmp" for writing would go through the link and overwrite "victim", which is
  // why its contents are checked afterwards.
  fs::create_symlink(dir / "victim", dir / "policy.tmp");
  ASSERT_TRUE(write_file_atomic(dir / "policy.json", "new"));
  EXPECT_EQ(slurp(dir / "policy.json"), "new");
  EXPECT_EQ(slurp(dir / "victim"), "untouched");
  EXPECT_TRUE(fs::is_symlink(dir / "policy.tmp"));
}

// Two writers replace one file over and over while a reader watches it: every read and the end
// result hold one writer's whole value, and no staging file is left.
TEST(AtomicWrite, ConcurrentWritersLeaveOneWholeValue) {
  ScratchDir dir;
  const fs::path target = dir / "records.json";
  // The two values differ in letter and in length, 65536 against 49152 bytes, so a mixture or a
  // cut-off copy equals neither.
  const std::string a(64 * 1024, 'a');
  const std::string b(48 * 1024, 'b');
  // Writing once before the threads start means the reader has a file to find from its first pass.
  ASSERT_TRUE(write_file_atomic(target, a));
  constexpr int kRounds = 100;
  std::atomic<int> writers_done{0};
  std::atomic<int> failures{0};
  // Failures are only counted here and judged after the joins, so a failed write does not end the
  // loop early.
  auto writer = [&](const std::string& value) {
    for (int i = 0; i < kRounds; ++i) {
      if (!write_file_atomic(target, value)) ++failures;
    }
    ++writers_done;
  };
  // std::thread copies its arguments, so std::cref passes the strings by reference; they outlive
  // both threads because of the joins below.
  std::thread first(writer, std::cref(a));
  std::thread second(writer, std::cref(b));
  int torn = 0;
  // The loop ends once both writers have finished, and the cap on reads bounds it if they are
  // slow.
  for (int reads = 0; reads < 100'000 && writers_done.load() < 2; ++reads) {
    const std::string seen = slurp(target);
    // An empty read counts as torn too, so a moment in which the target is absent would be
    // noticed.
    if (seen != a && seen != b) ++torn;
  }
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn, 0);
  const std::string last = slurp(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"records.json"}));
}

TEST(AtomicWrite, CreatesMissingParentDirectories) {
  ScratchDir dir;
  const fs::path target = dir / "a" / "b" / "c" / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "x"));
  EXPECT_EQ(slurp(target), "x");

  // A parent that is a file cannot be made a directory.
  put(dir / "plain", "");
  // "plain" is a regular file, so "plain/sub" cannot be created and the write fails before there
  // is a place for a staging file.
  auto blocked = write_file_atomic(dir / "plain" / "sub" / "state.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find("cannot create directory"), std::string::npos)
      << blocked.error().text();
}

TEST(AtomicWrite, FailureLeavesThePreviousFileIntact) {
  ScratchDir dir;
  // The rename fails (the target is a non-empty directory): the staging file is cleaned up.
  const fs::path occupied = dir / "records.json";
  fs::create_directories(occupied / "inside");
  auto renamed = write_file_atomic(occupied, "new");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().text().starts_with("cannot rename ")) << renamed.error().text();
  // By the time of the rename the new bytes are already staged, so a missed cleanup would show up
  // as a second entry.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"records.json"}));
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));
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
  // The limit is inclusive: ten bytes pass at 10 and are refused at 9, and an empty file passes at
  // 0. The dangling link counts as not regular rather than not found, because the link itself is
  // examined and not its target.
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
      // Wrapping the literal in std::string makes this compare text; two char pointers would be
      // compared by address.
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
  // With the largest possible limit, adding one to detect an oversized file would wrap to zero, so
  // this guards the arithmetic around the bound.
  EXPECT_EQ(read_bounded_regular_file(dir / "ten", SIZE_MAX), "0123456789");
  // A component of the path that is a file is an i/o failure, not a missing file.
  EXPECT_EQ(read_bounded_regular_file(dir / "ten" / "x", 10).error().kind, FileReadErrorKind::kIo);
}

TEST(BoundedRead, RefusesAFileLargerThanItsStatSaid) {
  // /proc files report size 0 but hold more: the read itself must enforce the bound.
  auto read = read_bounded_regular_file("/proc/self/status", 16);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, FileReadErrorKind::kTooLarge);
  // The same file reads whole under a limit of 1 MiB, so the refusal above came from the bound and
  // not from the reported size of 0.
  auto whole = read_bounded_regular_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_NE(whole->find("Name:"), std::string::npos);
}

TEST(RemoveFile, MissingIsSuccess) {
  ScratchDir dir;
  put(dir / "f", "x");
  EXPECT_TRUE(remove_file_if_exists(dir / "f"));
  EXPECT_FALSE(fs::exists(dir / "f"));
  // The second call finds nothing at the path and still succeeds, so callers can repeat a removal.
  EXPECT_TRUE(remove_file_if_exists(dir / "f"));
  fs::create_directory(dir / "d");
  // The directory is empty, so std::filesystem::remove would have deleted it; this function must
  // refuse instead.
  auto refused = remove_file_if_exists(dir / "d");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("cannot remove ")) << refused.error().text();
}

}  // namespace
}  // namespace velkor::common
