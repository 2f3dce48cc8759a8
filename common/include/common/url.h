#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::common {

// An absolute URL as the WHATWG URL Standard parses it, reduced to what the origin and billing-page
// checks read. Every member holds its serialized form.
struct ParsedUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // IPv6 hosts with their brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // "/a/b", or the opaque path of e.g. "mailto:x"
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"; present (maybe empty) when "?" was given
  std::optional<std::string> fragment;  // without "#"

  bool operator==(const ParsedUrl&) const = default;
};

// Parses `input` as an absolute URL without a base. Follows the standard's basic parser, with one
// simplification: a host that percent-decodes to non-ASCII bytes is refused instead of being run
// through IDNA (callers only accept ASCII text, and international hosts come in punycode).
std::optional<ParsedUrl> parse_url(std::string_view input);

}  // namespace velkor::common
