#include "common/http_header.h"

#include <algorithm>

namespace velkor::common {

bool same_header_name(std::string_view a, std::string_view b) {
  // ASCII only: field names are tokens, and a locale must not change what matches.
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

const HttpHeader* find_header(std::span<const HttpHeader> headers, std::string_view name) {
  const auto found = std::ranges::find_if(
      headers, [&](const HttpHeader& header) { return same_header_name(header.name, name); });
  return found == headers.end() ? nullptr : &*found;
}

}  // namespace velkor::common
