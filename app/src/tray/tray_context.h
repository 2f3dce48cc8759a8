#pragma once

// What the tray, the orderly quit and the live-session task reach: the shell, the tray icon with its
// two changing items, the supervisor, the update checker, and the two caches through which the tray
// is changed only where it differs from what was last applied. Setup builds one (build_tray) and shares
// it with the tasks; it lives until the process ends.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/tray_icon.h"
#include "tray/tray_icons.h"

namespace velkor::platform {
class AppShell;
}
namespace velkor::desktop_core {
class ComputeSupervisor;
}

namespace velkor::app {

class UpdateChecker;

// A live item of the tray's menu; changing it changes the menu shown.
class TrayMenuItem {
 public:
  TrayMenuItem(std::shared_ptr<platform::TrayIcon> icon, std::string id)
      : icon_(std::move(icon)), id_(std::move(id)) {}

  void set_text(std::string text) const { icon_->set_item_text(id_, std::move(text)); }
  // Returns once the menu shows it.
  void set_enabled(bool enabled) const { icon_->set_item_enabled(id_, enabled); }

 private:
  std::shared_ptr<platform::TrayIcon> icon_;
  std::string id_;
};

// The two items whose state follows the application's.
struct TrayMenuItems {
  TrayMenuItem update;
  TrayMenuItem settings;
};

// What update_tray_status last applied; never applied at first.
struct TrayStatusCache {
  std::mutex mu;
  std::size_t sessions = 0;
  std::optional<bool> unreachable;
};

// What update_tray_update_item last applied; never applied at first.
struct UpdateItemCache {
  std::mutex mu;
  std::optional<std::string> text;
  bool enabled = false;
};

struct TrayContext {
  platform::AppShell* shell = nullptr;
  // Where the quit and the live-session task run.
  boost::asio::any_io_executor executor;
  std::shared_ptr<desktop_core::ComputeSupervisor> supervisor;
  std::shared_ptr<UpdateChecker> checker;
  // Starts the install of the offered update and returns at once; it reports its own outcome.
  std::function<void()> install_update;
  // PNG bytes; the tray's usual icon and the stand-in for a status icon that does not decode.
  std::string default_icon_png;
  // The status icons, as stored in the program; decoded each time they are shown.
  std::string_view viewed_icon_png = app::viewed_icon_png();
  std::string_view unreachable_icon_png = app::unreachable_icon_png();

  // Set by build_tray. No icon: the status is not shown; no items: the update item is not kept.
  std::shared_ptr<platform::TrayIcon> icon;
  std::optional<TrayMenuItems> items;

  TrayStatusCache status_cache;
  UpdateItemCache update_item_cache;
};

}  // namespace velkor::app
