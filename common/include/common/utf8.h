#pragma once

// The one UTF-8 reader and writer of the project: validation, lossy decoding for texts shown to a
// person, and encoding of scalar values. Header-only: the wire-message decoder checks its strings with
// it too, and that component is built on its own, with clang, for fuzzing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::common {

namespace utf8_detail {

inline constexpr char32_t kReplacement = 0xFFFD;

inline bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Decodes the sequence at bytes[i]: its value, or nothing for an invalid sequence; `consumed` is
// the length of the valid sequence or of the maximal invalid subpart.
inline std::optional<char32_t> decode_one(std::string_view bytes, std::size_t i, std::size_t& consumed) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  consumed = 1;
  if (b0 < 0x80) return b0;
  std::size_t length = 0;
  char32_t value = 0;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4 (no overlongs, no
  // surrogates, nothing above U+10FFFF).
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  for (; consumed < length; ++consumed) {
    if (i + consumed >= bytes.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(bytes[i + consumed]);
    const bool in_range = consumed == 1 ? (b >= low && b <= high) : is_continuation(b);
    if (!in_range) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  return value;
}

}  // namespace utf8_detail

// Decodes UTF-8, replacing each maximal invalid subpart by U+FFFD (the WHATWG/Unicode practice).
// Stops after `max_scalars` scalar values.
inline std::vector<char32_t> decode_utf8_lossy(std::string_view bytes,
                                               std::size_t max_scalars = std::string::npos) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < bytes.size() && out.size() < max_scalars) {
    std::size_t consumed = 0;
    out.push_back(utf8_detail::decode_one(bytes, i, consumed).value_or(utf8_detail::kReplacement));
    i += consumed;
  }
  return out;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
inline bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    if (!utf8_detail::decode_one(bytes, i, consumed)) return false;
    i += consumed;
  }
  return true;
}

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Unicode White_Space.
inline bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without Unicode white space at either end; an invalid sequence counts as no white space.
inline std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    std::size_t consumed = 0;
    const auto c = utf8_detail::decode_one(text, first, consumed);
    if (!c || !is_unicode_white_space(*c)) break;
    first += consumed;
  }
  std::size_t last = text.size();
  while (last > first) {
    // Step back to the start of the last sequence.
    std::size_t start = last - 1;
    while (start > first && utf8_detail::is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t consumed = 0;
    const auto c = utf8_detail::decode_one(text, start, consumed);
    if (!c || start + consumed != last || !is_unicode_white_space(*c)) break;
    last = start;
  }
  return text.substr(first, last - first);
}

}  // namespace velkor::common
