// The namespace runner gives each test a private network with two real interface addresses that can
// talk to each other, and nothing of the machine's own interfaces.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/netns.h"

namespace {

std::set<std::string> netns_runner_ipv4_addresses() {
  std::set<std::string> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size());
    found.insert(text.data());
  }
  freeifaddrs(list);
  return found;
}

// A UDP socket bound to `address` on a port the kernel picks; -1 on failure.
int netns_runner_bound_socket(const std::string& address, sockaddr_in& bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bound = sockaddr_in{};
  bound.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  socklen_t length = sizeof bound;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(NetnsRunner, TestsSeeOnlyLoopbackAndTheTwoTestAddresses) {
  const auto addresses = velkor::testing::netns_addresses();
  ASSERT_EQ(addresses.size(), 2U) << "run this binary through ctest or testing/netns/in-netns.sh";
  const std::set<std::string> expected{"127.0.0.1", addresses[0], addresses[1]};
  EXPECT_EQ(netns_runner_ipv4_addresses(), expected);
}

TEST(NetnsRunner, TheTwoAddressesExchangeDatagrams) {
  const auto addresses = velkor::testing::netns_addresses();
  ASSERT_EQ(addresses.size(), 2U) << "run this binary through ctest or testing/netns/in-netns.sh";
  sockaddr_in from{};
  sockaddr_in to{};
  const int sender = netns_runner_bound_socket(addresses[0], from);
  const int receiver = netns_runner_bound_socket(addresses[1], to);
  ASSERT_GE(sender, 0);
  ASSERT_GE(receiver, 0);
  const std::string hello = "hello";
  ASSERT_EQ(sendto(sender, hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(hello.size()));
  // The datagram is queued at once on the local route; the bound only keeps a fault from hanging.
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::array<char, 16> received{};
  sockaddr_in source{};
  socklen_t source_length = sizeof source;
  const ssize_t got = recvfrom(receiver, received.data(), received.size(), 0,
                               reinterpret_cast<sockaddr*>(&source), &source_length);
  EXPECT_EQ(std::string(received.data(), got > 0 ? static_cast<std::size_t>(got) : 0U), hello);
  EXPECT_EQ(source.sin_addr.s_addr, from.sin_addr.s_addr);
  EXPECT_EQ(source.sin_port, from.sin_port);
  close(sender);
  close(receiver);
}
