#pragma once

// Which of the shell's own plug-in commands the interface may call, and from where. The grant is
// narrow: the pages may read the shell's state and use its event, image, menu, path, resource and tray
// services and query windows, but change no window and open, launch, log or update nothing through
// the shell; all of that goes through the program's own commands, which this table does not govern.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velkor::app {

// Where a calling page comes from: the application's own embedded files, or anywhere else.
enum class ExecutionContext { kLocal, kRemote };

struct AllowedCommand {
  ExecutionContext context = ExecutionContext::kLocal;
  // Labels of the windows whose pages may call (each pattern matches its one label).
  std::span<const std::string_view> windows;
};

struct PermissionEntry {
  // "plugin:<plug-in>|<command>"
  std::string_view key;
  AllowedCommand allowed;
};

// Every allowed command, sorted by key in ascending byte order. Nothing is denied and nothing is
// scoped.
std::span<const PermissionEntry> allowed_plugin_commands();

// Admits a call to a plug-in command when its key is allowed for the calling window's label and the
// page's origin; otherwise the error text "Command <key> not allowed by ACL".
std::expected<void, std::string> admit_plugin_command(std::string_view key, std::string_view window_label,
                                                      bool local_page);

}  // namespace velkor::app
