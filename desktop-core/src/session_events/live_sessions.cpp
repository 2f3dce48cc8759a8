/*
 * Gives the live-session list as a JSON array in list order and creates the watch that holds the
 * list, empty at first.
 */
#include "desktop_core/live_sessions.h"

#include <utility>

namespace velkor::desktop_core {

nlohmann::ordered_json live_sessions_json(const std::vector<LiveSession>& sessions) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& session : sessions) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["session_id"] = session.session_id;
    // A missing viewer is written as null, so each entry has the same three keys.
    entry["viewer"] = session.viewer ? nlohmann::ordered_json(*session.viewer) : nullptr;
    entry["since_unix_ms"] = session.since_unix_ms;
    out.push_back(std::move(entry));
  }
  return out;
}

LiveSessionsHandle::LiveSessionsHandle()
    : sessions(runtime::make_watch<std::vector<LiveSession>>({}).first) {}

}  // namespace velkor::desktop_core
