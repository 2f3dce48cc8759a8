#pragma once

// A second process for lock tests: runs `take` (which answers whether it got the lock), reports the
// answer through a pipe and keeps whatever it holds until released.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velkor::compute_core::docker::test {

class LockChild {
 public:
  explicit LockChild(const std::function<bool()>& take) {
    int report[2];
    int release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      const char answer = take() ? 'L' : 'T';
      (void)::write(report[1], &answer, 1);
      char ignored;
      (void)::read(release[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    report_ = report[0];
    release_ = release[1];
  }
  LockChild(const LockChild&) = delete;
  LockChild& operator=(const LockChild&) = delete;
  ~LockChild() {
    this->release();
    if (report_ >= 0) ::close(report_);
  }

  pid_t pid() const { return pid_; }

  // The child's answer: 'L' locked, 'T' timed out; none when nothing came within `timeout_ms`.
  std::optional<char> answer(int timeout_ms) {
    pollfd pfd{report_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) != 1) return std::nullopt;
    char c = 0;
    if (::read(report_, &c, 1) != 1) return std::nullopt;
    return c;
  }

  // Lets the child drop its lock and end; waits for it. A byte, not the pipe's end, wakes the
  // child: children forked later hold copies of the pipe's write end.
  void release() {
    if (release_ < 0) return;
    const char go = 'R';
    (void)::write(release_, &go, 1);
    ::close(release_);
    release_ = -1;
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

  // Whether the child has `path` open (the file that is there now, not a removed one).
  bool has_open(const std::filesystem::path& path) const {
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(entry.path(), link_ec) == path) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int release_ = -1;
};

}  // namespace velkor::compute_core::docker::test
