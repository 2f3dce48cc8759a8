/*
 * Builds and impairs a virtual Ethernet link between this network namespace and that of another
 * process. Each step is a command line run to its end by a system tool, whose log becomes part of
 * the error when it fails. The link has to exist before its host interface can be slowed or made
 * lossy.
 */
#include "testing/netns.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "testing/process.h"
#include "testing/scratch_dir.h"

namespace velkor::testing {

namespace {

constexpr auto kNetworkToolTimeout = std::chrono::seconds(30);

// Runs one of the network tools (ip, tc, iptables, nsenter) to its end.
std::expected<void, std::string> run_network_tool(std::vector<std::string> argv) {
  auto dir = ScratchDir::create("netns-tool");
  if (!dir) return std::unexpected(dir.error());
  // Built before argv is moved into the options, as the error messages below still need the
  // command.
  const std::string shown = [&] {
    std::string line;
    for (const auto& word : argv) line += (line.empty() ? "" : " ") + word;
    return line;
  }();
  ProcessOptions options;
  options.argv = std::move(argv);
  options.log_file = dir->path() / "tool.log";
  options.stdin_text = "";
  // The tools live in the system directories, which a test's PATH may leave out.
  options.env["PATH"] = std::string(std::getenv("PATH") ? std::getenv("PATH") : "") + ":/usr/sbin:/sbin";
  auto child = ChildProcess::start(options);
  if (!child) return std::unexpected("cannot start " + shown + ": " + child.error());
  const auto status = child->wait_for_exit(kNetworkToolTimeout);
  // An empty status means the tool outlived its timeout, so it is stopped before its log is read.
  if (!status || status->code != 0) {
    const std::string outcome = status ? status->describe() : "no exit in time";
    child->stop();
    return std::unexpected(shown + " failed (" + outcome + "): " + child->read_log());
  }
  return {};
}

// Runs in order and stops at the first failure, because later commands rely on what earlier ones
// set up.
std::expected<void, std::string> run_network_tools(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& command : commands) {
    if (auto ran = run_network_tool(command); !ran) return ran;
  }
  return {};
}

std::string decimal(double value) {
  std::ostringstream text;
  // Stream formatting drops trailing zeros: 0.05 gives "0.05", where std::to_string would give
  // "0.050000".
  text << value;
  return text.str();
}

}  // namespace

std::expected<NamespaceLink, std::string> link_to_namespace_of(pid_t pid, int link) {
  const std::string number = std::to_string(link);
  if (link < 1 || link > 254) return std::unexpected("link number " + number + " is out of 1 to 254");
  NamespaceLink made{.host_interface = "velkor-h" + number,
                     .host_address = "10.78." + number + ".1",
                     .peer_address = "10.78." + number + ".2"};
  const std::string peer_interface = "velkor-v" + number;
  const std::string target = std::to_string(pid);
  // The peer end is created directly inside the target's namespace, so it is out of reach from
  // here and has to be configured through nsenter.
  auto done = run_network_tools({
      {"ip", "link", "add", made.host_interface, "type", "veth", "peer", "name", peer_interface, "netns",
       target},
      {"ip", "address", "add", made.host_address + "/24", "dev", made.host_interface},
      {"ip", "link", "set", made.host_interface, "up"},
      {"nsenter", "--target", target, "--net", "ip", "address", "add", made.peer_address + "/24", "dev",
       peer_interface},
      {"nsenter", "--target", target, "--net", "ip", "link", "set", peer_interface, "up"},
  });
  if (!done) return std::unexpected(done.error());
  return made;
}

// Shapes what leaves through the interface, not what arrives. "replace" lets a second call change
// the rate where "add" would fail.
std::expected<void, std::string> limit_rate(const std::string& interface, std::uint32_t kbit_per_s) {
  return run_network_tool({"tc", "qdisc", "replace", "dev", interface, "root", "tbf", "rate",
                           std::to_string(kbit_per_s) + "kbit", "burst", "32kbit", "latency", "50ms"});
}

// The probability runs from 0 to 1. Rules are appended, so calls add up: two at 0.5 let about a
// quarter through.
std::expected<void, std::string> drop_randomly(const std::string& interface, double probability) {
  // Packets the namespace sends itself pass OUTPUT; "-w" waits for another test's iptables.
  return run_network_tool({"iptables", "-w", "-A", "OUTPUT", "-o", interface, "-m", "statistic", "--mode",
                           "random", "--probability", decimal(probability), "-j", "DROP"});
}

}  // namespace velkor::testing
