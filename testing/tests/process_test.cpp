/*
 * Tests the helpers that other tests use to run programs: `ChildProcess`, the bounded waits for
 * ports, files and pids, and `ScratchHome`. Small shell commands and `sleep` act as the children,
 * and each test compares what the helper reports with what the system shows, through exit status,
 * log file, pid probe or environment. Where a check depends on a child having reached some state,
 * the test first waits for a sign of it, such as a line in the log or a file.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "testing/eventually.h"
#include "testing/scratch_dir.h"
#include "testing/scratch_home.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  // Outlives the children started in a test body, so their logs and working directory exist as
  // long as they do.
  ScratchDir dir_{"process-test"};
};

TEST_F(ProcessTest, ChildGetsArgvEnvWorkingDirAndStdinAndLogsBothStreams) {
  ProcessOptions options;
  // After `-c` and the script, the next word becomes `$0` and `arg one` becomes `$1`. `cat` ends
  // only at end of file, so the test also needs the child's input to be closed after the text.
  options.argv = {"sh", "-c", "echo out:$1; echo err:$VELKOR_PROBE >&2; pwd; cat; exit 3", "sh", "arg one"};
  options.env = {{"VELKOR_PROBE", "from-env"}};
  options.working_dir = dir_.path();
  options.log_file = dir_ / "child.log";
  options.stdin_text = "from-stdin\n";
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_GT(child->pid(), 0);

  auto status = child->wait_for_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  // Searched by piece, so the test does not depend on how the two streams interleave.
  const std::string log = child->read_log();
  EXPECT_NE(log.find("out:arg one\n"), std::string::npos) << log;
  EXPECT_NE(log.find("err:from-env\n"), std::string::npos) << log;
  // `pwd` may print the path with symbolic links resolved, so the expected path is resolved too.
  EXPECT_NE(log.find(std::filesystem::canonical(dir_.path()).string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("from-stdin\n"), std::string::npos) << log;
}

TEST_F(ProcessTest, UnstartableProgramsFailAtStart) {
  // A name not found on the PATH, a missing absolute path, and no program at all.
  for (const auto& argv : {std::vector<std::string>{"velkor-no-such-program"},
                           std::vector<std::string>{"/nonexistent/program"}, std::vector<std::string>{}}) {
    ProcessOptions options;
    options.argv = argv;
    auto child = ChildProcess::start(options);
    EXPECT_FALSE(child.has_value()) << (argv.empty() ? "" : argv.front());
  }
  ProcessOptions bad_dir;
  // The program itself exists, so the failure can only come from the directory.
  bad_dir.argv = {"true"};
  bad_dir.working_dir = dir_ / "missing";
  auto child = ChildProcess::start(bad_dir);
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();
}

TEST_F(ProcessTest, StopTerminatesThenKillsAndReaps) {
  ProcessOptions polite;
  polite.argv = {"sleep", "30"};
  auto sleeper = ChildProcess::start(polite);
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error();
  EXPECT_TRUE(sleeper->running());
  // The status tells which signal ended the child: `sleep` does not handle SIGTERM and dies of it.
  EXPECT_EQ(sleeper->stop().signal, SIGTERM);
  EXPECT_FALSE(sleeper->running());
  EXPECT_EQ(sleeper->stop().signal, SIGTERM);  // idempotent

  // An ignored SIGTERM survives exec, so this one only yields to SIGKILL.
  ProcessOptions stubborn;
  // `ready` is printed after the trap is set, so once it is in the log SIGTERM is surely ignored.
  // `exec` keeps the pid, so the signals reach `sleep` directly.
  stubborn.argv = {"sh", "-c", "trap '' TERM; echo ready; exec sleep 30"};
  stubborn.log_file = dir_ / "stubborn.log";
  auto holdout = ChildProcess::start(stubborn);
  ASSERT_TRUE(holdout.has_value()) << holdout.error();
  ASSERT_TRUE(eventually([&] { return holdout->read_log() == "ready\n"; }, 5s));
  // The child gets 200 ms to obey SIGTERM before SIGKILL follows.
  const auto status = holdout->stop(200ms);
  EXPECT_EQ(status.signal, SIGKILL) << status.describe();
  EXPECT_NE(::kill(holdout->pid(), 0), 0);  // reaped: the pid no longer exists
}

TEST_F(ProcessTest, StopPidEndsAProcessThatIsNotOurChild) {
  // The shell starts sleep in the background and exits: sleep is reparented, as a daemon would be.
  ProcessOptions options;
  options.argv = {"sh", "-c", "sleep 30 & echo $! > " + (dir_ / "pid").string()};
  auto shell = ChildProcess::start(options);
  ASSERT_TRUE(shell.has_value()) << shell.error();
  // Once the shell is gone, `sleep` has lost its parent and this test cannot wait for it with
  // `waitpid`.
  ASSERT_TRUE(shell->wait_for_exit(5s).has_value());
  ASSERT_TRUE(wait_for_file(dir_ / "pid", 5s));
  pid_t pid = 0;
  // The shell creates the file before `echo` writes to it, so the file may be empty at first;
  // reading is repeated until a number parses.
  ASSERT_TRUE(eventually([&] { return bool(std::ifstream(dir_ / "pid") >> pid); }, 2s));
  // Confirms the process is alive, or the stop below would prove nothing.
  ASSERT_EQ(::kill(pid, 0), 0);
  EXPECT_TRUE(stop_pid(pid, 2s));
}

TEST(ProcessWaits, PortAndFileWaitsSeeTheirConditionAndGiveUpInTime) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_NE(*port, 0);
  // Nothing listens on the port yet, so the wait must run out.
  EXPECT_FALSE(wait_for_tcp_port(*port, 100ms));

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // No `accept` is needed: the kernel completes connections to a listening socket by itself.
  EXPECT_TRUE(wait_for_tcp_port(*port, 1s));
  ::close(fd);

  const ScratchDir dir("wait");
  const auto path = dir / "appears";
  EXPECT_FALSE(wait_for_file(path, 50ms));
  ProcessOptions options;
  // The pause makes the file appear after the wait has probably begun, so it has to notice a
  // change.
  options.argv = {"sh", "-c", "sleep 0.2; touch " + path.string()};
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(wait_for_file(path, 5s));
}

TEST(ScratchHome, PointsXdgAtPrivateDirectoriesAndRestoresTheEnvironment) {
  // Nested scratch homes show both restore paths: a variable that was set and one that was not.
  auto outer = ScratchHome::create();
  // The outer home also protects the test process: it puts back the real variables after the two
  // changes below.
  ASSERT_TRUE(outer.has_value()) << outer.error();
  ::setenv("HOME", "/home/before", 1);
  ::unsetenv("XDG_STATE_HOME");
  // Kept outside the block so that its removal can be checked after the scratch home is gone.
  std::filesystem::path root;
  {
    auto scratch = ScratchHome::create();
    ASSERT_TRUE(scratch.has_value()) << scratch.error();
    root = (*scratch)->root();
    const std::pair<const char*, std::filesystem::path> expected[] = {
        {"HOME", (*scratch)->home()},
        {"XDG_DATA_HOME", (*scratch)->data_home()},
        {"XDG_STATE_HOME", (*scratch)->state_home()},
        {"XDG_CONFIG_HOME", (*scratch)->config_home()},
        {"XDG_CACHE_HOME", (*scratch)->cache_home()},
        {"XDG_RUNTIME_DIR", (*scratch)->runtime_dir()},
    };
    for (const auto& [name, dir] : expected) {
      // Stops here when a variable is unset, because comparing a null pointer with a string is
      // undefined.
      ASSERT_NE(std::getenv(name), nullptr) << name;
      EXPECT_EQ(std::getenv(name), dir.string()) << name;
      EXPECT_TRUE(std::filesystem::is_directory(dir)) << name;
      EXPECT_TRUE(dir.string().starts_with(root.string())) << name;
    }
    // The XDG rules require a runtime directory that only its owner can access, mode 0700.
    EXPECT_EQ(std::filesystem::status((*scratch)->runtime_dir()).permissions(),
              std::filesystem::perms::owner_all);
    // A leftover file means that removing the root must also work for directories that are not
    // empty.
    std::ofstream((*scratch)->config_home() / "left-behind") << "x";
  }
  EXPECT_STREQ(std::getenv("HOME"), "/home/before");
  // A variable that was unset before must be unset again, not left as an empty string.
  EXPECT_EQ(std::getenv("XDG_STATE_HOME"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace velkor::testing
