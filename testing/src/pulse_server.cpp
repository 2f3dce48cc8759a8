/*
 * Runs a private PulseAudio server as a child process, with its socket, home and log in a scratch
 * directory. Starting creates the directory, launches the server and polls it with pactl until it
 * answers, then makes the null sink S the default. Stopping ends the process but keeps the
 * directory, so a restart serves the same address.
 */
#include "testing/pulse_server.h"

#include <chrono>
#include <filesystem>

#include "testing/eventually.h"

namespace velkor::testing {
namespace {

constexpr std::chrono::milliseconds kAnswerTimeout{15'000};
// Bounds a single pactl call, while kAnswerTimeout bounds the whole wait for the server to answer.
constexpr std::chrono::milliseconds kPactlTimeout{5'000};

// Runs a pactl command against `address`; true when it exited with 0.
bool pactl(const std::string& address, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.argv = {"pactl"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"PULSE_SERVER", address}};
  auto child = ChildProcess::start(options);
  if (!child) return false;
  auto status = child->wait_for_exit(kPactlTimeout);
  return status && status->code == 0;
}

}  // namespace

std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start() {
  auto directory = ScratchDir::create("pulse");
  if (!directory) return std::unexpected(directory.error());
  // Built before the directory is moved into the server on the next line.
  const std::string address = "unix:" + (directory->path() / "pa.sock").string();
  std::unique_ptr<PulseServer> server(new PulseServer(std::move(*directory), address));
  if (auto launched = server->launch(); !launched) return std::unexpected(launched.error());
  return server;
}

PulseServer::~PulseServer() {
  stop();
}

// Can be called repeatedly: after the reset there is no process left to stop. restart relies on
// this, as does the destructor after a failed launch.
void PulseServer::stop() {
  if (process_) process_->stop();
  process_.reset();
}

std::expected<void, std::string> PulseServer::restart() {
  stop();
  return launch();
}

std::expected<void, std::string> PulseServer::launch() {
  const auto root = directory_.path();
  std::filesystem::create_directories(root / "runtime");
  std::filesystem::create_directories(root / "home");
  // A restart finds the socket file of the previous run here; the new server has to bind the same
  // path.
  std::filesystem::remove(root / "pa.sock");
  ProcessOptions options;
  // In the foreground the server stays our direct child, which stop() can end. -n skips the
  // default startup script, so just the modules named here are loaded, and anonymous access spares
  // clients the cookie.
  options.argv = {"pulseaudio",
                  "--daemonize=no",
                  "--exit-idle-time=-1",
                  "--use-pid-file=no",
                  "--system=false",
                  "-n",
                  "--disallow-exit",
                  "-L",
                  "module-null-sink sink_name=S rate=48000 channels=2",
                  "-L",
                  "module-native-protocol-unix auth-anonymous=1 socket=" + (root / "pa.sock").string(),
                  "-L",
                  "module-always-sink"};
  // Its own home and runtime folders: nothing of a desktop session's server is touched or reused. No
  // session bus: every server would claim the same name on it, and a second one started beside the
  // first (tests run in parallel) would exit.
  options.env = {{"HOME", (root / "home").string()},
                 {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  options.log_file = root / "pulse.log";
  auto child = ChildProcess::start(options);
  if (!child) return std::unexpected("cannot start pulseaudio: " + child.error());
  process_.emplace(std::move(*child));
  // The wait also ends when the process dies, so a bad start fails early; the second check tells
  // that apart from an answer. The log is read before stop() discards the process.
  if (!eventually([&] { return !process_->running() || pactl(address_, {"info"}); }, kAnswerTimeout) ||
      !process_->running()) {
    const auto log = process_->read_log();
    stop();
    return std::unexpected("pulseaudio did not answer: " + log);
  }
  if (!pactl(address_, {"set-default-sink", "S"})) return std::unexpected("cannot make S the default sink");
  return {};
}

}  // namespace velkor::testing
