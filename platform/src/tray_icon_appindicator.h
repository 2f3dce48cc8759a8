#pragma once

// What the XEmbed fallback of the tray shows, read back from its widget: for the tray's own tests.

#include <optional>
#include <string>

#include "platform/tray_icon.h"

namespace velkor::platform {

struct TrayFallbackView {
  std::string tooltip;
  // The PNG file the icon was loaded from; empty: none.
  std::string icon_file;
};

// Nothing while the tray is a StatusNotifierItem (or is not this implementation). Main thread.
std::optional<TrayFallbackView> tray_fallback_view(TrayIcon& tray);

}  // namespace velkor::platform
