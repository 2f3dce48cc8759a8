/*
 * Turns a route pattern into segments and required query parameters once, then tests requests
 * against them. The constructor and match cut paths with the same split, so segments line up by
 * index, and both read queries through parse_query, so required and received parameters are
 * compared in decoded form.
 */
#include "simulator/route_pattern.h"

#include <algorithm>

#include "common/text.h"

namespace velkor::testing::simulator {
namespace {

// Empty pieces are kept: "/a/" gives "", "a", "", which is why a trailing slash makes a different
// path. The views point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  if (query.empty()) return params;
  for (std::string_view part : split(query, '&')) {
    if (part.empty()) continue;
    // Cutting at the first "=" before decoding keeps later ones in the value: "a=b=c" gives a and
    // "b=c".
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(common::percent_decode(part, true), std::string());
    } else {
      params.emplace_back(common::percent_decode(part.substr(0, eq), true),
                          common::percent_decode(part.substr(eq + 1), true));
    }
  }
  return params;
}

RoutePattern::RoutePattern(std::string_view pattern) {
  std::string_view path = pattern;
  if (const std::size_t q = pattern.find('?'); q != std::string_view::npos) {
    path = pattern.substr(0, q);
    required_query_ = parse_query(pattern.substr(q + 1));
  }
  for (std::string_view part : split(path, '/')) {
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      segments_.push_back({std::string(part.substr(1, part.size() - 2)), true});
    } else {
      segments_.push_back({std::string(part), false});
    }
  }
}

std::optional<std::map<std::string, std::string>> RoutePattern::match(std::string_view path,
                                                                      std::string_view query) const {
  const std::vector<std::string_view> parts = split(path, '/');
  if (parts.size() != segments_.size()) return std::nullopt;
  std::map<std::string, std::string> captured;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& segment = segments_[i];
    if (segment.capture) {
      // "/api/devices/" has as many pieces as "/api/devices/{id}", so the empty id is refused
      // here.
      if (parts[i].empty()) return std::nullopt;
      captured[segment.text] = common::percent_decode(parts[i], false);
    } else if (parts[i] != segment.text) {
      return std::nullopt;
    }
  }
  if (!required_query_.empty()) {
    const auto present = parse_query(query);
    for (const auto& wanted : required_query_) {
      // Order and extra parameters do not matter: limit=100 is met by "page=2&limit=100" but not
      // by "limit=50".
      if (std::find(present.begin(), present.end(), wanted) == present.end()) return std::nullopt;
    }
  }
  return captured;
}

}  // namespace velkor::testing::simulator
