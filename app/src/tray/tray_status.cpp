/*
 * Turns the live-session count and the platform's reachability into the tray's tooltip and icon.
 * update_tray_status compares both inputs with the cached pair and, on a change, has two pure
 * helpers choose the text and the icon kind. The kind then selects one of the PNG images held by
 * the context.
 */
#include "tray/tray_status.h"

#include <fmt/format.h>

#include "desktop_core/compute_supervisor.h"
#include "tray/tray_icons.h"

namespace velkor::app {

// Two sessions on an unreachable platform give "Velkor: being viewed (2), cannot reach the
// platform".
std::string tray_tooltip(std::size_t sessions, bool unreachable) {
  std::string parts;
  if (sessions > 0) parts = fmt::format("being viewed ({})", sessions);
  if (unreachable) parts += parts.empty() ? "cannot reach the platform" : ", cannot reach the platform";
  return parts.empty() ? "Velkor" : "Velkor: " + parts;
}

// Being viewed outranks an unreachable platform; only the tooltip can report both.
TrayStatusIcon tray_status_icon(std::size_t sessions, bool unreachable) {
  if (sessions > 0) return TrayStatusIcon::kViewed;
  return unreachable ? TrayStatusIcon::kUnreachable : TrayStatusIcon::kDefault;
}

void update_tray_status(TrayContext& context, std::size_t sessions, compute_core::Reachability reachability) {
  if (!context.icon) return;
  std::lock_guard lock(context.status_cache.mu);
  const bool unreachable = reachability == compute_core::Reachability::kUnreachable;
  auto& cache = context.status_cache;
  // cache.unreachable stays empty until the first update, so that one is applied whatever its
  // values.
  if (cache.unreachable && cache.sessions == sessions && *cache.unreachable == unreachable) return;
  cache.sessions = sessions;
  cache.unreachable = unreachable;

  context.icon->set_tooltip(tray_tooltip(sessions, unreachable));
  const auto kind = tray_status_icon(sessions, unreachable);
  std::string_view png = context.default_icon_png;
  if (kind == TrayStatusIcon::kViewed) png = context.viewed_icon_png;
  if (kind == TrayStatusIcon::kUnreachable) png = context.unreachable_icon_png;
  // A stored image that does not decode leaves the default in its place.
  if (kind != TrayStatusIcon::kDefault && !png_decodes(png)) png = context.default_icon_png;
  context.icon->set_icon(std::string(png));
}

std::size_t live_session_count(const TrayContext& context) {
  return context.supervisor->live_sessions()->sessions.borrow().size();
}

}  // namespace velkor::app
