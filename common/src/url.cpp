// A parser for absolute URLs after the WHATWG URL Standard's basic URL parser (no base URL, no state
// override). Only the parts the origin and billing-page checks read are produced, but the rules that
// decide whether a text parses, and what its host and path serialize to, follow the standard.
#include "common/url.h"

#include <array>
#include <cstddef>
#include <vector>

#include "common/text.h"
#include "hex_digit.h"

namespace velkor::common {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Setting bit 0x20 maps an upper-case letter to its lower-case one: "A" is 0x41, "a" is 0x61.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}
bool is_c0_control_or_space(unsigned char c) {
  return c <= 0x20;
}

// Schemes without a default give nullopt, which equals no port, so parse_authority keeps an
// explicit port for them.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// For these schemes a backslash counts as a slash, and the path has at least its root. Apart from
// "file", they also need a host.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Percent-encode sets of the standard, as predicates over one byte.
bool in_c0_control_set(unsigned char c) {
  // Bytes above 0x7E include every byte of a non-ASCII UTF-8 character, so "é" becomes "%C3%A9".
  return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// "%" is in none of these sets, so escapes already in the text stay as they are and are not
// encoded a second time.
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is encoded only in the queries of special schemes.
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// The range "[" to "^" also covers the backslash and "]". With "@", ":" and "/" encoded, user name
// and password cannot be mistaken for a delimiter when written out.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // This runs on text that is already percent-decoded, so a "%" still present comes from a broken
  // escape or from one escaped twice.
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// IPv6 address parser of the standard; `input` is the text between the brackets. Kept whole, step for
// step as the standard writes it, though longer than a function here should be.
// NOLINTNEXTLINE(readability-function-size)
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  // Starts as zeros, which the IPv4 tail and the gap left by "::" both depend on.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  // Yields -1 past the end, so comparisons with a character simply fail there. The unsigned cast
  // keeps bytes from 0x80 up from becoming negative and looking like the end.
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };

  // A leading ":" is valid only as "::". Piece 0 stays zero and `compress` marks where the pieces
  // after the gap begin.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return std::nullopt;
    // The first ":" of a pair was consumed after the previous piece, so a ":" here completes a
    // "::". It may occur once and stands for at least one zero piece.
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Takes at most four digits. A fifth is neither ".", ":" nor the end, and so fails below.
    while (length < 4 && at(pointer) != -1 && is_hex(static_cast<char>(at(pointer)))) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      // The tail fills two pieces, so the last place it can start is piece 6.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (at(pointer) == -1 || !is_digit(static_cast<char>(at(pointer)))) return std::nullopt;
        while (at(pointer) != -1 && is_digit(static_cast<char>(at(pointer)))) {
          const unsigned number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A second digit after a leading zero is refused, so "0" passes and "01" does not.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two numbers share one piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8. The index moves
        // on after the second and the fourth.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The tail has already stored its pieces, so the store after the loop's ":" handling must be
      // skipped.
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single ":" at the end, as in "1:", has no piece after it.
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first. "1::2:3" is read as 1,0,2,3 with
    // `compress` 2 and index 4, so swaps is 2: slot 3 trades with 7, then slot 2 with 6, giving
    // 1:0:0:0:0:0:2:3.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps the
  // earlier of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // Away from the start, the piece before has already written one ":", so one more makes the
      // pair: 1,0,0,0,0,0,2,3 becomes "1:" + ":" + "2:" + "3". The rest of the run is then
      // skipped.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    // The body runs at least once, so a zero piece gives "0" and other pieces get no leading
    // zeros.
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// IPv4 number parser: decimal, "0x" hex or leading-zero octal. Values beyond 32 bits are capped
// just above the limit so that every caller's range check fails.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // Reached by "0x" without digits, which counts as zero. A plain "0" is too short for either
  // prefix branch and is read as decimal.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  // The largest limit a caller tests is 2^32, so 2^33 fails there. Capping on every digit also
  // keeps the sum from wrapping: 2^33 * 16 + 15 is far below 2^64.
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 33);
  for (const char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_digit_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// The result has at least one part, even for empty input, so callers may use back(). A dot at the
// end gives an empty last part.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      break;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is ignored, so "1.2.3.4." still counts as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (const char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all bytes the others leave: below 2^8 with four parts, 2^24 with two,
  // 2^32 with one. "127.1" gives 1 + (127 << 24), which is 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// The host parser of the standard.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // For other schemes the host is neither decoded nor lower-cased; it is only checked and encoded.
  if (!special) {
    // Opaque host.
    for (const char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string out;
    common::append_percent_encoded(out, input, in_c0_control_set);
    return out;
  }
  // Decoding comes before the checks, so that an escaped delimiter is judged like a plain one:
  // "a%2Fb" becomes "a/b" and is refused, while "ex%41mple.com" becomes "example.com".
  const std::string decoded = common::percent_decode(input);
  // Domain to ASCII, for ASCII input: lower case and forbidden code points. International hosts are
  // refused (see the header).
  std::string ascii;
  ascii.reserve(decoded.size());
  for (const char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::nullopt;
    if (is_forbidden_domain_code_point(u)) return std::nullopt;
    ascii += lower(c);
  }
  if (ascii.empty()) return std::nullopt;
  // There is no way back to a domain name: a host whose last part is a number is a valid IPv4
  // address or an error.
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) {
  // The escaped forms must be listed because path encoding leaves "%" alone, so "%2e" arrives here
  // as written.
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4)
    return (s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
           ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
  if (s.size() == 6) {
    const auto a = s.substr(0, 3), b = s.substr(3);
    return (a == "%2e" || a == "%2E") && (b == "%2e" || b == "%2E");
  }
  return false;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The path state: appends the segments of `input` (up to "?" or "#") to `segments`.
void parse_path(std::string_view input, bool special, std::vector<std::string>& segments) {
  std::string buffer;
  // The extra round at i == size closes the last segment, so even empty input gives one empty
  // segment. "a/../b" pushes a, removes it and pushes b.
  for (std::size_t i = 0; i <= input.size(); ++i) {
    const bool end = i == input.size();
    const char c = end ? '\0' : input[i];
    const bool separator = !end && (c == '/' || (special && c == '\\'));
    if (end || separator) {
      if (is_double_dot(buffer)) {
        // At the root there is nothing to remove, so surplus ".." segments have no effect.
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the very end leaves an empty segment, which keeps the trailing slash:
        // "a/b/.." joins to "/a/".
        if (!separator) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!separator) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      continue;
    }
    common::append_percent_encoded(buffer, std::string_view(&input[i], 1), in_path_set);
  }
}

// The members are views into the text given to split_rest. An absent query differs from an empty
// one: "/x" has none, "/x?" has an empty one.
struct Rest {
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// Splits what follows the authority into path, query and fragment.
Rest split_rest(std::string_view rest) {
  Rest out;
  // The fragment is cut first, so a "?" after "#" belongs to the fragment and starts no query.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    out.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  out.path = rest;
  return out;
}

void finish_query_and_fragment(ParsedUrl& url, const Rest& rest, bool special) {
  if (rest.query) {
    // Set before appending, so that an empty query is still recorded as present.
    url.query.emplace();
    if (special) {
      common::append_percent_encoded(*url.query, *rest.query, in_special_query_set);
    } else {
      common::append_percent_encoded(*url.query, *rest.query, in_query_set);
    }
  }
  if (rest.fragment) {
    url.fragment.emplace();
    common::append_percent_encoded(*url.fragment, *rest.fragment, in_fragment_set);
  }
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  // No segments give an empty path, one empty segment gives "/".
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

// Parses the authority (userinfo, host, port) of a URL with "//".
bool parse_authority(std::string_view authority, bool special, ParsedUrl& url) {
  // The last "@" ends the userinfo; earlier ones belong to it and are encoded, so "a@b@host" has
  // the user name "a%40b" and the host "host".
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    // The first ":" separates name and password; later ones stay in the password, encoded.
    const auto colon = userinfo.find(':');
    common::append_percent_encoded(url.username, userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) {
      common::append_percent_encoded(url.password, userinfo.substr(colon + 1), in_userinfo_set);
    }
    authority = authority.substr(at + 1);
    if (authority.empty()) return false;
  }
  // The port starts at the first ":" outside brackets.
  std::size_t port_start = std::string_view::npos;
  // Keeps the colons of an IPv6 address such as "[::1]:80" from being taken for the port's.
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      port_start = i;
      break;
    }
  }
  const auto host_text = authority.substr(0, port_start);
  if (host_text.empty()) {
    // A port without a host, or (for special schemes) no host at all.
    if (port_start != std::string_view::npos || special) return false;
    url.host = std::string();
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return false;
    url.host = std::move(*host);
  }
  if (port_start != std::string_view::npos) {
    const auto port_text = authority.substr(port_start + 1);
    // A ":" with nothing after it is accepted and means no port.
    if (!port_text.empty()) {
      const auto port = common::parse_decimal<std::uint16_t>(port_text);
      if (!port) return false;
      if (default_port(url.scheme) != *port) url.port = *port;
    }
  }
  return true;
}

std::optional<ParsedUrl> parse_file_rest(std::string_view rest, ParsedUrl url) {
  // file: URLs. With "//" (or backslashes) the host comes first; "localhost" means no host.
  std::vector<std::string> segments;
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    const auto buffer = rest.substr(0, end);
    if (is_windows_drive_letter(buffer)) {
      url.host = std::string();
    } else {
      if (buffer.empty()) {
        url.host = std::string();
      } else {
        auto host = parse_host(buffer, true);
        if (!host) return std::nullopt;
        url.host = (*host == "localhost") ? std::string() : std::move(*host);
      }
      rest.remove_prefix(end);
    }
  } else {
    url.host = std::string();
  }
  const auto parts = split_rest(rest);
  auto path = parts.path;
  // join_segments puts a slash before every segment, so the leading one is removed here; otherwise
  // "/a" would come out as "//a".
  if (!path.empty() && is_slash(path.front())) path.remove_prefix(1);
  parse_path(path, true, segments);
  url.path = join_segments(segments);
  finish_query_and_fragment(url, parts, true);
  return url;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are cut; tabs and line breaks anywhere are dropped.
  while (!raw.empty() && is_c0_control_or_space(static_cast<unsigned char>(raw.front())))
    raw.remove_prefix(1);
  while (!raw.empty() && is_c0_control_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // The views below point into `cleaned`, so anything put into the result has to be copied out of
  // them.
  std::string_view input = cleaned;

  // Scheme: an ASCII letter, then letters, digits, "+", "-" or ".", then ":". Without one there is
  // nothing to resolve against, so the text does not parse.
  if (input.empty() || !is_alpha(input.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  // "example.com/x" stops at the slash and is refused, while "localhost:8080" passes as scheme
  // "localhost" with the path "8080".
  if (colon == input.size() || input[colon] != ':') return std::nullopt;

  ParsedUrl url;
  for (const char c : input.substr(0, colon)) url.scheme += lower(c);
  std::string_view rest = input.substr(colon + 1);
  const bool special = is_special(url.scheme);

  // File URLs branch off here because their host is optional and they take neither userinfo nor
  // port.
  if (url.scheme == "file") return parse_file_rest(rest, std::move(url));

  const bool has_authority = special || rest.starts_with("//");
  if (has_authority) {
    if (special) {
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
           !(special && rest[end] == '\\')) {
      ++end;
    }
    if (!parse_authority(rest.substr(0, end), special, url)) return std::nullopt;
    rest.remove_prefix(end);
  }

  const auto parts = split_rest(rest);
  if (!has_authority && !parts.path.starts_with("/")) {
    // A path that cannot take a base ("mailto:x", "localhost:8080").
    url.opaque_path = true;
    common::append_percent_encoded(url.path, parts.path, in_c0_control_set);
  } else {
    std::vector<std::string> segments;
    auto path = parts.path;
    if (!path.empty() && (path.front() == '/' || (special && path.front() == '\\'))) {
      path.remove_prefix(1);
      parse_path(path, special, segments);
    } else if (special) {
      // A special URL always has at least the root segment.
      parse_path(path, special, segments);
    }
    url.path = join_segments(segments);
  }
  finish_query_and_fragment(url, parts, special);
  return url;
}

}  // namespace velkor::common
