/*
 * Spawns a child with both output streams on pipes, then runs one poll loop over the two read ends
 * and a pidfd until both streams have ended and the child has exited. The loop gives way to a
 * failure text at the deadline or when poll fails, and that text leads to a SIGKILL. Once the loop
 * is left, the child is reaped by waitpid, whether it finished or was killed, so no zombie stays
 * behind. Pipe ends and the pidfd belong to small owners that close them on every return. The
 * calling thread blocks throughout.
 */
#include "software_update/version_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace velkor::compute_core {

namespace {

using Clock = std::chrono::steady_clock;

// A freshly written program may still be open for writing in a child that another thread is forking
// at that moment; exec then fails with ETXTBSY until that child has exec'd. Retry briefly.
constexpr int kBusyRetries = 20;
constexpr auto kBusyPause = std::chrono::milliseconds(25);

// Takes the error code as an argument because the posix_spawn functions return theirs, while
// pipe2, poll and waitpid leave it in errno.
std::string system_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Sole owner of a descriptor, with -1 meaning none. Declaring the moves rules out copies, so no
// descriptor is closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// O_CLOEXEC keeps these ends out of programs that other threads start meanwhile; the dup2 actions
// in spawn give the child copies without that flag.
std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error("cannot make a pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::expected<pid_t, std::string> spawn(const std::filesystem::path& program, const Pipe& out,
                                        const Pipe& err) {
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return std::unexpected(system_error("cannot prepare the child", rc));
  }
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string path = program.string();
  std::string argument = "--version";
  char* argv[] = {path.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = 0;
  // Makes up to 21 attempts with a 25 ms sleep after each busy one, about half a second at worst.
  // The caller sets its deadline after this returns, so the wait is not taken from the timeout.
  for (int attempt = 0; attempt <= kBusyRetries; ++attempt) {
    rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(system_error("cannot start " + path, rc));
  return pid;
}

}  // namespace

std::expected<ProbeResult, std::string> run_version_probe(const std::filesystem::path& program,
                                                          std::chrono::milliseconds timeout) {
  auto out = make_pipe();
  if (!out) return std::unexpected(std::move(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(std::move(err.error()));
  auto pid = spawn(program, *out, *err);
  if (!pid) return std::unexpected(std::move(pid.error()));
  // The parent must give up its write ends, or the pipes would never report end of file and each
  // probe would run into the deadline.
  out->write.reset();
  err->write.reset();
  // The child's end is watched like the pipes, so one poll covers all three and the deadline.
  Fd child(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));

  const auto deadline = Clock::now() + timeout;
  // Index 0 is standard output, which is returned. Standard error is drained as well, since a
  // child blocked on a full pipe would not exit.
  std::array<std::string, 2> captured;
  std::array<Fd*, 2> streams{&out->read, &err->read};
  bool exited = false;
  std::string failure;
  // Exit alone does not end the loop: a descendant that still holds a stream open keeps it going
  // until the deadline.
  while (streams[0]->get() >= 0 || streams[1]->get() >= 0 || !exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failure = "it did not finish within " + std::to_string(timeout.count() / 1000) + " s and was stopped";
      break;
    }
    std::array<pollfd, 3> watched{};
    // poll skips negative descriptors, so a closed stream keeps its slot and index i means the
    // same stream in all three arrays.
    for (std::size_t i = 0; i < 2; ++i) watched[i] = {streams[i]->get(), POLLIN, 0};
    // Without a pidfd (an old kernel) the exit is seen once both pipes have closed.
    watched[2] = {exited ? -1 : child.get(), POLLIN, 0};
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = system_error("cannot wait for it", errno);
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file and a read error both close the stream; a hangup without data arrives here as
      // a read of 0.
      if (got <= 0) {
        streams[i]->reset();
        continue;
      }
      // With 65,000 bytes kept and 4,096 read, room is 536 and the other 3,560 are dropped. Later
      // reads append nothing but still empty the pipe.
      const std::size_t room = kMaxProbeOutput - std::min(kMaxProbeOutput, captured[i].size());
      captured[i].append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
    if (watched[2].fd >= 0 && watched[2].revents != 0) exited = true;
    if (child.get() < 0 && streams[0]->get() < 0 && streams[1]->get() < 0) exited = true;
  }

  // The child has not been waited for yet, so its pid cannot have passed to another process.
  if (!failure.empty()) ::kill(*pid, SIGKILL);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error("cannot wait for " + program.string(), errno));
  }
  if (!failure.empty()) return std::unexpected(std::move(failure));
  // A nonzero exit or a signal is a result with succeeded false, not an error.
  return ProbeResult{WIFEXITED(status) && WEXITSTATUS(status) == 0, describe_status(status),
                     std::move(captured[0])};
}

}  // namespace velkor::compute_core
