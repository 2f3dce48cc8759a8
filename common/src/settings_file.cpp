#include "common/settings_file.h"

#include <system_error>

#include "common/files.h"
#include "common/log.h"

namespace velkor::common {

std::optional<std::string> read_settings_text(const std::filesystem::path& path, std::size_t max_bytes) {
  auto bytes = read_bounded_regular_file(path, max_bytes);
  if (!bytes) return std::nullopt;
  // The JSON reader would skip a byte-order mark; these files are written without one, so a file that
  // has one was made by something else and is not taken as ours.
  if (bytes->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return std::move(*bytes);
}

void report_unusable_settings_file(const std::filesystem::path& path, std::string_view target,
                                   std::string_view warning) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return;  // nothing there
  logger(target)->warn(log_fields(warning, {{"path", path.string()}}));
}

}  // namespace velkor::common
