#pragma once

// The tray item `update`: its text and enabled state follow the update state and whether a session
// is live. Called from the live-session task and the update forwarder, possibly at once; the cache's
// lock is held from the comparison through the changes.

#include <cstddef>
#include <string>

#include "commands/update_checker.h"
#include "tray/tray_context.h"

namespace velkor::app {

struct UpdateItemView {
  std::string text;
  bool enabled = false;

  bool operator==(const UpdateItemView&) const = default;
};

// Enabled only while an update is offered, not being installed, and no session is live.
UpdateItemView update_item_view(const UpdateState& state, std::size_t live_sessions);

// Reads the update state and the live sessions itself; applies text, then enabled state, when either
// differs from the last applied. Nothing while the items are not registered.
void update_tray_update_item(TrayContext& context);

}  // namespace velkor::app
