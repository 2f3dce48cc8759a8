// The network namespace that every test of a `*_netns_test.cpp` file runs in
// (testing/netns/in-netns.sh): loopback up and a veth pair whose two ends carry the two test
// addresses, so ICE and other code that leaves loopback out has real interfaces to use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <sstream>
#include <string>
#include <vector>

namespace velkor::testing {

// The two addresses of the namespace's veth pair, in order ("10.77.0.1", "10.77.0.2"); empty when
// the process was not started by the runner (then the test binary was run by hand: run it as
// `testing/netns/in-netns.sh <binary>`).
inline std::vector<std::string> netns_addresses() {
  std::vector<std::string> addresses;
  const char* listed = std::getenv("VELKOR_NETNS_ADDRESSES");
  if (listed == nullptr) return addresses;
  std::istringstream words(listed);
  for (std::string word; words >> word;) addresses.push_back(word);
  return addresses;
}

// A veth pair from the test's namespace into the network namespace of another process (one that
// unshared a namespace of its own), numbered `link` (1 to 254): "velkor-h<link>" here with
// 10.78.<link>.1/24, "velkor-v<link>" there with 10.78.<link>.2/24, both up. What this namespace
// sends to the other leaves through the host-side end, where it can be shaped; the pair goes away
// with the other namespace.
struct NamespaceLink {
  std::string host_interface;
  std::string host_address;
  std::string peer_address;
};
std::expected<NamespaceLink, std::string> link_to_namespace_of(pid_t pid, int link);

// Shaping of what leaves through an interface of the test's namespace. The kernel here has no netem
// queueing discipline, so a rate is a token bucket filter and loss is iptables' random match.
// Sets (or changes) the interface's rate to `kbit_per_s`, queueing up to 50 ms.
std::expected<void, std::string> limit_rate(const std::string& interface, std::uint32_t kbit_per_s);
// Drops each packet sent out through the interface with `probability`.
std::expected<void, std::string> drop_randomly(const std::string& interface, double probability);

}  // namespace velkor::testing
