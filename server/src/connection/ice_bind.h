#pragma once
// Where a viewer connection's ICE sockets bind: one UDP port of the configured range that is free on
// every usable local address, and the list of those addresses. A probe reserves nothing; the stack
// binds its own sockets on the chosen port afterwards.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace velkor::server {

// What the port choice needs of the machine; tests hand in a stand-in.
class IceBindPlatform {
 public:
  virtual ~IceBindPlatform() = default;
  // The unicast addresses of the local interfaces that are up, IPv6 ones only in the preferred
  // state (not tentative, deprecated or failed duplicate detection); or why they cannot be listed.
  virtual std::expected<std::vector<boost::asio::ip::address>, std::string> interface_addresses() = 0;
  // Binds a UDP socket to the address and port and closes it at once: whether the bind succeeded.
  virtual bool udp_port_free(const boost::asio::ip::address& address, std::uint16_t port) = 0;
  // A number from the calling thread's random generator.
  virtual std::uint32_t random() = 0;
};

// The machine's interfaces, sockets and the thread's random generator.
IceBindPlatform& system_ice_bind_platform();

struct IceBindChoice {
  std::uint16_t port = 0;
  // The addresses to bind, ascending; the single unspecified IPv4 address when no interface
  // address is usable.
  std::vector<boost::asio::ip::address> addresses;

  // True for the unspecified fallback: the stack gathers on every address itself.
  bool any_address() const;
  // "address:port" per address, an IPv6 address in brackets.
  std::vector<std::string> bind_list() const;
};

// Whether an interface address may carry ICE: not loopback, unspecified, link-local or multicast.
bool usable_ice_address(const boost::asio::ip::address& address);

// The socket-address text of `address` and `port`, an IPv6 address in brackets.
std::string socket_address_text(const boost::asio::ip::address& address, std::uint16_t port);

// Picks the port of `first`..`last` (inclusive) for one connection, starting at a random port of
// the range and wrapping, and the addresses to bind. When no port is free on every usable address,
// the attempt that bound the most addresses (the earliest among equals) is taken with a warning.
// Log target velkor_server::connection.
std::expected<IceBindChoice, std::string> choose_ice_bind_addresses(
    std::uint16_t first, std::uint16_t last, IceBindPlatform& platform = system_ice_bind_platform());

}  // namespace velkor::server
