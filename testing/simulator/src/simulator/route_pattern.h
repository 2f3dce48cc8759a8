// Matching of request paths and queries against the simulator's route patterns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::testing::simulator {

// "a=1&b=x%20y" -> {{"a","1"},{"b","x y"}}; a parameter without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// "/api/devices/{id}?limit=100": path segments, `{name}` capturing one whole non-empty segment, and
// query parameters the request must carry with those values.
class RoutePattern {
 public:
  explicit RoutePattern(std::string_view pattern);

  // The captured values (percent-decoded) when `path` and `query` match.
  std::optional<std::map<std::string, std::string>> match(std::string_view path,
                                                          std::string_view query) const;

 private:
  struct Segment {
    std::string text;
    bool capture = false;
  };
  std::vector<Segment> segments_;
  std::vector<std::pair<std::string, std::string>> required_query_;
};

}  // namespace velkor::testing::simulator
