#pragma once

// The tray's menu: built once by setup, clicks handled on the main thread without blocking.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_icon.h"
#include "tray/tray_context.h"

namespace velkor::compute_core {
struct ComputeStatus;
}

namespace velkor::app {

inline constexpr std::string_view kTrayId = "velkor";
inline constexpr std::string_view kTrayShowItem = "show";
inline constexpr std::string_view kTraySettingsItem = "settings";
inline constexpr std::string_view kTrayUpdateItem = "update";
inline constexpr std::string_view kTrayQuitItem = "quit";
// The interface's settings screen, as `compute://navigate` carries it.
inline constexpr std::string_view kSettingsRoute = "\"/settings\"";

// The menu at start, top to bottom: Open Velkor, Settings (disabled), a separator, the update item
// (disabled), a separator, Quit.
std::vector<platform::TrayMenuEntry> tray_menu_entries();

using TrayIconFactory =
    std::function<std::expected<std::shared_ptr<platform::TrayIcon>, platform::TrayIconError>(
        platform::TrayIconConfig)>;

// Builds the tray icon with its menu and the default icon, and keeps it and its items in `context`;
// clicks go to on_menu_event. Before any task uses the context. A failure (no default icon, the tray
// not built) ends the setup.
std::expected<void, std::string> build_tray(const std::shared_ptr<TrayContext>& context,
                                            const TrayIconFactory& make_icon = platform::TrayIcon::create);

// The status forwarder's step: `settings` is enabled only while the Compute runs. Returns once the
// menu shows it.
void apply_settings_item(const TrayContext& context, const compute_core::ComputeStatus& status);

// A click on a menu item: show, settings (show, then navigate), update (the install), quit.
void on_menu_event(const std::shared_ptr<TrayContext>& context, std::string_view id);

}  // namespace velkor::app
