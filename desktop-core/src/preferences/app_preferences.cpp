#include "desktop_core/app_preferences.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "common/settings_file.h"

namespace velkor::desktop_core {

namespace {

constexpr std::string_view kPreferencesLogTarget = "velkor_desktop_core::preferences";
constexpr std::string_view kLaunchAtLoginKey = "launch_at_login";
// One boolean member; room for keys an older or newer program may have added.
constexpr std::size_t kMaxPreferencesFileBytes = 64 * 1024;

nlohmann::ordered_json preferences_value(const AppPreferences& preferences) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value[kLaunchAtLoginKey] = preferences.launch_at_login;
  return value;
}

}  // namespace

std::string app_preferences_interface_json(const AppPreferences& preferences) {
  return common::to_compact_json(preferences_value(preferences));
}

std::string app_preferences_file_text(const AppPreferences& preferences) {
  return common::to_pretty_json(preferences_value(preferences));
}

std::expected<AppPreferences, std::string> parse_app_preferences(std::string_view text) {
  auto parsed = common::parse_json_strict(text, kMaxPreferencesFileBytes);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (!parsed->is_object()) {
    return std::unexpected("invalid type: " + std::string(common::json_type_name(*parsed)) +
                           ", expected struct AppPreferences");
  }
  // A file without the key predates it: starting at login is the default.
  if (!parsed->contains(kLaunchAtLoginKey)) return AppPreferences{};
  auto launch = common::required_field<bool>(*parsed, kLaunchAtLoginKey);
  if (!launch) return std::unexpected(std::move(launch.error()));
  return AppPreferences{*launch};
}

AppPreferences load_app_preferences(const std::filesystem::path& path) {
  return common::load_settings_file(path, kMaxPreferencesFileBytes, AppPreferences{}, parse_app_preferences,
                                    kPreferencesLogTarget,
                                    "app preferences are unreadable; falling back to defaults");
}

PreferencesHandle::PreferencesHandle(std::filesystem::path path, AppPreferences initial)
    : path_(std::move(path)), sender_(runtime::make_watch(initial).first) {}

std::expected<void, std::string> save_app_preferences(PreferencesHandle& handle,
                                                      const AppPreferences& preferences) {
  std::lock_guard lock(handle.save_mutex_);
  handle.sender_.send(preferences);
  return common::write_file_atomic(handle.path_, app_preferences_file_text(preferences));
}

}  // namespace velkor::desktop_core
