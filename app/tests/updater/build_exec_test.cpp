// The restart's exec, in a child process of its own, and the clean-up of the build it replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/process.h"
#include "testing/scratch_dir.h"
#include "updater/build_swap.h"

namespace velkor::app::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BuildExec, ReplacesTheProcessWithTheNewBuildAndItsArguments) {
  velkor::testing::ScratchDir dir("updater-exec");
  const fs::path build = dir / "velkor-desktop";
  const fs::path record = dir / "started";
  // The script writes its pid, its `$0` and then each argument on a line of its own. The temporary
  // stream closes at the end of the statement, so the file is complete before anything executes
  // it.
  std::ofstream(build)
      << "#!/bin/sh\n{ echo \"pid $$\"; for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
      << record.string() << "'\n";
  fs::permissions(build, static_cast<fs::perms>(0755));

  // The probe takes the build's path first and hands on the rest as argv, so
  // `/usr/bin/velkor-desktop` is argv[0]. The kernel puts the script's real path in `$0` for a
  // `#!` file, which is why the expected record holds that path. `a b` shows that an argument with
  // a space stays whole.
  auto child = velkor::testing::ChildProcess::start(
      {.argv = {VELKOR_EXEC_PROBE, build.string(), "/usr/bin/velkor-desktop", "--autostart", "a b"},
       .log_file = dir / "probe.log"});
  ASSERT_TRUE(child) << child.error();
  const auto status = child->wait_for_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << child->read_log();
  // Same process: exec, not a child of the probe.
  EXPECT_EQ(read(record),
            "pid " + std::to_string(child->pid()) + "\n" + build.string() + "\n--autostart\na b\n");

  // Without an execute bit exec fails even for root, so control returns to the probe, which prints
  // the reason and exits 3.
  fs::permissions(build, static_cast<fs::perms>(0644));
  auto refused = velkor::testing::ChildProcess::start(
      {.argv = {VELKOR_EXEC_PROBE, build.string(), "x"}, .log_file = dir / "refused.log"});
  ASSERT_TRUE(refused) << refused.error();
  const auto refused_status = refused->wait_for_exit(std::chrono::seconds(30));
  ASSERT_TRUE(refused_status);
  EXPECT_EQ(refused_status->code, 3);
  EXPECT_THAT(refused->read_log(), HasSubstr("cannot start " + build.string() + ": Permission denied"));
}

TEST(BuildSwap, TheNextStartRemovesThePreviousBuild) {
  velkor::testing::ScratchDir dir("updater-swap");
  const fs::path executable = dir / "velkor-desktop";
  std::ofstream(executable) << "old";
  auto staged = stage_build(executable, "new");
  ASSERT_TRUE(staged) << staged->file;
  // The staging directory is open to its owner alone, and it sits beside the executable, which
  // keeps both on one directory tree.
  EXPECT_EQ(fs::status(staged->directory).permissions(), fs::perms::owner_all);
  EXPECT_EQ(staged->directory.parent_path(), dir.path());
  ASSERT_TRUE(swap_in_build(executable, *staged));
  EXPECT_FALSE(fs::exists(staged->directory));
  EXPECT_EQ(read(executable), "new");
  // The old file was written by a plain stream and had no execute bit, so the bit seen here comes
  // from staging or swapping and is not inherited.
  EXPECT_EQ(fs::status(executable).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(read(previous_build_path(executable)), "old");
  ASSERT_TRUE(remove_previous_build(executable));
  EXPECT_FALSE(fs::exists(previous_build_path(executable)));
  // Removing again with nothing left still succeeds, so a start that follows no update is not a
  // failure.
  EXPECT_TRUE(remove_previous_build(executable));

  // A bare file name has no parent directory to stage in, while the next case names a parent that
  // does not exist. The two give different kinds.
  EXPECT_EQ(stage_build("velkor-desktop", "x").error().kind, UpdaterFailureKind::kNoExtractPath);
  EXPECT_EQ(stage_build(dir / "missing" / "velkor-desktop", "x").error().kind,
            UpdaterFailureKind::kNoTempDir);
}

}  // namespace
}  // namespace velkor::app::updater
