/*
 * Describes the tray's menu, creates the icon with it and maps each click to an action. The item
 * ids tie these together: the same constants name the menu entries, the live items kept in the
 * context and the branches of on_menu_event, so an entry with a new id needs a branch there to
 * have an effect.
 */
#include "tray/tray_menu.h"

#include "commands/forward_watch.h"
#include "compute_core/daemon/compute_status.h"
#include "platform/app_shell.h"
#include "tray/quit.h"
#include "tray/show_main_window.h"

namespace velkor::app {

std::vector<platform::TrayMenuEntry> tray_menu_entries() {
  return {
      {std::string(kTrayShowItem), "Open Velkor", true},
      {std::string(kTraySettingsItem), "Settings", false},
      {},
      {std::string(kTrayUpdateItem), "Checking for updates", false},
      {},
      {std::string(kTrayQuitItem), "Quit", true},
  };
}

std::expected<void, std::string> build_tray(const std::shared_ptr<TrayContext>& context,
                                            const TrayIconFactory& make_icon) {
  if (context->default_icon_png.empty()) return std::unexpected("there is no default window icon");
  // The context will own the icon, whose click handler refers back to the context. A weak pointer
  // avoids a cycle, and a click after the context is gone does nothing.
  std::weak_ptr<TrayContext> weak = context;
  auto icon = make_icon({.id = std::string(kTrayId),
                         .icon_png = context->default_icon_png,
                         .menu = tray_menu_entries(),
                         .on_click = [weak](std::string_view id) {
                           if (auto locked = weak.lock()) on_menu_event(locked, id);
                         }});
  if (!icon) return std::unexpected(icon.error().text());
  // Reached only once the icon exists, so after a failure both icon and items stay unset.
  context->icon = *icon;
  context->items.emplace(TrayMenuItems{TrayMenuItem(*icon, std::string(kTrayUpdateItem)),
                                       TrayMenuItem(*icon, std::string(kTraySettingsItem))});
  return {};
}

void apply_settings_item(const TrayContext& context, const compute_core::ComputeStatus& status) {
  if (context.items) context.items->settings.set_enabled(status.is<compute_core::ComputeStatus::Running>());
}

void on_menu_event(const std::shared_ptr<TrayContext>& context, std::string_view id) {
  if (id == kTrayShowItem) {
    show_main_window(*context->shell);
  } else if (id == kTraySettingsItem) {
    show_main_window(*context->shell);
    context->shell->emit(kNavigateEvent, std::string(kSettingsRoute));
  } else if (id == kTrayUpdateItem) {
    // Tested because calling an empty std::function throws.
    if (context->install_update) context->install_update();
  } else if (id == kTrayQuitItem) {
    request_quit(context);
  }
}

}  // namespace velkor::app
