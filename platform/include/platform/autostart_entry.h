#pragma once

// The application's launch-at-login entry: a desktop entry in the user's autostart directory
// ($XDG_CONFIG_HOME/autostart/<name>.desktop), which the desktop session starts at login. The calls
// block on the file system, briefly; an object may be called from any thread, and the calls of
// several threads may overlap (callers that decide from one call to the next keep their own lock).

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace velkor::platform {

// The settings cannot make an entry (a name, executable or argument no entry line can carry, no
// configuration directory), or the file system refused the entry's file; the detail is the whole
// sentence ("the executable's path is not absolute").
enum class AutostartErrorKind { kUnusableSettings, kFileFailed };
std::string_view kind_text(AutostartErrorKind kind);
using AutostartError = common::Error<AutostartErrorKind>;

struct AutostartSettings {
  // Names the entry's file (<name>.desktop) and the entry itself.
  std::string name;
  // The program the session starts, as an absolute path; empty: this process's executable.
  std::filesystem::path executable;
  // Given to the program after its path.
  std::vector<std::string> arguments;
};

class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;

  // The entry is there and not hidden (a Hidden=true entry is one the person switched off).
  virtual std::expected<bool, AutostartError> is_enabled() = 0;
  // Writes the entry afresh, replacing whatever file was there in one step.
  virtual std::expected<void, AutostartError> enable() = 0;
  // Deletes the entry; an entry already gone is success.
  virtual std::expected<void, AutostartError> disable() = 0;

  // The entry of this platform. The directory and the executable are resolved now; when either
  // cannot be, every call fails with the reason.
  static std::unique_ptr<AutostartEntry> create(AutostartSettings settings);
};

// The Exec value of a desktop entry for `executable` and `arguments`, each quoted and escaped as that
// format's Exec rules want, so that the session hands the program exactly these arguments. Fails for a
// relative path, a text that is not UTF-8, or one holding a control character (which no entry line
// can carry).
std::expected<std::string, AutostartError> desktop_entry_exec(const std::filesystem::path& executable,
                                                              std::span<const std::string> arguments);

}  // namespace velkor::platform
