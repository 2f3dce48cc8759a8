/*
 * Starts, watches and stops the helper processes of a test, and offers the port, file and tool
 * helpers around them. A ChildProcess owns its pid: running() reaps the child without blocking and
 * stores the exit status, and waiting, stopping and destruction all build on that stored status.
 * Processes known only by pid, such as those from spawn_piped(), are ended with stop_pid(). Both
 * ways of stopping send SIGTERM, poll for the grace period, then send SIGKILL.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "testing/eventually.h"

extern char** environ;

namespace velkor::testing {
namespace {

// Takes the error number as an argument so that callers can save errno before a cleanup call such
// as close() changes it.
std::string errno_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Decodes the raw waitpid() value: an exit sets code, a fatal signal sets signal, and the other
// field stays empty.
ExitStatus status_from(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Non-blocking reap: the status when the child has exited, nothing while it runs or when it is not ours.
std::optional<ExitStatus> try_reap(pid_t pid) {
  int raw = 0;
  pid_t result = 0;
  do {
    // With WNOHANG a child that is still running gives 0, which matches neither test below and
    // ends in nullopt.
    result = ::waitpid(pid, &raw, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid) return status_from(raw);
  // Reaped elsewhere (e.g. by stop_pid): gone, with its status unknown.
  if (result < 0 && errno == ECHILD) return ExitStatus{};
  return std::nullopt;
}

// A zombie that nobody reaps (no reaping init in a container) still answers kill(pid, 0).
bool gone_or_zombie(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' is the
  // one that ends it. In "42 (a) b) Z 1" the state letter is two places after that, here 'Z'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool is_our_child(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves an exited child waitable, so this check does not use up the status that a later
  // waitpid() collects. A child that is still running also gives 0 here; a pid that is not our
  // child fails.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Sends all of `text`, ignoring a reader that went away.
void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // send() may take only part of the text; the rest goes out on the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown exit";
}

// Returns once the child has replaced itself with the program, or with the reason it could not. A
// missing program or working directory is therefore an error here, not a child that exits at once.
std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessOptions& options) {
  if (options.argv.empty()) return std::unexpected(std::string("no program given"));

  // Everything the child needs is prepared before fork: between fork and exec only async-signal-safe
  // calls are allowed (the test process has other threads).
  std::vector<char*> argv;
  // The pointers borrow the strings in options.argv, which outlive the call. The cast is needed
  // because execve() takes non-const pointers, though it does not write through them.
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view var(*entry);
    const auto name = var.substr(0, var.find('='));
    // Inherited variables that options.env also sets are left out, so each override appears once:
    // with HOME=/root inherited and HOME=/tmp given, the child sees only HOME=/tmp.
    if (!options.env.contains(std::string(name))) env_storage.emplace_back(var);
  }
  for (const auto& [name, value] : options.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only now that env_storage has stopped growing; a reallocation would move
  // the strings and leave earlier pointers dangling.
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // PATH lookup in the parent, with the child's PATH.
  std::string program = options.argv.front();
  if (program.find('/') == std::string::npos) {
    std::string path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    if (auto it = options.env.find("PATH"); it != options.env.end()) {
      path = it->second;
    } else if (const char* current = std::getenv("PATH")) {
      path = current;
    }
    std::string found;
    std::istringstream dirs(path);
    for (std::string dir; found.empty() && std::getline(dirs, dir, ':');) {
      // An empty PATH entry means the current directory: "/a::/b" tries /a, then ".", then /b.
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) found = candidate;
    }
    if (found.empty()) return std::unexpected(program + ": not found in PATH (" + path + ")");
    program = found;
  }

  const std::string log_path = options.log_file.empty() ? "/dev/null" : options.log_file.string();
  // O_APPEND keeps what an earlier run wrote to the same log. O_CLOEXEC applies to this descriptor
  // only; the copies dup2() makes on stdout and stderr stay open across exec.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return std::unexpected(errno_text("cannot open log file " + log_path, errno));

  // A socket pair rather than a pipe: send() with MSG_NOSIGNAL cannot raise SIGPIPE in the test process.
  int stdin_pipe[2] = {-1, -1};
  if (options.stdin_text && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdin_pipe) != 0) {
    const int error = errno;
    ::close(log_fd);
    return std::unexpected(errno_text("cannot create stdin pipe", error));
  }
  // Carries errno from a failed exec back to us; closed by a successful exec.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(log_fd);
    if (options.stdin_text) {
      ::close(stdin_pipe[0]);
      ::close(stdin_pipe[1]);
    }
    return std::unexpected(errno_text("cannot create pipe", error));
  }
  // Converted before fork because building a string may allocate, which the child must not do.
  const std::string working_dir = options.working_dir.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = options.stdin_text ? -1 : ::open("/dev/null", O_RDONLY);
    const int in_fd = options.stdin_text ? stdin_pipe[0] : null_fd;
    int error = 0;
    if (in_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(log_fd, STDOUT_FILENO) < 0 ||
        ::dup2(log_fd, STDERR_FILENO) < 0) {
      error = errno;
    } else if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
      error = errno;
    } else {
      // The parent's signal mask and ignored signals must not leak into the server.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(program.c_str(), argv.data(), envp.data());
      // execve() returns only when it fails, so reaching this line means there is an error to
      // report.
      error = errno;
    }
    (void)!::write(exec_pipe[1], &error, sizeof error);
    ::_exit(127);
  }
  // Saved before the closes below can change errno. The parent must also drop its copy of the
  // write end, or the read below would never reach end of file.
  const int fork_error = errno;
  ::close(exec_pipe[1]);
  ::close(log_fd);
  if (options.stdin_text) ::close(stdin_pipe[0]);
  if (pid < 0) {
    ::close(exec_pipe[0]);
    if (options.stdin_text) ::close(stdin_pipe[1]);
    return std::unexpected(errno_text("fork failed", fork_error));
  }

  int child_error = 0;
  ssize_t n = 0;
  do {
    // Blocks until the child execs or fails. A successful exec closes the write end and gives 0
    // bytes; a failure gives one whole int.
    n = ::read(exec_pipe[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int raw = 0;
    // The child is about to exit after its report, so it is reaped here and leaves no zombie.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (options.stdin_text) ::close(stdin_pipe[1]);
    return std::unexpected(errno_text("cannot start " + program, child_error));
  }

  if (options.stdin_text) {
    // Sent only after exec succeeded, so a program is there to read it. Text larger than the
    // socket buffer blocks until the child reads; the close afterwards gives it end of file.
    send_all(stdin_pipe[1], *options.stdin_text);
    ::close(stdin_pipe[1]);
  }
  return ChildProcess(pid, options.log_file);
}

// Leaves -1 in the source, so its destructor does not stop the process that now belongs to this
// object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      log_file_(std::move(other.log_file_)),
      exit_status_(std::move(other.exit_status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is stopped first; once pid_ is overwritten nothing here could reap
    // it.
    if (pid_ > 0 && !exit_status_) stop();
    pid_ = std::exchange(other.pid_, -1);
    log_file_ = std::move(other.log_file_);
    exit_status_ = std::move(other.exit_status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_status_) stop();
}

// Also records the exit: the first call that finds the child gone stores its status. From then on
// pid_ is not waited for or signalled again, as the system may have given the number to another
// process.
bool ChildProcess::running() {
  if (pid_ <= 0 || exit_status_) return false;
  exit_status_ = try_reap(pid_);
  return !exit_status_;
}

// Polls every 10 ms and returns nullopt when the child is still running at the timeout; it does
// not stop the child.
std::optional<ExitStatus> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  eventually([this] { return !running(); }, timeout, std::chrono::milliseconds{10});
  return exit_status_;
}

ExitStatus ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return ExitStatus{};
  if (exit_status_) return *exit_status_;
  // pid_ is positive and no status was stored, so a false result means running() has just stored
  // one and the dereference is valid.
  if (!running()) return *exit_status_;
  ::kill(pid_, SIGTERM);
  if (wait_for_exit(grace)) return *exit_status_;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  pid_t result = 0;
  do {
    // A blocking wait is enough now, since SIGKILL cannot be caught or ignored.
    result = ::waitpid(pid_, &raw, 0);
  } while (result < 0 && errno == EINTR);
  exit_status_ = result == pid_ ? status_from(raw) : ExitStatus{};
  return *exit_status_;
}

std::string ChildProcess::read_log() const {
  if (log_file_.empty()) return {};
  std::ifstream in(log_file_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// On success the caller owns the pid and both descriptors: it must close them and reap the
// process, for example with stop_pid(). The stderr log is truncated at each start.
std::expected<PipedChild, std::string> spawn_piped(const std::vector<std::string>& argv,
                                                   const std::filesystem::path& stderr_log) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    return std::unexpected(errno_text("cannot create the child's stdin", errno));
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(input[0]);
    ::close(input[1]);
    return std::unexpected(errno_text("cannot create the child's stdout", error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2() clears close-on-exec on the copies, while the original ends close at exec. The child
  // thus holds no copy of to_child and sees end of file when the caller closes it.
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp() returns the error number itself instead of setting errno, so spawned is what
  // goes into the message.
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  if (spawned != 0) {
    ::close(input[1]);
    ::close(output[0]);
    return std::unexpected(errno_text("cannot start " + argv[0], spawned));
  }
  return PipedChild{.pid = pid, .to_child = input[1], .from_child = output[0]};
}

bool stop_pid(pid_t pid, std::chrono::milliseconds grace) {
  // kill() treats 0 and negative values as process groups, so such a pid must not get any further.
  if (pid <= 0) return false;
  const bool child = is_our_child(pid);
  // A child is gone once reaped; another process once kill(pid, 0) fails.
  auto gone = [&] { return child ? try_reap(pid).has_value() : gone_or_zombie(pid); };
  if (gone()) return true;
  ::kill(pid, SIGTERM);
  if (eventually(gone, grace, std::chrono::milliseconds{10})) return true;
  ::kill(pid, SIGKILL);
  if (child) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return true;
  }
  // A process that is not our child cannot be waited for, so its end is polled for up to two
  // seconds, and false means it is still there.
  return eventually(gone, std::chrono::milliseconds{2000}, std::chrono::milliseconds{10});
}

std::expected<std::uint16_t, std::string> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname() then reads back. The socket is
  // closed before returning, so nothing holds the port until the caller's server binds it.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(errno_text("cannot bind a loopback port", error));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  return eventually(
      [port] {
        // Each attempt uses a new socket, as one whose connect() failed is not reliably reusable.
        // The server sees a connection that closes without sending data.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
      },
      timeout);
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  return eventually(
      [&path] {
        // The error_code overload makes a failed lookup count as "not there yet" instead of
        // throwing out of the poll.
        std::error_code error;
        return std::filesystem::exists(path, error);
      },
      timeout);
}

// Returns stdout and stderr together, since ChildProcess writes both to one log, with surrounding
// whitespace removed.
std::expected<std::string, std::string> run_tool(const std::vector<std::string>& argv,
                                                 const std::map<std::string, std::string>& env,
                                                 std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  static std::atomic<int> runs{0};
  // The pid separates test processes and the counter separates runs within one, so parallel calls
  // do not share an output file.
  const auto output = std::filesystem::temp_directory_path() /
                      ("velkor-tool-" + std::to_string(::getpid()) + "-" + std::to_string(++runs) + ".out");
  auto child = ChildProcess::start({.argv = argv, .env = env, .log_file = output});
  if (!child) return std::unexpected("cannot run " + argv.front() + ": " + child.error());
  auto status = child->wait_for_exit(timeout);
  // Stopped before the log is read, so the output is complete. status stays empty, which is how
  // the message below knows to say "timed out".
  if (!status) child->stop();
  std::string printed = child->read_log();
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  const auto first = printed.find_first_not_of(" \t\r\n");
  printed = first == std::string::npos
                ? std::string()
                : printed.substr(first, printed.find_last_not_of(" \t\r\n") - first + 1);
  // A tool ended by a signal has no code, and an empty optional compares unequal to 0, so it
  // counts as failed too.
  if (!status || status->code != 0) {
    return std::unexpected(argv.front() + " failed (" +
                           (status ? status->describe() : std::string("timed out")) + "): " + printed);
  }
  return printed;
}

}  // namespace velkor::testing
