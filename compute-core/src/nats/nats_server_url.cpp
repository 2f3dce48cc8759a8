/*
 * Checks the text of a NATS server URL by peeling it from the outside in: scheme, final slash,
 * credentials, then host and port. Nothing is resolved or connected, and the first rule broken
 * decides the reason returned. The order matters, since each step relies on the earlier parts
 * being gone.
 */
#include "nats/nats_server_url.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "common/text.h"

namespace velkor::compute_core {

namespace {

bool is_host_char(char c) {
  // The cast is needed because std::isalnum is undefined for negative char values, which bytes
  // above 0x7F can be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_ipv6_char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

std::expected<void, std::string> check_port(std::string_view port) {
  const auto value = common::parse_decimal<std::uint32_t>(port);
  // A 32-bit value lets 70000 parse and then fail the range test. The length limit also refuses
  // zero-padded forms such as 004222.
  if (port.size() > 5 || !value || *value == 0 || *value > 65535)
    return std::unexpected(std::string("invalid port number"));
  return {};
}

}  // namespace

std::expected<void, std::string> check_nats_server_url(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty URL"));
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
    return std::unexpected(std::string("white space or control character in the URL"));

  std::string_view rest = text;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, scheme_end);
    if (!common::ascii_iequals(scheme, "nats") && !common::ascii_iequals(scheme, "tls"))
      return std::unexpected(std::string("unsupported scheme: nats:// or tls:// expected"));
    rest.remove_prefix(scheme_end + 3);
  }
  // Only one slash is dropped, so "host//" still holds one and is refused below.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos)
    return std::unexpected(std::string("a server URL has no path, query or fragment"));
  // The last '@' ends the credentials, so in "u:p@ss@host" the host is "host".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);

  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("unclosed IPv6 address"));
    // For "[::1]:4222" close is 4, the address is "::1" and the text after the bracket is ":4222".
    const std::string_view address = rest.substr(1, close - 1);
    if (address.empty() || !std::ranges::all_of(address, is_ipv6_char))
      return std::unexpected(std::string("invalid IPv6 address"));
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected(std::string("invalid IPv6 address"));
      port = after.substr(1);
      if (auto checked = check_port(port); !checked) return checked;
    }
    return {};
  }
  std::string_view host = rest;
  // The first colon splits host and port, so an IPv6 address without brackets does not get
  // through: "::1" leaves ":1" as its port.
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    if (auto checked = check_port(rest.substr(colon + 1)); !checked) return checked;
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  if (!std::ranges::all_of(host, is_host_char)) return std::unexpected(std::string("invalid host name"));
  return {};
}

}  // namespace velkor::compute_core
