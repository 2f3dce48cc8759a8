#include "common/settings.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/log.h"

namespace velkor::common {
namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      extra = 1;
      code = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      extra = 2;
      code = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      extra = 3;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Optional '+', then one or more decimal digits, at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

void log_unreadable_setting(std::string_view variable, std::string_view error, std::string_view log_target) {
  logger(log_target)
      ->warn("{}", log_fields(kUnreadableSettingMessage, {{"error", error}, {"variable", variable}}));
}

std::expected<std::uint64_t, std::string> parse_u64_setting(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && is_digit(c);
  if (!all_digits) return std::unexpected(fmt::format("expected an unsigned integer, got `{}`", text));
  auto value = parse_unsigned(text, UINT64_MAX);
  if (!value) return std::unexpected(fmt::format("`{}` is too large for an unsigned 64-bit integer", text));
  return *value;
}

std::expected<PortRange, std::string> parse_port_range(std::string_view text, const PortRangeSyntax& syntax) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    return std::unexpected(fmt::format("expected a port range like {}, got `{}`", syntax.example, text));
  }
  auto parse_side = [&](std::string_view side,
                        std::string_view which) -> std::expected<std::uint16_t, std::string> {
    auto value = parse_unsigned(syntax.trim_sides ? trim(side) : side, UINT16_MAX);
    if (!value) return std::unexpected(fmt::format("`{}` is not a valid {} port", side, which));
    return static_cast<std::uint16_t>(*value);
  };
  auto first = parse_side(text.substr(0, dash), "start");
  if (!first) return std::unexpected(std::move(first.error()));
  auto last = parse_side(text.substr(dash + 1), "end");
  if (!last) return std::unexpected(std::move(last.error()));
  return PortRange{*first, *last};
}

}  // namespace velkor::common
