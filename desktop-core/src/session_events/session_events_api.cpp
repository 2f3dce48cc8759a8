/*
 * Translates between session events and the JSON of the platform's session event call, and makes
 * that call. A hub's lifecycle event first becomes a SessionEvent, which can wait in a queue; a
 * batch of these is later wrapped in one request body. The answer is decoded into one
 * acknowledgement per result, in the order received.
 */
#include "session_events/session_events_api.h"

#include <algorithm>
#include <utility>

#include "client_core/platform_request.h"
#include "common/json.h"

namespace velkor::desktop_core {

namespace {

// The outcome stays plain text, so an outcome unknown here still decodes and is left for the
// caller to judge.
std::expected<SessionEventAck, std::string> decode_session_event_ack(const nlohmann::json& json) {
  auto session_id = common::required_field<std::string>(json, "sessionId");
  if (!session_id) return std::unexpected(session_id.error().text());
  auto outcome = common::required_field<std::string>(json, "outcome");
  if (!outcome) return std::unexpected(outcome.error().text());
  return SessionEventAck{std::move(*session_id), std::move(*outcome)};
}

}  // namespace

// Any kind other than kEnded becomes a start. Times are unsigned in the hub and signed here: 2^63
// would turn negative in a bare cast, so it is held at 2^63 - 1.
SessionEvent session_event_from(const server::SessionLifecycleEvent& lifecycle) {
  SessionEvent event;
  event.session_id = lifecycle.session_id;
  event.event = lifecycle.kind == server::SessionLifecycleKind::kEnded ? SessionEventKind::kEnded
                                                                       : SessionEventKind::kStarted;
  event.reason = lifecycle.reason;
  // The hub stamps 0 before the epoch; anything past the signed range is held at its end.
  event.at_unix_ms = static_cast<std::int64_t>(
      std::min<std::uint64_t>(lifecycle.at_unix_ms, static_cast<std::uint64_t>(INT64_MAX)));
  return event;
}

nlohmann::ordered_json session_event_json(const SessionEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sessionId"] = event.session_id;
  out["event"] = event.event == SessionEventKind::kEnded ? "ended" : "started";
  // Without a reason the key is left out, not sent as null.
  if (event.reason) out["reason"] = *event.reason;
  out["atUnixMs"] = event.at_unix_ms;
  return out;
}

nlohmann::ordered_json session_events_body(std::span<const SessionEvent> events) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& event : events) list.push_back(session_event_json(event));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["events"] = std::move(list);
  return body;
}

// Decoding is all or nothing: one result that cannot be read fails the whole answer. An empty
// `results` array is valid, and the number of results is not compared with the number of events
// sent.
std::expected<SessionEventsResponse, std::string> decode_session_events_response(const nlohmann::json& json) {
  if (auto object = common::expect_json_object(json); !object) return std::unexpected(object.error().text());
  auto results = json.find("results");
  if (results == json.end()) return std::unexpected(std::string("missing field `results`"));
  if (!results->is_array()) {
    return std::unexpected("invalid type: " + std::string(common::json_type_name(*results)) +
                           ", expected a sequence");
  }
  SessionEventsResponse response;
  for (const auto& item : *results) {
    auto ack = decode_session_event_ack(item);
    if (!ack) return std::unexpected(std::move(ack.error()));
    response.results.push_back(std::move(*ack));
  }
  return response;
}

boost::asio::awaitable<std::expected<SessionEventsResponse, client_core::MachineIdentityError>>
report_session_events(client_core::ApiClient api, std::string api_token, std::span<const SessionEvent> events,
                      std::optional<runtime::CancellationToken> abandon) {
  // Checked before anything is sent: 101 events give a Protocol error, not a shortened batch. An
  // empty batch passes.
  if (events.size() > kMaxSessionEventBatch) {
    co_return std::unexpected(client_core::MachineIdentityError(client_core::MachineIdentityError::Protocol{
        "session event batches carry at most " + std::to_string(kMaxSessionEventBatch) + " entries"}));
  }
  client_core::PlatformCall call;
  call.method = "POST";
  call.path = std::string(kSessionEventsPath);
  call.bearer_token = std::move(api_token);
  // Copies the events into the body before the request is awaited. The coroutine starts only when
  // awaited, so the span's storage must last until then.
  call.body = session_events_body(events);
  call.abandon = std::move(abandon);
  co_return co_await client_core::platform_request(std::move(api), std::move(call),
                                                   decode_session_events_response);
}

}  // namespace velkor::desktop_core
