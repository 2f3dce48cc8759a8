/*
 * Gives a test its own D-Bus session bus and points the whole process at it. start() launches a
 * forking dbus-daemon, learns its address and pid from the output file, and replaces the session
 * address in the environment; the destructor stops the daemon and puts the former address back.
 * Calls go through the gdbus tool, and the name queries are built on top of them.
 */
#include "testing/dbus_session.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/text.h"
#include "testing/eventually.h"
#include "testing/process.h"

namespace velkor::testing {
namespace {

constexpr const char* kAddressVariable = "DBUS_SESSION_BUS_ADDRESS";
// dbus-daemon forks once it listens; its parent exits right after printing the address.
constexpr std::chrono::milliseconds kDbusStartTimeout{10000};
// A gdbus call on a healthy bus answers at once; this only bounds a hung one.
constexpr std::chrono::milliseconds kCallTimeout{10000};
// The bus configuration this fixture shares with scripts/demo-keyring.sh.
constexpr const char* kBusConfiguration = VELKOR_DBUS_SESSION_CONFIG;

std::string read_output_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// The process started here is just the launcher, so its exit with code 0 is the sign that the bus
// is listening. The daemon lives on under another pid, which has to be read from the output.
std::expected<std::unique_ptr<DbusSession>, std::string> DbusSession::start() {
  auto made = ScratchDir::create("dbus");
  if (!made) return std::unexpected(made.error());
  ScratchDir directory = std::move(*made);

  // The address and the pid go to stdout (fd 1), which the process helper sends to the log file.
  const auto output = directory / "dbus-daemon.out";
  auto launcher = ChildProcess::start({
      .argv = {"dbus-daemon", std::string("--config-file=") + kBusConfiguration,
               "--address=unix:dir=" + directory.path().string(), "--fork", "--print-address=1",
               "--print-pid=1"},
      .log_file = output,
  });
  if (!launcher) return std::unexpected("cannot start dbus-daemon: " + launcher.error());
  const auto status = launcher->wait_for_exit(kDbusStartTimeout);
  if (!status || status->code != 0) {
    launcher->stop();
    return std::unexpected("dbus-daemon did not start (" +
                           (status ? status->describe() : std::string("no exit")) +
                           "): " + read_output_file(output));
  }
  // The address is on the first line and the pid on the second.
  std::istringstream lines(read_output_file(output));
  std::string address;
  std::string pid_text;
  std::getline(lines, address);
  std::getline(lines, pid_text);
  const auto pid = common::parse_decimal<std::uint32_t>(pid_text);
  // A pid of 0 is refused because kill() takes 0 as the caller's own process group.
  if (address.empty() || !pid || *pid == 0) {
    return std::unexpected("unexpected dbus-daemon output: " + read_output_file(output));
  }

  // Copied into the session before setenv, which may invalidate the pointer getenv returned.
  const char* previous = std::getenv(kAddressVariable);
  std::unique_ptr<DbusSession> session(
      new DbusSession(std::move(directory), address, static_cast<pid_t>(*pid),
                      previous != nullptr ? std::optional<std::string>(previous) : std::nullopt));
  ::setenv(kAddressVariable, address.c_str(), 1);
  return session;
}

DbusSession::~DbusSession() {
  stop_pid(pid_);
  // A variable that was unset before is removed again, not left behind as an empty string.
  if (previous_address_) {
    ::setenv(kAddressVariable, previous_address_->c_str(), 1);
  } else {
    ::unsetenv(kAddressVariable);
  }
}

// Each entry of args becomes one gdbus argument after the method. The address is passed
// explicitly, so the call reaches this bus even if the process environment has changed since. The
// result is gdbus's printed text.
std::expected<std::string, std::string> DbusSession::call(const std::string& destination,
                                                          const std::string& object_path,
                                                          const std::string& method,
                                                          const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"gdbus",         "call",      "--session", "--dest", destination,
                                   "--object-path", object_path, "--method",  method};
  argv.insert(argv.end(), args.begin(), args.end());
  auto printed = run_tool(argv, {{kAddressVariable, address_}}, kCallTimeout);
  if (!printed) return std::unexpected(method + ": " + printed.error());
  return printed;
}

bool DbusSession::name_has_owner(const std::string& name) const {
  auto answer =
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", {name});
  // gdbus prints the reply as a tuple, hence the comma. A failed call counts as no owner.
  return answer && *answer == "(true,)";
}

// Probes every 50 ms; since errors read as "not yet", they are retried until the timeout.
bool DbusSession::wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const {
  return eventually([&] { return name_has_owner(name); }, timeout, std::chrono::milliseconds{50});
}

}  // namespace velkor::testing
