/*
 * Works out the per-user data, log and configuration directories from the XDG variables, falling
 * back to the home directory. The lookups share base_dir, which asks for a home only when its
 * variable is unusable, so a missing home is an error only then. Paths are computed, not created
 * or checked for existence.
 */
#include "platform/app_dirs.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace velkor::platform {
namespace {

// The XDG rule: a base directory variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::expected<std::filesystem::path, AppDirError> home_dir() {
  if (auto home = absolute_env_path("HOME")) return *home;
  // No usable $HOME (services, sanitised environments): ask the password database.
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the 16384 bytes.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A uid without an entry also returns 0, but leaves found null. pw_dir points into buffer, so
  // the path must copy it before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return common::fail(AppDirErrorKind::kNoHome);
}

std::expected<std::filesystem::path, AppDirError> base_dir(const char* variable, const char* home_relative) {
  if (auto path = absolute_env_path(variable)) return *path;
  auto home = home_dir();
  if (!home) return home;
  // With XDG_DATA_HOME=data (relative) and HOME=/home/u this gives /home/u/.local/share.
  return *home / home_relative;
}

}  // namespace

std::string_view kind_text(AppDirErrorKind) {
  return "no home directory for the current user";
}

std::expected<std::filesystem::path, AppDirError> app_data_dir() {
  auto base = base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kAppIdentifier;
}

std::expected<std::filesystem::path, AppDirError> app_log_dir() {
  auto base = base_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / kAppIdentifier / "logs";
}

// The bare base directory: kAppIdentifier is not appended here.
std::expected<std::filesystem::path, AppDirError> config_home_dir() {
  return base_dir("XDG_CONFIG_HOME", ".config");
}

}  // namespace velkor::platform
