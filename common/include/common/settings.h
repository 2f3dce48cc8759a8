#pragma once

// Settings taken from environment variables. Unset (or not valid UTF-8) means the default,
// silently; a value that does not parse is logged and the default is used: a bad setting never
// stops the agent.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace velkor::common {

inline constexpr std::string_view kUnreadableSettingMessage = "unreadable compute setting; using the default";
// The agent's settings are read on the supervisor's behalf; their warnings carry its target.
inline constexpr std::string_view kSettingsLogTarget = "velkor_desktop_core::supervisor";

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(std::string_view name);

// Logs WARN "unreadable compute setting; using the default" with the fields `error` and
// `variable`.
void log_unreadable_setting(std::string_view variable, std::string_view error,
                            std::string_view log_target = kSettingsLogTarget);

// A setting's value fails in one way: it does not parse. The detail is the whole sentence
// ("expected an unsigned integer, got `x`").
enum class SettingErrorKind { kMalformed };
std::string_view kind_text(SettingErrorKind kind);
using SettingError = Error<SettingErrorKind>;

// Reads `name` and parses it with `parse` (std::string_view -> std::expected<T, E>, E a text or an
// error with `text()`).
template <class T, class Parse>
T read_setting(std::string_view name, T fallback, Parse&& parse,
               std::string_view log_target = kSettingsLogTarget) {
  std::optional<std::string> text = env_text(name);
  if (!text) return fallback;
  auto parsed = std::forward<Parse>(parse)(std::string_view{*text});
  if (!parsed) {
    if constexpr (requires { parsed.error().text(); }) {
      log_unreadable_setting(name, parsed.error().text(), log_target);
    } else {
      log_unreadable_setting(name, parsed.error(), log_target);
    }
    return fallback;
  }
  return T(std::move(*parsed));
}

// A decimal unsigned 64-bit number with an optional leading '+', nothing else (no white space).
std::expected<std::uint64_t, SettingError> parse_u64_setting(std::string_view text);

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  friend auto operator<=>(const PortRange&, const PortRange&) = default;
};

struct PortRangeSyntax {
  // The example named in the error for a value without '-', e.g. "23900-23999".
  std::string_view example;
  // Whether white space around each side is allowed (and ignored).
  bool trim_sides = false;
};

// "A-B" split at the first '-'; each side a decimal number 0..65535 with an optional leading '+'.
// Errors: "expected a port range like {example}, got `{value}`" and "`{side}` is not a valid
// start port" / "... end port" (the start is checked first). Whether the range is usable
// (ordering, port 0, size) is the caller's rule.
std::expected<PortRange, SettingError> parse_port_range(std::string_view text, const PortRangeSyntax& syntax);

}  // namespace velkor::common
