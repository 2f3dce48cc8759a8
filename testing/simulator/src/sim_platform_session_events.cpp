// The simulated platform's session-events route: POST /api/compute/session-events. It checks what
// the agent sends the way the platform must and acknowledges every event; a test names sessions
// whose events get another outcome, and scripts refusals and faults on top.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "testing/sim_platform.h"

#include "sim_support.h"

namespace velkor::testing {

namespace {

constexpr std::size_t kMaxSimSessionEventBytes = 256 * 1024;
// A batch of exactly 100 events is accepted.
constexpr std::size_t kMaxSimSessionEventBatch = 100;

// Comparing the whole key list settles presence, order and extra keys at once; `reason` is the one
// optional key and must stand between `event` and `atUnixMs`. Only then are the lookups on the
// const event defined.
bool is_session_event(const nlohmann::ordered_json& event) {
  if (!event.is_object()) return false;
  std::vector<std::string> keys;
  for (const auto& item : event.items()) keys.push_back(item.key());
  const bool with_reason = keys == std::vector<std::string>{"sessionId", "event", "reason", "atUnixMs"};
  const bool without_reason = keys == std::vector<std::string>{"sessionId", "event", "atUnixMs"};
  if (!with_reason && !without_reason) return false;
  const auto& kind = event["event"];
  // `reason` is read only when the key list showed it, which the short circuit ensures.
  return event["sessionId"].is_string() && kind.is_string() &&
         (kind.get<std::string>() == "started" || kind.get<std::string>() == "ended") &&
         (!with_reason || event["reason"].is_string()) && event["atUnixMs"].is_number_integer();
}

// One bad event refuses the whole batch, and nothing is recorded. An empty `events` array passes
// and is recorded as an empty batch.
SimResponse report_session_events(SimPlatformState& state, const SimRequest& request) {
  if (!common::parse_json_strict(request.body, kMaxSimSessionEventBytes))
    return sim_support::error_answer(400, "bad_request", "body is not JSON");
  auto body = request.json_body();
  if (!body || !body->is_object() || body->size() != 1 || !body->contains("events") ||
      !(*body)["events"].is_array()) {
    return sim_support::error_answer(400, "bad_request", "the body carries only `events`");
  }
  const auto& events = (*body)["events"];
  if (events.size() > kMaxSimSessionEventBatch)
    return sim_support::error_answer(400, "bad_request", "at most 100 events a report");
  if (!std::all_of(events.begin(), events.end(), is_session_event))
    return sim_support::error_answer(400, "bad_request", "an event has the wrong keys or types");

  std::lock_guard lock(state.mutex);
  auto compute = sim_support::compute_for_bearer(state, request);
  if (!compute) return std::move(compute.error());
  // Recorded only once the token is accepted, and before outcomes are chosen, so events given
  // another outcome are in the record too.
  state.session_events.batches.push_back(events);

  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& event : events) {
    const auto session_id = event["sessionId"].get<std::string>();
    const auto other = state.session_events.outcomes.find(session_id);
    nlohmann::ordered_json ack;
    ack["sessionId"] = session_id;
    // The outcome is chosen by session id alone, so a "started" and an "ended" event of one
    // session in a batch get the same one. Acknowledgements keep the order of the events.
    ack["outcome"] = other == state.session_events.outcomes.end() ? std::string("applied") : other->second;
    results.push_back(std::move(ack));
  }
  nlohmann::ordered_json answer;
  answer["results"] = std::move(results);
  return SimResponse::json(200, answer);
}

}  // namespace

// The handler holds `state` by reference, so the state must outlive the route.
void register_session_event_routes(PlatformSimulator& sim, SimPlatformState& state) {
  sim.on("POST", "/api/compute/session-events",
         [&state](const SimRequest& request) { return report_session_events(state, request); });
}

}  // namespace velkor::testing
