#pragma once

// Child processes for test fixtures (servers, daemons) and the small waits around them.
// Every wait is bounded in time; a child is stopped by pid with SIGTERM, then SIGKILL.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor::testing {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it holds no "/"
  // Set in the child on top of the current environment (replacing variables of the same name).
  std::map<std::string, std::string> env;
  std::filesystem::path working_dir;      // empty: the current directory
  std::filesystem::path log_file;         // stdout and stderr appended here; empty: /dev/null
  std::optional<std::string> stdin_text;  // written to the child's stdin, which is then closed
};

struct ExitStatus {
  std::optional<int> code;       // normal exit
  std::optional<int> signal;     // killed by this signal
  std::string describe() const;  // "exit code 3" / "signal 9"
};

inline constexpr std::chrono::milliseconds kDefaultStopGrace{5000};

// A started child. Not copyable; the destructor stops it (SIGTERM, then SIGKILL) and reaps it.
class ChildProcess {
 public:
  // Fails (with the reason) when the program cannot be executed; the failure of exec is detected
  // before this returns.
  static std::expected<ChildProcess, std::string> start(const ProcessOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  const std::filesystem::path& log_file() const { return log_file_; }

  // True while the child has not exited (reaps it if it has).
  bool running();
  // The exit status once the child has exited and was reaped.
  const std::optional<ExitStatus>& exit_status() const { return exit_status_; }
  // Waits up to `timeout` for the child to exit by itself.
  std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout);
  // SIGTERM, up to `grace` for the exit, then SIGKILL; always reaps. Idempotent.
  ExitStatus stop(std::chrono::milliseconds grace = kDefaultStopGrace);

  // The log file's content (empty when there is none).
  std::string read_log() const;

 private:
  ChildProcess(pid_t pid, std::filesystem::path log_file) : pid_(pid), log_file_(std::move(log_file)) {}

  pid_t pid_ = -1;
  std::filesystem::path log_file_;
  std::optional<ExitStatus> exit_status_;
};

// A child driven through its standard streams: `to_child` is its stdin (a socket, so that a send
// with MSG_NOSIGNAL cannot raise SIGPIPE once it is gone), `from_child` its stdout; both are the
// caller's to close, and the child is the caller's to stop (stop_pid).
struct PipedChild {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};

// Starts `argv` (argv[0] looked up in PATH when it holds no "/") with its stdin and stdout on pipes
// and its stderr written to `stderr_log`.
std::expected<PipedChild, std::string> spawn_piped(const std::vector<std::string>& argv,
                                                   const std::filesystem::path& stderr_log);

// Stops any process by pid (a child of ours or one that daemonised itself): SIGTERM, up to `grace`,
// then SIGKILL. Reaps it when it is our child. True when the process is gone.
bool stop_pid(pid_t pid, std::chrono::milliseconds grace = kDefaultStopGrace);

// A loopback TCP port that was free a moment ago (bound to 127.0.0.1:0 and released).
std::expected<std::uint16_t, std::string> free_loopback_port();

// True once 127.0.0.1:`port` accepts a TCP connection within `timeout`.
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds timeout);

// Runs a tool to its end (at most `timeout`, then it is stopped) and answers what it printed on
// stdout and stderr, trimmed of surrounding white space; a non-zero exit or the timeout fails with
// the status and the output.
std::expected<std::string, std::string> run_tool(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True once `path` exists within `timeout`.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace velkor::testing
