/*
 * Decides whether a page may call one of the shell's plug-in commands by looking its key up in a
 * fixed, sorted table. A call passes only if the key is listed and both the page's origin and the
 * window's label fit that row; everything else is refused, so a command is closed until a row is
 * added for it. The table is constant and the check keeps no state, so calls may come in any order
 * and from several threads.
 */
#include "shell/permission_table.h"

#include <algorithm>
#include <array>

namespace velkor::app {

namespace {

// The application creates these two windows and no other.
constexpr std::array<std::string_view, 2> kBothWindows = {"indicator", "main"};
// The rows of kAllowed all share this value. Its `windows` is a span onto kBothWindows and not a
// copy, so that array must keep static storage. A label added there opens every listed command to
// that window at once; a row meant for a single window needs an AllowedCommand of its own.
constexpr AllowedCommand kLocalInBothWindows{ExecutionContext::kLocal, kBothWindows};

// The shell's default set of core permissions, resolved: reads of the application, window and web
// view state, and the event, image, menu, path, resource and tray services.
constexpr PermissionEntry kAllowed[] = {
    {"plugin:app|bundle_type", kLocalInBothWindows},
    {"plugin:app|identifier", kLocalInBothWindows},
    {"plugin:app|name", kLocalInBothWindows},
    {"plugin:app|register_listener", kLocalInBothWindows},
    {"plugin:app|remove_listener", kLocalInBothWindows},
    {"plugin:app|shell_version", kLocalInBothWindows},
    {"plugin:app|supports_multiple_windows", kLocalInBothWindows},
    {"plugin:app|version", kLocalInBothWindows},
    {"plugin:event|emit", kLocalInBothWindows},
    {"plugin:event|emit_to", kLocalInBothWindows},
    {"plugin:event|listen", kLocalInBothWindows},
    {"plugin:event|unlisten", kLocalInBothWindows},
    {"plugin:image|from_bytes", kLocalInBothWindows},
    {"plugin:image|from_path", kLocalInBothWindows},
    {"plugin:image|new", kLocalInBothWindows},
    {"plugin:image|rgba", kLocalInBothWindows},
    {"plugin:image|size", kLocalInBothWindows},
    {"plugin:menu|append", kLocalInBothWindows},
    {"plugin:menu|create_default", kLocalInBothWindows},
    {"plugin:menu|get", kLocalInBothWindows},
    {"plugin:menu|insert", kLocalInBothWindows},
    {"plugin:menu|is_checked", kLocalInBothWindows},
    {"plugin:menu|is_enabled", kLocalInBothWindows},
    {"plugin:menu|items", kLocalInBothWindows},
    {"plugin:menu|new", kLocalInBothWindows},
    {"plugin:menu|popup", kLocalInBothWindows},
    {"plugin:menu|prepend", kLocalInBothWindows},
    {"plugin:menu|remove", kLocalInBothWindows},
    {"plugin:menu|remove_at", kLocalInBothWindows},
    {"plugin:menu|set_accelerator", kLocalInBothWindows},
    {"plugin:menu|set_as_app_menu", kLocalInBothWindows},
    {"plugin:menu|set_as_help_menu_for_nsapp", kLocalInBothWindows},
    {"plugin:menu|set_as_window_menu", kLocalInBothWindows},
    {"plugin:menu|set_as_windows_menu_for_nsapp", kLocalInBothWindows},
    {"plugin:menu|set_checked", kLocalInBothWindows},
    {"plugin:menu|set_enabled", kLocalInBothWindows},
    {"plugin:menu|set_icon", kLocalInBothWindows},
    {"plugin:menu|set_text", kLocalInBothWindows},
    {"plugin:menu|text", kLocalInBothWindows},
    {"plugin:path|basename", kLocalInBothWindows},
    {"plugin:path|dirname", kLocalInBothWindows},
    {"plugin:path|extname", kLocalInBothWindows},
    {"plugin:path|is_absolute", kLocalInBothWindows},
    {"plugin:path|join", kLocalInBothWindows},
    {"plugin:path|normalize", kLocalInBothWindows},
    {"plugin:path|resolve", kLocalInBothWindows},
    {"plugin:path|resolve_directory", kLocalInBothWindows},
    {"plugin:resources|close", kLocalInBothWindows},
    {"plugin:tray|get_by_id", kLocalInBothWindows},
    {"plugin:tray|new", kLocalInBothWindows},
    {"plugin:tray|remove_by_id", kLocalInBothWindows},
    {"plugin:tray|set_icon", kLocalInBothWindows},
    {"plugin:tray|set_icon_as_template", kLocalInBothWindows},
    {"plugin:tray|set_icon_with_as_template", kLocalInBothWindows},
    {"plugin:tray|set_menu", kLocalInBothWindows},
    {"plugin:tray|set_show_menu_on_left_click", kLocalInBothWindows},
    {"plugin:tray|set_temp_dir_path", kLocalInBothWindows},
    {"plugin:tray|set_title", kLocalInBothWindows},
    {"plugin:tray|set_tooltip", kLocalInBothWindows},
    {"plugin:tray|set_visible", kLocalInBothWindows},
    {"plugin:webview|get_all_webviews", kLocalInBothWindows},
    {"plugin:webview|internal_toggle_devtools", kLocalInBothWindows},
    {"plugin:webview|webview_position", kLocalInBothWindows},
    {"plugin:webview|webview_size", kLocalInBothWindows},
    {"plugin:window|activity_name", kLocalInBothWindows},
    {"plugin:window|available_monitors", kLocalInBothWindows},
    {"plugin:window|current_monitor", kLocalInBothWindows},
    {"plugin:window|cursor_position", kLocalInBothWindows},
    {"plugin:window|get_all_windows", kLocalInBothWindows},
    {"plugin:window|inner_position", kLocalInBothWindows},
    {"plugin:window|inner_size", kLocalInBothWindows},
    {"plugin:window|internal_toggle_maximize", kLocalInBothWindows},
    {"plugin:window|is_always_on_top", kLocalInBothWindows},
    {"plugin:window|is_closable", kLocalInBothWindows},
    {"plugin:window|is_decorated", kLocalInBothWindows},
    {"plugin:window|is_enabled", kLocalInBothWindows},
    {"plugin:window|is_focused", kLocalInBothWindows},
    {"plugin:window|is_fullscreen", kLocalInBothWindows},
    {"plugin:window|is_maximizable", kLocalInBothWindows},
    {"plugin:window|is_maximized", kLocalInBothWindows},
    {"plugin:window|is_minimizable", kLocalInBothWindows},
    {"plugin:window|is_minimized", kLocalInBothWindows},
    {"plugin:window|is_resizable", kLocalInBothWindows},
    {"plugin:window|is_visible", kLocalInBothWindows},
    {"plugin:window|monitor_from_point", kLocalInBothWindows},
    {"plugin:window|outer_position", kLocalInBothWindows},
    {"plugin:window|outer_size", kLocalInBothWindows},
    {"plugin:window|primary_monitor", kLocalInBothWindows},
    {"plugin:window|scale_factor", kLocalInBothWindows},
    {"plugin:window|scene_identifier", kLocalInBothWindows},
    {"plugin:window|theme", kLocalInBothWindows},
    {"plugin:window|title", kLocalInBothWindows},
};

}  // namespace

// The span views the static table itself, so it stays valid for the life of the process.
std::span<const PermissionEntry> allowed_plugin_commands() {
  return kAllowed;
}

std::expected<void, std::string> admit_plugin_command(std::string_view key, std::string_view window_label,
                                                      bool local_page) {
  // The search is right only while kAllowed stays in ascending byte order; a row out of place can
  // be missed and its command refused although it is listed. A key that is the start of another
  // comes first ("emit" before "emit_to"), and "_" sorts before the lowercase letters, so
  // "set_as_window_menu" precedes "set_as_windows_menu_for_nsapp".
  const auto found =
      std::lower_bound(std::begin(kAllowed), std::end(kAllowed), key,
                       [](const PermissionEntry& entry, std::string_view k) { return entry.key < k; });
  // lower_bound answers the first key not less than the one asked for, which may be a neighbour:
  // "plugin:app|nam" lands on "plugin:app|name" and fails the equality. "plugin:window|zoom" lands
  // on the end, which must be tested before `found` is dereferenced.
  if (found != std::end(kAllowed) && found->key == key) {
    const auto& allowed = found->allowed;
    // Two booleans are compared, so a kLocal row needs `local_page` true and a kRemote row needs
    // it false; no row serves both origins. As the rows are all kLocal, a page from elsewhere is
    // refused whatever its key.
    const bool context_matches = (allowed.context == ExecutionContext::kLocal) == local_page;
    // Labels are compared whole: "main" admits "main" but not "main-2". An empty `windows` would
    // admit no window.
    const bool window_matches = std::ranges::find(allowed.windows, window_label) != allowed.windows.end();
    if (context_matches && window_matches) return {};
  }
  // An unknown key, a wrong origin and a wrong window all end here with the same text, so the
  // caller cannot tell them apart.
  return std::unexpected("Command " + std::string(key) + " not allowed by ACL");
}

}  // namespace velkor::app
