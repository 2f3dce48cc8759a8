#pragma once

// The application's own directories, following the XDG base directory rules.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::platform {

// Names the data and log directories (and the credential-store service).
inline constexpr std::string_view kAppIdentifier = "com.velkor.desktop";

// The directories fail in one way: no home directory is known ("no home directory for the current
// user").
enum class AppDirErrorKind { kNoHome };
std::string_view kind_text(AppDirErrorKind kind);
using AppDirError = common::Error<AppDirErrorKind>;

// $XDG_DATA_HOME/com.velkor.desktop, else ~/.local/share/com.velkor.desktop. An XDG variable that
// is empty or not an absolute path is ignored. Fails only when no home directory is known.
// Nothing is created.
std::expected<std::filesystem::path, AppDirError> app_data_dir();

// $XDG_STATE_HOME/com.velkor.desktop/logs, else ~/.local/state/com.velkor.desktop/logs.
std::expected<std::filesystem::path, AppDirError> app_log_dir();

// $XDG_CONFIG_HOME, else ~/.config: the user's configuration base, where the session looks for the
// launch-at-login entries among others.
std::expected<std::filesystem::path, AppDirError> config_home_dir();

}  // namespace velkor::platform
