#pragma once

// The tray's tooltip and icon, following the number of live sessions and the platform's
// reachability. Called from the live-session task and the reachability forwarder, possibly at once:
// each call holds the cache's lock from the comparison through the changes, so the tray ends up
// showing the last caller's values.

#include <cstddef>
#include <string>

#include "compute_core/daemon/compute_status.h"
#include "compute_core/reachability/reachability.h"
#include "tray/tray_context.h"

namespace velkor::app {

enum class TrayStatusIcon { kDefault, kViewed, kUnreachable };

// "Velkor", or "Velkor: " with "being viewed (n)" and "cannot reach the platform", in that order.
std::string tray_tooltip(std::size_t sessions, bool unreachable);
TrayStatusIcon tray_status_icon(std::size_t sessions, bool unreachable);

// Applies the tooltip and the icon when they differ from the last applied; nothing without an icon.
void update_tray_status(TrayContext& context, std::size_t sessions, compute_core::Reachability reachability);

// The supervisor's live-session count now: the reachability forwarder's `n`.
std::size_t live_session_count(const TrayContext& context);

}  // namespace velkor::app
