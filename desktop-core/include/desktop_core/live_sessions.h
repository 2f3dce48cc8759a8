#pragma once

// The live-session list the interface shows: one entry per viewer session of this desktop, new
// sessions at the end. Host access's session event reporter writes it as sessions start and end, and
// stopping host capture empties it; the interface only reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/watch.h"

namespace velkor::desktop_core {

struct LiveSession {
  std::string session_id;
  // The viewer's display name, when the session's start named one.
  std::optional<std::string> viewer;
  std::int64_t since_unix_ms = 0;

  bool operator==(const LiveSession&) const = default;
};

// [{"session_id", "viewer" (text or null), "since_unix_ms"}, ...] in list order.
nlohmann::ordered_json live_sessions_json(const std::vector<LiveSession>& sessions);

// The supervisor's watch of the list, shared with each daemon run for host access. Writers change
// the whole list under the watch's lock; readers copy it out or subscribe.
struct LiveSessionsHandle {
  LiveSessionsHandle();

  runtime::WatchSender<std::vector<LiveSession>> sessions;
};

}  // namespace velkor::desktop_core
