#pragma once

// The project's one copy of each small text routine: ASCII case-insensitive comparison, trimming of
// blanks, decimal parsing of a whole text, and percent-encoding and decoding.

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velkor::common {

// `text` with ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Equal but for the case of ASCII letters (HTTP field names, schemes, tokens); no locale applies.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` without the spaces and tabs at either end (HTTP's optional white space around a field value
// or list item).
std::string_view trim_blanks(std::string_view text);

// The whole text as a decimal number of type T (std::from_chars): digits only, no sign, no white
// space. Nothing when the text is empty, holds any other character or exceeds T.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Appends "%XY", the escape of `byte` in upper-case hexadecimal.
void append_percent_escape(std::string& out, unsigned char byte);

// Appends `text` with every byte for which `escape(byte)` holds percent-escaped.
template <class Escape>
void append_percent_encoded(std::string& out, std::string_view text, Escape&& escape) {
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (escape(byte)) {
      append_percent_escape(out, byte);
    } else {
      out += ch;
    }
  }
}

// Replaces each "%XY" (two hexadecimal digits) by its byte and, with `plus_is_space` (form and query
// texts), each "+" by a space. A "%" without two hexadecimal digits after it stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace velkor::common
