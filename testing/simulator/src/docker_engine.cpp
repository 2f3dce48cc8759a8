/*
 * Runs the docker command line as a child process and gathers its output and exit code within a
 * time limit. docker_cli() gives the child one pipe each for stdout and stderr, drain() reads both
 * side by side, and the child is then reaped, or killed once the time is up. It inherits the
 * environment, so the DOCKER_HOST that docker_host() reports reaches it too.
 */
#include "testing/docker_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/uuid.h"
#include "testing/eventually.h"

namespace velkor::testing {
namespace {

// Checked per stream before an append, so a stream can end up to 4095 bytes above it. Later bytes
// are still read but dropped, which keeps the child from blocking on a full pipe.
constexpr std::size_t kMaxCliOutput = 1024 * 1024;

// Reads both pipes until they close or the deadline passes.
void drain(int out_fd, int err_fd, std::string& out, std::string& err,
           std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        // poll ignores negative descriptors, so a closed pipe no longer wakes the loop while the
        // other is open.
        fds[i].fd = -1;
        --open;
      } else if (sinks[i]->size() < kMaxCliOutput) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

std::string docker_host() {
  const char* host = std::getenv("DOCKER_HOST");
  return host == nullptr ? std::string() : std::string(host);
}

CliResult docker_cli(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  int out_pipe[2];
  int err_pipe[2];
  // dup2 clears close-on-exec on its copies, so the program keeps only descriptors 1 and 2 of the
  // pipes, and they reach end of file when those close.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return {};
  }
  std::vector<std::string> argv_text{"/usr/bin/docker"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here until execv.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  CliResult result;
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  drain(out_pipe[0], err_pipe[0], result.output, err, deadline);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Closed pipes do not mean the child has exited, so it is polled for the rest of the same
  // deadline, at least 1 ms.
  const bool exited = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                 std::max(left, std::chrono::milliseconds{1}));
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // Stderr is added only on failure, so callers can parse the output of a successful command as it
  // stands.
  if (!result.ok()) result.output += err;
  return result;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string fresh_test_id() {
  return common::uuid_v7();
}

}  // namespace velkor::testing
