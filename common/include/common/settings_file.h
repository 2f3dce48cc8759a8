#pragma once

// Loading a local settings file (the policy, the preferences): a missing file gives the default
// silently; one that is there but cannot be read or parsed gives the default and a warning with its
// `path`. No error leaves the loader: a damaged file never stops the start.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::common {

// The file's bytes when it is a regular file (not a link) of at most max_bytes that does not start
// with a byte-order mark; nothing otherwise.
std::optional<std::string> read_settings_text(const std::filesystem::path& path, std::size_t max_bytes);

// For a file that gave no value: warns under `target` with the field `path`, unless nothing is at the
// path at all (a first start).
void report_unusable_settings_file(const std::filesystem::path& path, std::string_view target,
                                   std::string_view warning);

// `parse` maps the text to std::expected<T, E> (or std::optional<T>).
template <class T, class Parse>
T load_settings_file(const std::filesystem::path& path, std::size_t max_bytes, T fallback, Parse&& parse,
                     std::string_view target, std::string_view warning) {
  if (auto text = read_settings_text(path, max_bytes)) {
    if (auto value = std::forward<Parse>(parse)(std::string_view(*text))) return T(std::move(*value));
  }
  report_unusable_settings_file(path, target, warning);
  return fallback;
}

}  // namespace velkor::common
