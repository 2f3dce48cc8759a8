#pragma once

// The application's own preference (whether it starts at login), kept in `app-preferences.json` in the
// application data directory and in a watch the interface and the launch-at-login entry follow. It
// stays with the supervisor; daemon runs never see it.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "runtime/watch.h"

namespace velkor::desktop_core {

struct AppPreferences {
  bool launch_at_login = true;
  bool operator==(const AppPreferences&) const = default;
};

inline constexpr std::string_view kAppPreferencesFileName = "app-preferences.json";

// The interface's form (`compute://preferences`): {"launch_at_login":true}.
std::string app_preferences_interface_json(const AppPreferences& preferences);

// The file's form: the same object, two-space indentation, no newline after the closing brace.
std::string app_preferences_file_text(const AppPreferences& preferences);

// A file's text that is not the preferences' form, or a file that could not be written; the detail is
// the whole sentence ("invalid type: sequence, expected struct AppPreferences").
enum class PreferencesErrorKind { kMalformed, kNotSaved };
std::string_view kind_text(PreferencesErrorKind kind);
using PreferencesError = common::Error<PreferencesErrorKind>;

// Reads the file's form: an object whose `launch_at_login` is a boolean (other keys are ignored);
// nothing but white space may follow it. The error text never quotes the file.
std::expected<AppPreferences, PreferencesError> parse_app_preferences(std::string_view text);

// The preferences in the file at `path`, never an error: a missing file gives the defaults silently;
// one that cannot be read or parsed gives the defaults and a warning. Blocks on the file system.
AppPreferences load_app_preferences(const std::filesystem::path& path);

// The file's path and the writing side of the preferences watch; shared by the supervisor and each
// running save.
class PreferencesHandle {
 public:
  PreferencesHandle(std::filesystem::path path, AppPreferences initial);
  PreferencesHandle(const PreferencesHandle&) = delete;
  PreferencesHandle& operator=(const PreferencesHandle&) = delete;

  const std::filesystem::path& path() const { return path_; }
  AppPreferences current() const { return sender_.borrow(); }
  // A receiver that has seen the current preferences.
  runtime::WatchReceiver<AppPreferences> subscribe() const { return sender_.subscribe(); }

 private:
  friend std::expected<void, PreferencesError> save_app_preferences(PreferencesHandle& handle,
                                                                    const AppPreferences& preferences);

  std::filesystem::path path_;
  // Held across the publish and the write, so that the file always ends with the value published
  // last.
  std::mutex save_mutex_;
  runtime::WatchSender<AppPreferences> sender_;
};

// Publishes `preferences` to every watcher, then writes the file through its staging file; the same
// value again is published and written again. A failed write answers the system's reason and leaves
// the published value in force. Blocks on the file system: run it on the blocking pool.
std::expected<void, PreferencesError> save_app_preferences(PreferencesHandle& handle,
                                                           const AppPreferences& preferences);

}  // namespace velkor::desktop_core
