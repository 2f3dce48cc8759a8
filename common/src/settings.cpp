/*
 * Reads environment variables and turns setting texts into integers and port ranges. Bad input
 * comes back as an empty result or an error value that quotes the text, and the numeric parsers
 * share one helper that accepts a leading plus. The parsers do not log; reporting an unreadable
 * setting is a separate call left to the caller.
 */
#include "common/settings.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"

namespace velkor::common {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  // `last` is an index, not a length: in " 80 " first is 1 and last is 2, which gives 2
  // characters.
  return text.substr(first, last - first + 1);
}

// Optional '+', then one or more decimal digits, within T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // Only one plus is dropped, so "++5" leaves "+5" for parse_decimal.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal<T>(text);
}

}  // namespace

std::optional<std::string> env_text(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise, hence the temporary
  // string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // To the caller, text that is not UTF-8 looks the same as an unset variable.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

void log_unreadable_setting(std::string_view variable, std::string_view error, std::string_view log_target) {
  logger(log_target)
      ->warn("{}", log_fields(kUnreadableSettingMessage, {{"error", error}, {"variable", variable}}));
}

std::string_view kind_text(SettingErrorKind) {
  return "";
}

std::expected<std::uint64_t, SettingError> parse_u64_setting(std::string_view text) {
  // The characters are checked before the value so that the two failures get different messages:
  // "12x" and a lone "+" are not integers, while 18446744073709551616 is one but exceeds 64 bits.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(SettingErrorKind::kMalformed, fmt::format("expected an unsigned integer, got `{}`", text));
  }
  auto value = parse_unsigned<std::uint64_t>(text);
  if (!value) {
    return fail(SettingErrorKind::kMalformed,
                fmt::format("`{}` is too large for an unsigned 64-bit integer", text));
  }
  return *value;
}

std::expected<PortRange, SettingError> parse_port_range(std::string_view text,
                                                        const PortRangeSyntax& syntax) {
  // The first dash splits the text, so in "1-2-3" the end side is "2-3".
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    return fail(SettingErrorKind::kMalformed,
                fmt::format("expected a port range like {}, got `{}`", syntax.example, text));
  }
  auto parse_side = [&](std::string_view side,
                        std::string_view which) -> std::expected<std::uint16_t, SettingError> {
    // Parsing as 16 bits is also the range check: 65535 passes and 65536 does not. The error
    // quotes the side as written, before trimming.
    auto value = parse_unsigned<std::uint16_t>(syntax.trim_sides ? trim(side) : side);
    if (!value)
      return fail(SettingErrorKind::kMalformed, fmt::format("`{}` is not a valid {} port", side, which));
    return static_cast<std::uint16_t>(*value);
  };
  auto first = parse_side(text.substr(0, dash), "start");
  if (!first) return std::unexpected(std::move(first.error()));
  auto last = parse_side(text.substr(dash + 1), "end");
  if (!last) return std::unexpected(std::move(last.error()));
  return PortRange{*first, *last};
}

}  // namespace velkor::common
