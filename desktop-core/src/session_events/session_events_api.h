#pragma once

// The platform's session-events API: POST /api/compute/session-events with a batch of session starts
// and ends, answered with one acknowledgement per event.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client_core/api_origin.h"
#include "client_core/machine_identity_error.h"
#include "runtime/cancellation.h"
#include "server/session_hub/session_hub.h"

namespace velkor::desktop_core {

inline constexpr std::string_view kSessionEventsPath = "/api/compute/session-events";
// Most events one request carries.
inline constexpr std::size_t kMaxSessionEventBatch = 100;
// The acknowledgement outcome of an event the platform took.
inline constexpr std::string_view kSessionEventApplied = "applied";

enum class SessionEventKind { kStarted, kEnded };

// What the platform is told of one session start or end.
struct SessionEvent {
  std::string session_id;
  SessionEventKind event = SessionEventKind::kStarted;
  std::optional<std::string> reason;
  std::int64_t at_unix_ms = 0;

  bool operator==(const SessionEvent&) const = default;
};

// The event a session hub emitted, without its viewer.
SessionEvent session_event_from(const server::SessionLifecycleEvent& lifecycle);

// {"sessionId", "event", "reason" (left out when there is none), "atUnixMs"}.
nlohmann::ordered_json session_event_json(const SessionEvent& event);
// {"events": [...]}: the one report body without `protocolVersion`.
nlohmann::ordered_json session_events_body(std::span<const SessionEvent> events);

struct SessionEventAck {
  std::string session_id;
  std::string outcome;
  bool operator==(const SessionEventAck&) const = default;
};

struct SessionEventsResponse {
  std::vector<SessionEventAck> results;
  bool operator==(const SessionEventsResponse&) const = default;
};

// `results` and both keys of each acknowledgement are required; other keys are ignored.
std::expected<SessionEventsResponse, std::string> decode_session_events_response(const nlohmann::json& json);

// Sends one batch with the bearer API token. A batch of more than 100 events is refused before
// sending ("session event batches carry at most 100 entries"). When `abandon` fires the request is
// given up as a transport error.
boost::asio::awaitable<std::expected<SessionEventsResponse, client_core::MachineIdentityError>>
report_session_events(client_core::ApiClient api, std::string api_token, std::span<const SessionEvent> events,
                      std::optional<runtime::CancellationToken> abandon);

}  // namespace velkor::desktop_core
