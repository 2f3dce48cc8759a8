/*
 * Turns the app preferences into JSON and back and keeps the saved file and a watch channel in
 * step. Both output texts come from one JSON object, compact for the interface and pretty for the
 * file. Loading hands the parser and the defaults to the shared settings-file reader. Saving
 * publishes the new value and replaces the file under one mutex.
 */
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

// Builds the object behind both the interface text and the file text, so a preference added here
// appears in both. A save writes just the keys set here; other keys found in the old file are not
// carried over.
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

std::string_view kind_text(PreferencesErrorKind) {
  return "";
}

// Text that is not strict JSON, goes over the size limit or is not an object is malformed. `{}`
// gives the defaults, while `{"launch_at_login": false}` gives false.
std::expected<AppPreferences, PreferencesError> parse_app_preferences(std::string_view text) {
  auto parsed = common::parse_json_strict(text, kMaxPreferencesFileBytes);
  if (!parsed) return common::fail(PreferencesErrorKind::kMalformed, parsed.error().to_string());
  if (!parsed->is_object()) {
    return common::fail(
        PreferencesErrorKind::kMalformed,
        "invalid type: " + std::string(common::json_type_name(*parsed)) + ", expected struct AppPreferences");
  }
  // A file without the key predates it: starting at login is the default.
  if (!parsed->contains(kLaunchAtLoginKey)) return AppPreferences{};
  // The key is present from here on, so a value that cannot be read as a boolean is an error and
  // does not fall back to the default.
  auto launch = common::required_field<bool>(*parsed, kLaunchAtLoginKey);
  if (!launch) return common::fail(PreferencesErrorKind::kMalformed, launch.error().text());
  return AppPreferences{*launch};
}

AppPreferences load_app_preferences(const std::filesystem::path& path) {
  return common::load_settings_file(path, kMaxPreferencesFileBytes, AppPreferences{}, parse_app_preferences,
                                    kPreferencesLogTarget,
                                    "app preferences are unreadable; falling back to defaults");
}

// Only the sending half of the watch is kept, already holding `initial`; the file is not touched
// here.
PreferencesHandle::PreferencesHandle(std::filesystem::path path, AppPreferences initial)
    : path_(std::move(path)), sender_(runtime::make_watch(initial).first) {}

std::expected<void, PreferencesError> save_app_preferences(PreferencesHandle& handle,
                                                           const AppPreferences& preferences) {
  // Held across both the publish and the write, so two saves at once cannot leave the watch with
  // one value and the file with the other.
  std::lock_guard lock(handle.save_mutex_);
  // Watchers get the value before the file is written; when the write then fails, the caller
  // receives kNotSaved and the watch still holds the new value.
  handle.sender_.send(preferences);
  if (auto written = common::write_file_atomic(handle.path_, app_preferences_file_text(preferences));
      !written)
    return common::fail(PreferencesErrorKind::kNotSaved, written.error().text());
  return {};
}

}  // namespace velkor::desktop_core
