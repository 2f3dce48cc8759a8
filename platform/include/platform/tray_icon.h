#pragma once

// The application's icon in the notification area, with its menu. Where a StatusNotifierWatcher
// serves the session bus the icon is a StatusNotifierItem (its tooltip text is the item's title);
// otherwise, or without a session bus, it is an XEmbed icon with a real tooltip.
//
// Every method may be called from any thread: the work is carried out on the main thread (the GLib
// default main context, which the shell's loop runs), at once when called on it. Only
// `set_item_enabled` waits until its change is applied; called on the main thread it applies in place,
// so it cannot wait for itself. A failure of any change is dropped.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velkor::platform {

// One row of the menu: an item with its id, text and enabled state, or a separator (empty id).
struct TrayMenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;

  bool separator() const { return id.empty(); }
  bool operator==(const TrayMenuEntry&) const = default;
};

struct TrayIconConfig {
  // Names the item on the bus; letters, digits, '-' and '_'.
  std::string id;
  // PNG bytes of the starting icon; empty or undecodable: none.
  std::string icon_png;
  std::vector<TrayMenuEntry> menu;
  // A click on a menu item, with its id; called on the main thread.
  std::function<void(std::string_view id)> on_click;
};

// A malformed menu (an item id twice, a separator with text), or a tray the main loop did not build
// (no display, no icon directory, no time); the detail is the whole sentence.
enum class TrayIconErrorKind { kMalformedMenu, kNotBuilt };
std::string_view kind_text(TrayIconErrorKind kind);
using TrayIconError = common::Error<TrayIconErrorKind>;

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  virtual void set_tooltip(std::string text) = 0;
  // PNG bytes; empty clears the icon.
  virtual void set_icon(std::string png) = 0;
  virtual void set_item_text(std::string_view id, std::string text) = 0;
  // Returns once the menu shows the change, or after a few seconds when the main loop does not run
  // (the application is ending).
  virtual void set_item_enabled(std::string_view id, bool enabled) = 0;

  // Builds the icon and its menu on the main thread (waiting for it when called elsewhere). Fails
  // when the menu is malformed (an item id twice, a separator with text) or the icon directory
  // cannot be made.
  static std::expected<std::shared_ptr<TrayIcon>, TrayIconError> create(TrayIconConfig config);
};

}  // namespace velkor::platform
