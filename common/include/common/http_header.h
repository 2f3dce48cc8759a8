// Header fields of an HTTP message and the one way they are looked up: by name, without regard to
// ASCII case, as HTTP compares field names.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velkor::common {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Whether two field names name the same field.
bool same_header_name(std::string_view a, std::string_view b);

// The first field called `name`, or null.
const HttpHeader* find_header(std::span<const HttpHeader> headers, std::string_view name);

}  // namespace velkor::common
