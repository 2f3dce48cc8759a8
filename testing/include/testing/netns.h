// The network namespace that every test of a `*_netns_test.cpp` file runs in
// (testing/netns/in-netns.sh): loopback up and a veth pair whose two ends carry the two test
// addresses, so ICE and other code that leaves loopback out has real interfaces to use.
#pragma once

#include <cstdlib>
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

}  // namespace velkor::testing
