#include "connection/log_masking.h"

#include <fmt/format.h>

namespace velkor::server {

namespace {

constexpr std::string_view kIcePasswordAttribute = "a=ice-pwd:";

// Where the value that begins at `from` ends: at a line break, raw or escaped, or at the quote that
// closes a JSON string. Other escapes belong to the value.
std::size_t ice_password_end(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\r' || c == '\n' || c == '"') return at;
    if (c == '\\') {
      if (at + 1 < text.size() && (text[at + 1] == 'r' || text[at + 1] == 'n')) return at;
      at += 2;
      continue;
    }
    ++at;
  }
  return text.size();
}

}  // namespace

std::string quoted_for_log(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string mask_ice_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // An attribute counts only at the start of an SDP line: after a raw or an escaped line feed.
  bool line_start = true;
  std::size_t at = 0;
  while (at < text.size()) {
    if (line_start && text.substr(at).starts_with(kIcePasswordAttribute)) {
      out += kIcePasswordAttribute;
      out += "***";
      at = ice_password_end(text, at + kIcePasswordAttribute.size());
      line_start = false;
      continue;
    }
    const char c = text[at];
    if (c == '\\' && at + 1 < text.size()) {
      out += text.substr(at, 2);
      line_start = text[at + 1] == 'n';
      at += 2;
      continue;
    }
    out += c;
    line_start = c == '\n';
    ++at;
  }
  return out;
}

}  // namespace velkor::server
