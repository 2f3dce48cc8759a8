#include "testing/xvfb_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "testing/eventually.h"

namespace velkor::testing {
namespace {

constexpr std::chrono::seconds kXvfbStartTimeout{20};

// The display number Xvfb writes on its own line to the -displayfd descriptor (its stdout, which
// goes to the log together with its stderr).
std::optional<std::string> announced_display(const std::string& log) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && std::ranges::all_of(line, [](unsigned char c) { return std::isdigit(c) != 0; }))
      return ":" + line;
  }
  return std::nullopt;
}

// RandR's geometry text "W/mmWxH/mmH+X+Y", with physical sizes of a 96 dpi screen.
std::string monitor_geometry(const XvfbMonitor& monitor) {
  const auto mm = [](std::int32_t pixels) { return pixels * 254 / 960; };
  std::ostringstream text;
  text << monitor.width << '/' << mm(monitor.width) << 'x' << monitor.height << '/' << mm(monitor.height)
       << '+' << monitor.left << '+' << monitor.top;
  return text.str();
}

// Copies of the listening sockets of process `pid`, shut down: connecting to them is refused, yet
// they keep their names bound after the process ends. Empty when none could be copied.
std::vector<int> take_listeners(pid_t pid) {
  std::vector<int> listeners;
  // Through syscall(): this glibc declares its wrappers without C linkage for C++.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return listeners;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    int target = -1;
    std::from_chars(name.data(), name.data() + name.size(), target);
    const int fd = target < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
        shutdown(fd, SHUT_RDWR) == 0) {
      listeners.push_back(fd);
    } else {
      close(fd);
    }
  }
  close(pidfd);
  return listeners;
}

}  // namespace

namespace {

// Starts Xvfb with `argv` (which has "-displayfd 1") logging into `log`, and answers it with the
// display it names once it accepts clients.
std::expected<std::pair<ChildProcess, std::string>, std::string> start_xvfb(std::vector<std::string> argv,
                                                                            std::filesystem::path log) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.log_file = std::move(log);
  auto process = ChildProcess::start(options);
  if (!process) return std::unexpected(process.error());
  std::optional<std::string> display;
  eventually(
      [&] {
        display = announced_display(process->read_log());
        return display.has_value() || !process->running();
      },
      kXvfbStartTimeout);
  if (!display) {
    const std::string text = process->read_log();
    process->stop();
    return std::unexpected("Xvfb did not start: " + text);
  }
  return std::pair{std::move(*process), std::move(*display)};
}

}  // namespace

std::expected<std::unique_ptr<XvfbServer>, std::string> XvfbServer::start(
    std::int32_t width, std::int32_t height, std::vector<std::string> extra_args) {
  auto dir = ScratchDir::create("xvfb");
  if (!dir) return std::unexpected(dir.error());
  std::vector<std::string> argv = {
      "Xvfb",     "-displayfd", "1",
      "-screen",  "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
      "-noreset", "-nolisten",  "tcp"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  auto started = start_xvfb(argv, *dir / "xvfb.log");
  if (!started) return std::unexpected(started.error());
  return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(*dir), std::move(started->first),
                                                    std::move(started->second), std::move(argv)));
}

std::expected<void, std::string> XvfbServer::start_again() {
  if (process_ && process_->running()) return std::unexpected("the server of " + display_ + " still runs");
  // The number was held for this: let it go just before the new server takes it.
  for (const int fd : std::exchange(held_listeners_, {})) close(fd);
  if (reserved_lock_) std::remove(std::exchange(reserved_lock_, std::nullopt)->c_str());
  if (reserved_socket_dir_) ::rmdir(std::exchange(reserved_socket_dir_, std::nullopt)->c_str());
  std::vector<std::string> argv = argv_;
  argv.insert(argv.begin() + 1, display_);
  auto started = start_xvfb(std::move(argv), dir_ / "xvfb-again.log");
  if (!started) return std::unexpected(started.error());
  if (started->second != display_) {
    started->first.stop();
    return std::unexpected("Xvfb came back as " + started->second + ", not " + display_);
  }
  process_ = std::move(started->first);
  return {};
}

XvfbServer::~XvfbServer() {
  stop();
  if (reserved_lock_) std::remove(reserved_lock_->c_str());
  if (reserved_socket_dir_) ::rmdir(reserved_socket_dir_->c_str());
  for (const int fd : held_listeners_) close(fd);
}

std::string XvfbServer::log() const {
  return process_ ? process_->read_log() : std::string();
}

std::expected<std::unique_ptr<XvfbServer>, std::string> XvfbServer::start_left_right() {
  auto server = start(3840, 1080);
  if (!server) return server;
  if (auto set =
          (*server)->set_monitors({{"LEFT", 1920, 1080, 0, 0, true}, {"RIGHT", 1920, 1080, 1920, 0, false}});
      !set) {
    return std::unexpected("monitors: " + set.error());
  }
  return server;
}

std::expected<void, std::string> XvfbServer::set_monitors(const std::vector<XvfbMonitor>& monitors) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& monitor = monitors[i];
    ProcessOptions options;
    options.argv = {"xrandr", "--setmonitor", (monitor.primary ? "*" : "") + monitor.name,
                    monitor_geometry(monitor), i == 0 ? "screen" : "none"};
    options.env = {{"DISPLAY", display_}};
    options.log_file = dir_ / "xrandr.log";
    auto xrandr = ChildProcess::start(options);
    if (!xrandr) return std::unexpected(xrandr.error());
    const auto status = xrandr->wait_for_exit(std::chrono::seconds(20));
    if (!status || status->code != 0)
      return std::unexpected("xrandr --setmonitor " + monitor.name + " failed: " + xrandr->read_log());
  }
  return {};
}

void XvfbServer::stop() {
  if (process_) process_->stop();
}

std::expected<void, std::string> XvfbServer::kill() {
  if (!process_ || !process_->running()) return {};
  // The number must stay taken without a gap, or a parallel test's server takes it over and clients
  // of this display reconnect to that one. A server started on a given number looks at the lock
  // file, which names a dead pid once the server is killed: it is made to name this live process
  // first. One that looks for a free number (-displayfd) tries to bind the display's sockets
  // instead: copies of the listening ones, shut down before the kill, keep them bound.
  const std::string lock = "/tmp/.X" + display_.substr(1) + "-lock";
  {
    std::ofstream out(lock, std::ios::trunc);
    char pid[16];
    std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
    out << pid;
    if (out.flush()) reserved_lock_ = lock;
  }
  held_listeners_ = take_listeners(process_->pid());
  ::kill(process_->pid(), SIGKILL);
  process_->wait_for_exit(std::chrono::seconds(20));
  // The abstract socket held above is held in this network namespace only, and a server binds its
  // socket file after unlinking whatever is there: one in another namespace (a test of its own) would
  // take the number, and clients here would reach it through the file. A directory in the file's
  // place cannot be unlinked so, and connecting to it is refused.
  const std::string socket_file = "/tmp/.X11-unix/X" + display_.substr(1);
  if (::unlink(socket_file.c_str()) == 0 && ::mkdir(socket_file.c_str(), 0700) == 0)
    reserved_socket_dir_ = socket_file;
  if (held_listeners_.empty())
    return std::unexpected("the listening sockets of " + display_ + " could not be held");
  return {};
}

}  // namespace velkor::testing
