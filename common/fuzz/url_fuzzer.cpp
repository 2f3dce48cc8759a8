// The URL parser on any text (the API origin setting, the sign-in pages and billing links the
// platform names). Beyond "no crash, no leak, no undefined behaviour": a parsed URL holds its members
// in serialized form, so their fixed shapes must hold (a lower-case scheme, a path that is opaque,
// empty or starts with "/"), and parsing the same text twice gives the same URL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = velkor::common::parse_url(text);
  if (!url) return 0;
  if (url->scheme.empty() || url->scheme.find(':') != std::string::npos) __builtin_trap();
  for (const char c : url->scheme) {
    if (c >= 'A' && c <= 'Z') __builtin_trap();
  }
  if (!url->opaque_path && !url->path.empty() && !url->path.starts_with('/')) __builtin_trap();
  if (velkor::common::parse_url(text) != url) __builtin_trap();
  return 0;
}
