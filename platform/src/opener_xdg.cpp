// The Linux opener: `xdg-open URL` as a child process, the URL as its one argument (no shell).
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "platform/opener.h"

extern char** environ;

namespace velkor::platform {
namespace {

constexpr std::string_view kLogTarget = "velkor_platform::opener";
constexpr const char* kHandler = "xdg-open";

// What is kept of the handler's output: lines are cut to kMaxOutputLine bytes and at most
// kMaxOutputLines are logged per call; the rest is read and dropped, so that a chatty browser that
// inherited the pipe neither fills the log nor blocks on a full pipe.
constexpr std::size_t kMaxOutputLine = 512;
constexpr std::size_t kMaxOutputLines = 50;
constexpr std::string_view kUrlStandIn = "<url>";

auto opener_log() {
  return common::logger(kLogTarget);
}

// One line of the handler's output as it is logged: the address (which may carry a one-time code)
// replaced by a stand-in, cut at kMaxOutputLine bytes.
std::string loggable_line(std::string line, std::string_view url) {
  for (std::size_t at = line.find(url); at != std::string::npos; at = line.find(url, at + kUrlStandIn.size()))
    line.replace(at, url.size(), kUrlStandIn);
  if (line.size() > kMaxOutputLine) line.resize(kMaxOutputLine);
  return line;
}

// Reads what the handler (and anything it started) writes to its stdout and stderr until the last
// writer has closed the pipe, and logs it line by line instead of printing it on the person's terminal.
void log_output_in_background(int fd, std::string url) {
  std::thread([fd, url = std::move(url)] {
    std::size_t logged = 0;
    bool cut_short = false;
    auto emit = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) return;
      if (logged == kMaxOutputLines) {
        cut_short = true;
        return;
      }
      ++logged;
      opener_log()->info(
          common::log_fields("page opener output", {{"line", loggable_line(std::move(line), url)}}));
    };
    // Enough of an unfinished line to hold an address that starts within the logged part.
    const std::size_t kept_bytes = kMaxOutputLine + url.size();
    std::string pending;
    bool skipping = false;  // the rest of an overlong line, already logged in part
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::string_view chunk(buffer, static_cast<std::size_t>(got));
      while (!chunk.empty()) {
        const std::size_t end = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, end);
        if (!skipping) pending.append(piece.substr(0, kept_bytes - std::min(kept_bytes, pending.size())));
        if (end == std::string_view::npos) {
          if (!skipping && pending.size() == kept_bytes) {
            emit(std::exchange(pending, {}));
            skipping = true;
          }
          break;
        }
        if (!skipping) emit(std::exchange(pending, {}));
        skipping = false;
        chunk.remove_prefix(end + 1);
      }
    }
    if (!skipping) emit(std::move(pending));
    ::close(fd);
    if (cut_short) opener_log()->info("page opener output cut short");
  }).detach();
}

// Waits for the handler in the background so that it does not linger as a zombie; some handlers
// stay until the browser they started exits, so nobody may block on them.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    pid_t waited = -1;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited == -1 && errno == EINTR);
    if (waited != pid) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      opener_log()->warn(common::log_fields("the desktop could not open the page",
                                            {{"exit_status", std::to_string(WEXITSTATUS(status))}}));
    }
  }).detach();
}

}  // namespace

std::string_view kind_text(OpenerErrorKind) {
  return "";
}

namespace {

class XdgOpener final : public Opener {
 public:
  std::expected<void, OpenerError> open_url(std::string_view url) override {
    if (url.empty()) return common::fail(OpenerErrorKind::kUnfitAddress, "refusing to open an empty address");
    if (url.find('\0') != std::string_view::npos) {
      return common::fail(OpenerErrorKind::kUnfitAddress,
                          "refusing to open an address that holds a NUL character");
    }
    // xdg-open knows no "--": a leading dash would be taken for one of its options.
    if (url.front() == '-')
      return common::fail(OpenerErrorKind::kUnfitAddress, "refusing to open an address that begins with '-'");

    // The handler's output goes to the log, not to the terminal the agent was started from.
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
      return common::fail(
          OpenerErrorKind::kHandlerFailed,
          std::string("cannot prepare to start ") + kHandler + ": " + std::generic_category().message(errno));
    }
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
      ::close(output[0]);
      ::close(output[1]);
      return common::fail(OpenerErrorKind::kHandlerFailed,
                          std::string("cannot prepare to start ") + kHandler);
    }
    // The handler and the browser it starts get no stdin, the pipe as stdout and stderr, and none of
    // this process's other descriptors (platform connections, lock files).
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::string argument(url);
    char* argv[] = {const_cast<char*>(kHandler), argument.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, kHandler, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (rc != 0) {
      ::close(output[0]);
      return common::fail(OpenerErrorKind::kHandlerFailed, std::string("cannot start ") + kHandler + ": " +
                                                               std::generic_category().message(rc));
    }
    log_output_in_background(output[0], std::move(argument));
    reap_in_background(pid);
    return {};
  }
};

}  // namespace

std::shared_ptr<Opener> Opener::create() {
  return std::make_shared<XdgOpener>();
}

}  // namespace velkor::platform
