/*
 * Chooses the UDP port and local addresses for a connection's ICE sockets by trial binds. The
 * machine's addresses are listed, filtered, sorted and stripped of duplicates, then each port of
 * the range is probed on all of them from a random start until one is free everywhere. Failing
 * that, the best partial result is used. Interfaces, sockets and random numbers are reached
 * through a platform object, so the choice itself keeps no state between calls.
 */
#include "connection/ice_bind.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "connection/connection_setup.h"
#include "server/log_targets.h"

namespace velkor::server {
namespace {

namespace ip = boost::asio::ip;

// Flags of /proc/net/if_inet6 that keep an IPv6 address from the preferred state.
constexpr unsigned kIpv6NotPreferred = 0x08 /* dad failed */ | 0x20 /* deprecated */ | 0x40 /* tentative */;

// The IPv6 addresses the kernel lists as tentative, deprecated or failed; empty when the list
// cannot be read (every address then counts as preferred).
std::set<ip::address_v6::bytes_type> ipv6_not_preferred() {
  std::set<ip::address_v6::bytes_type> refused;
  std::ifstream table("/proc/net/if_inet6");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string hex;
    std::string index;
    std::string prefix;
    std::string scope;
    std::string flags;
    // The address comes as 32 hex digits without colons, two for each of its 16 bytes. Short or
    // malformed lines are skipped, so their addresses count as preferred.
    if (!(fields >> hex >> index >> prefix >> scope >> flags) || hex.size() != 32) continue;
    unsigned flag_bits = 0;
    try {
      flag_bits = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
    } catch (const std::exception&) {
      continue;
    }
    // The mask is 0x68. Flags of 80 share no bit with it and the address stays preferred; a0
    // contains 0x20 and is refused.
    if ((flag_bits & kIpv6NotPreferred) == 0) continue;
    ip::address_v6::bytes_type bytes{};
    bool parsed = true;
    for (std::size_t i = 0; i < bytes.size() && parsed; ++i) {
      const auto byte = hex.substr(2 * i, 2);
      // Checked before the conversion because std::stoul throws on a pair without digits and
      // accepts signs and spaces, and this call is outside the try block. The pair "fe" gives 254.
      parsed = byte.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
      if (parsed) bytes[i] = static_cast<unsigned char>(std::stoul(byte, nullptr, 16));
    }
    if (parsed) refused.insert(bytes);
  }
  return refused;
}

class SystemIceBindPlatform final : public IceBindPlatform {
 public:
  std::expected<std::vector<ip::address>, std::string> interface_addresses() override {
    ifaddrs* list = nullptr;
    // errno is read at once, before another call can change it.
    if (getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
    const auto not_preferred = ipv6_not_preferred();
    std::vector<ip::address> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // getifaddrs may list an interface without an address, so the pointer is tested before its
      // family is read.
      if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
      if (entry->ifa_addr->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // The socket structure holds the address in network byte order, while address_v4 takes a
        // host-order integer; udp_port_free converts the other way.
        addresses.emplace_back(ip::address_v4(ntohl(v4->sin_addr.s_addr)));
      } else if (entry->ifa_addr->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        ip::address_v6::bytes_type bytes{};
        std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
        // The scope id is not carried over. Link-local addresses, which would need it, are dropped
        // later by usable_ice_address.
        if (!not_preferred.contains(bytes)) addresses.emplace_back(ip::address_v6(bytes));
      }
    }
    // The entries belong to this list, so it is freed only after the addresses have been copied
    // out.
    freeifaddrs(list);
    return addresses;
  }

  bool udp_port_free(const ip::address& address, std::uint16_t port) override {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.is_v4()) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr.s_addr = htonl(address.to_v4().to_uint());
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      const auto bytes = address.to_v6().to_bytes();
      std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
      length = sizeof(sockaddr_in6);
    }
    const int fd = socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // An address family the machine cannot open a socket for counts as not free, like a failed
    // bind.
    if (fd < 0) return false;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
    close(fd);
    return bound;
  }

  std::uint32_t random() override { return thread_random_u32(); }
};

// Every IPv4 address before every IPv6 address, then by the address bytes.
bool address_order(const ip::address& a, const ip::address& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

std::vector<ip::address> usable_addresses(IceBindPlatform& platform) {
  auto listed = platform.interface_addresses();
  if (!listed) {
    common::logger(kConnectionLogTarget)
        ->warn("could not enumerate local interfaces for ICE: {}", listed.error());
    // An empty list is not an error to the caller; it makes choose_ice_bind_addresses probe the
    // unspecified IPv4 address instead.
    return {};
  }
  std::vector<ip::address> usable;
  std::ranges::copy_if(*listed, std::back_inserter(usable), usable_ice_address);
  std::ranges::sort(usable, address_order);
  // std::ranges::unique removes only neighbouring equals, so the sort has to come first.
  const auto [tail, end] = std::ranges::unique(usable);
  usable.erase(tail, end);
  return usable;
}

}  // namespace

IceBindPlatform& system_ice_bind_platform() {
  static SystemIceBindPlatform platform;
  return platform;
}

bool IceBindChoice::any_address() const {
  // usable_ice_address refuses unspecified addresses, so a single one here can come only from the
  // fallback for an empty list.
  return addresses.size() == 1 && addresses.front().is_unspecified();
}

std::vector<std::string> IceBindChoice::bind_list() const {
  std::vector<std::string> texts;
  for (const auto& address : addresses) texts.push_back(socket_address_text(address, port));
  return texts;
}

bool usable_ice_address(const ip::address& address) {
  if (address.is_loopback() || address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return !(bytes[0] == 169 && bytes[1] == 254);
  }
  const auto v6 = address.to_v6();
  // A v4-mapped loopback or link-local address is refused like its IPv4 form.
  if (v6.is_v4_mapped()) return usable_ice_address(ip::make_address_v4(ip::v4_mapped, v6));
  return !v6.is_link_local();
}

std::string socket_address_text(const ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

std::expected<IceBindChoice, std::string> choose_ice_bind_addresses(std::uint16_t first, std::uint16_t last,
                                                                    IceBindPlatform& platform) {
  // Needed before the arithmetic below: with `first` one above `last`, the count would wrap to 0
  // and the modulo would divide by zero.
  if (first > last) return std::unexpected(fmt::format("invalid UDP port range: {} > {}", first, last));
  const auto usable = usable_addresses(platform);
  // Held in 32 bits because the full range 0 to 65535 has 65536 ports, one more than 16 bits can
  // hold.
  const std::uint32_t count = static_cast<std::uint32_t>(last - first) + 1;
  const std::uint32_t start = platform.random() % count;

  std::optional<IceBindChoice> chosen;
  std::optional<IceBindChoice> fallback;
  for (std::uint32_t attempt = 0; attempt < count && !chosen; ++attempt) {
    // Visits each port once. For 50000 to 50003 the count is 4; a random 7 gives start 3, so the
    // order is 50003, 50000, 50001, 50002.
    const auto port = static_cast<std::uint16_t>(first + (start + attempt) % count);
    if (usable.empty()) {
      const ip::address any = ip::address_v4::any();
      if (platform.udp_port_free(any, port)) chosen = IceBindChoice{.port = port, .addresses = {any}};
      continue;
    }
    IceBindChoice bound{.port = port, .addresses = {}};
    for (const auto& address : usable) {
      if (platform.udp_port_free(address, port)) bound.addresses.push_back(address);
    }
    if (bound.addresses.size() == usable.size()) {
      // Setting `chosen` ends the loop, so a port free on every address wins over any partial
      // result found earlier.
      chosen = std::move(bound);
    } else if (!bound.addresses.empty() &&
               (!fallback || bound.addresses.size() > fallback->addresses.size())) {
      // The strict comparison keeps the earlier of equals. If successive ports bind 1, 2 and 2 of
      // three addresses, the second port is kept. A port that binds none is never a fallback.
      fallback = std::move(bound);
    }
  }
  // Reached with only a fallback once the whole range has been probed. The addresses that failed
  // on its port are left out of the result.
  if (!chosen && fallback) {
    common::logger(kConnectionLogTarget)
        ->warn("no UDP port in {}-{} is free on every interface; binding ICE to {}", first, last,
               fmt::join(fallback->bind_list(), ", "));
    chosen = std::move(fallback);
  }
  if (!chosen) return std::unexpected(fmt::format("no free UDP port in range {}-{} for ICE", first, last));
  common::logger(kConnectionLogTarget)
      ->info("binding ICE sockets to {}", fmt::join(chosen->bind_list(), ", "));
  return std::move(*chosen);
}

}  // namespace velkor::server
