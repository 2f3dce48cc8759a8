// The simulated platform's runtime routes: the runtime contract a compute must run (programmable per
// compute), the runtime reports it sends (recorded, answered per Instance) and the placement query
// of Instances that left the contract. Each request must carry the bearer API token of an enrolled
// compute. Report and placement bodies are checked the way the platform must: `protocolVersion` 1
// first, the keys known and in their order, no null, placement ids sorted, unique and at most 200.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "testing/sim_platform.h"

#include "sim_support.h"

namespace velkor::testing {

namespace {

using sim_support::error_answer;
using sim_support::kProtocolVersion;
// Runtime reports of a thousand Instances stay well below this.
constexpr std::size_t kMaxRuntimeBodyBytes = 4 * 1024 * 1024;
// A placement query with 200 ids passes the size check; one with 201 is answered with 400.
constexpr std::size_t kMaxPlacementIds = 200;

// Keys of one report entry and of its nested records, in the order the agent must write them.
constexpr std::array<std::string_view, 10> kReportKeys{
    "instanceId",  "acknowledgedCommandId", "observedRuntimeState", "observedAtUnixMs",
    "errorReason", "errorDetail",           "pinnedDigest",         "startProgress",
    "disk",        "clientVersion"};
// Of these keys, valid_report() requires only `stage`. The others may be left out, but those sent
// must keep this order.
constexpr std::array<std::string_view, 5> kProgressKeys{"stage", "layersDone", "layers", "bytes",
                                                        "totalBytes"};
constexpr std::array<std::string_view, 2> kDiskKeys{"volumes", "layer"};
// One usage record describes one entry under `disk`. valid_usage() requires only `state`; the
// remaining keys are optional but ordered.
constexpr std::array<std::string_view, 6> kUsageKeys{"usedBytes", "limitBytes",       "state",
                                                     "basis",     "measuredAtUnixMs", "reason"};
constexpr std::array<std::string_view, 2> kClientVersionKeys{"version", "available"};
// The spellings accepted for `observedRuntimeState`. One report with any other value makes
// runtime_report() refuse the whole body.
constexpr std::array<std::string_view, 7> kObservedStates{"stopped", "starting",    "running", "stopping",
                                                          "blocked", "unavailable", "error"};

// The compute whose current API token the request carries; holds state.mutex.
const SimCompute* bearer_compute(const SimPlatformState& state, const SimRequest& request) {
  // A missing header, another scheme and a bare "Bearer " all end as null. The bare prefix is
  // refused before the search because an empty token would equal the `api_access_token` of a
  // compute that holds an empty one.
  const auto authorization = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization || !authorization->starts_with(kBearer) || authorization->size() == kBearer.size()) {
    return nullptr;
  }
  const std::string token = authorization->substr(kBearer.size());
  // The pointer returned leads into `state.computes`, so callers may use it only while they keep
  // the mutex locked.
  for (const auto& [id, compute] : state.computes) {
    if (compute.api_access_token == token) return &compute;
  }
  return nullptr;
}

// True when `object`'s keys appear in `order` (each once, in that order) and none holds null.
bool keys_in_order(const nlohmann::ordered_json& object, std::span<const std::string_view> order) {
  if (!object.is_object()) return false;
  // `next` only moves forward: each key is searched for behind the previous match, so an unknown,
  // repeated or misplaced key runs to the end. With the order stage, layersDone, layers, the
  // object {stage, layers} passes, while {layers, stage} fails at `stage`. Missing keys are
  // skipped and an empty object passes, so callers test for required keys themselves. Null is
  // looked for at this level alone; nested records need their own call.
  auto next = order.begin();
  for (const auto& [key, value] : object.items()) {
    next = std::find(next, order.end(), key);
    if (next == order.end() || value.is_null()) return false;
    ++next;
  }
  return true;
}

// The body as an ordered object whose first key is `protocolVersion` 1; or the refusal.
std::expected<nlohmann::ordered_json, SimResponse> versioned_body(const SimRequest& request) {
  // The strict reader refuses duplicate keys; the ordered one keeps the order sent.
  if (!common::parse_json_strict(request.body, kMaxRuntimeBodyBytes)) {
    return std::unexpected(error_answer(400, "bad_request", "body is not JSON"));
  }
  auto body = request.json_body();
  // The ordered object keeps insertion order, so begin() is the first key sent; emptiness is
  // tested before it is dereferenced. The unsigned test refuses "1", 1.0 and -1 before the number
  // is read.
  if (!body || !body->is_object() || body->empty() || body->begin().key() != "protocolVersion" ||
      !body->begin()->is_number_unsigned() || body->begin()->get<std::uint64_t>() != kProtocolVersion) {
    return std::unexpected(
        error_answer(400, "unsupported_protocol", "protocolVersion must come first and be 1"));
  }
  return std::move(*body);
}

bool valid_usage(const nlohmann::ordered_json& usage) {
  return keys_in_order(usage, kUsageKeys) && usage.contains("state");
}

// Proves the keys and types that runtime_report() later reads with get<>(), so those reads cannot
// throw halfway through a batch.
bool valid_report(const nlohmann::ordered_json& report) {
  if (!keys_in_order(report, kReportKeys)) return false;
  const auto state = report.find("observedRuntimeState");
  // operator[] on a const JSON object is undefined for a missing key, so contains() stands before
  // each lookup. The state must likewise be known to be a string before it is compared with the
  // list. A fractional timestamp is refused.
  if (!report.contains("instanceId") || !report["instanceId"].is_string() || state == report.end() ||
      !state->is_string() ||
      std::find(kObservedStates.begin(), kObservedStates.end(), state->get<std::string>()) ==
          kObservedStates.end() ||
      !report.contains("observedAtUnixMs") || !report["observedAtUnixMs"].is_number_integer()) {
    return false;
  }
  // The three nested records are optional: an absent one is skipped, a present one must be well
  // formed. A null in their place was already refused by the key check above.
  if (const auto progress = report.find("startProgress"); progress != report.end()) {
    if (!keys_in_order(*progress, kProgressKeys) || !progress->contains("stage")) return false;
  }
  if (const auto disk = report.find("disk"); disk != report.end()) {
    if (!keys_in_order(*disk, kDiskKeys)) return false;
    // `volumes` and `layer` both hold a usage record, so one check serves both. An empty `disk`
    // object passes, as the loop then has nothing to visit.
    for (const auto& [key, usage] : disk->items()) {
      if (!valid_usage(usage)) return false;
    }
  }
  if (const auto version = report.find("clientVersion"); version != report.end()) {
    // Unlike `disk`, an empty `clientVersion` is refused: at least one of its two keys must be
    // there.
    if (!keys_in_order(*version, kClientVersionKeys) || version->empty()) return false;
  }
  return true;
}

SimResponse runtime_contract(SimPlatformState& state, const SimRequest& request) {
  std::lock_guard lock(state.mutex);
  const SimCompute* compute = bearer_compute(state, request);
  if (!compute) return error_answer(401, "unauthorized", "unknown or expired API token");
  // A contract stored under the compute's own id wins over the default one. Either is sent as it
  // stands, without a check of its shape.
  const auto contract = state.runtime.contracts.find(compute->compute_id);
  if (contract != state.runtime.contracts.end()) return SimResponse::json(200, contract->second);
  if (state.runtime.default_contract) return SimResponse::json(200, *state.runtime.default_contract);
  // With neither contract set, the compute still gets a 200 with an empty instance list, not an
  // error.
  nlohmann::ordered_json empty;
  empty["protocolVersion"] = kProtocolVersion;
  empty["instances"] = nlohmann::ordered_json::array();
  return SimResponse::json(200, empty);
}

// The whole batch is validated before the lock is taken and before the token is looked up. A
// malformed body therefore gets 400 even with a bad token, and a refused request records nothing.
SimResponse runtime_report(SimPlatformState& state, const SimRequest& request) {
  auto body = versioned_body(request);
  if (!body) return std::move(body.error());
  const auto reports = body->find("reports");
  // Exactly two members, with `protocolVersion` already proven, leaves room for `reports` and no
  // other key.
  if (body->size() != 2 || reports == body->end() || !reports->is_array() || reports->empty() ||
      !std::all_of(reports->begin(), reports->end(), valid_report)) {
    return error_answer(400, "bad_request", "reports are missing, empty or malformed");
  }

  std::lock_guard lock(state.mutex);
  const SimCompute* compute = bearer_compute(state, request);
  if (!compute) return error_answer(401, "unauthorized", "unknown or expired API token");
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& report : *reports) {
    const auto id = report["instanceId"].get<std::string>();
    const auto observed = report["observedAtUnixMs"].get<std::int64_t>();
    // try_emplace() stores the time only for an Instance not seen before; otherwise `last` points
    // at the newest time applied so far. With 1000 stored, a report at 1000 or 999 is stale and
    // one at 1001 is applied and becomes the new mark. Marks are kept by Instance id alone,
    // whichever compute reports, and two entries for one Instance in the same batch are judged in
    // turn.
    auto [last, fresh] = state.runtime.last_observed_at.try_emplace(id, observed);
    const bool applied = fresh || observed > last->second;
    if (applied) last->second = observed;
    results.push_back({{"instanceId", id}, {"outcome", applied ? "applied" : "ignored_stale"}});
  }
  // The callback runs while `state.mutex` is held, so the other routes that need it wait until it
  // returns. The line names stale reports too, for example "runtime report from c1: i1 running i2
  // stopped".
  if (state.on_accepted) {
    std::string line = "runtime report from " + compute->compute_id + ":";
    for (const auto& report : *reports) {
      line += " " + report["instanceId"].get<std::string>() + " " +
              report["observedRuntimeState"].get<std::string>();
    }
    state.on_accepted(line);
  }
  // The move comes last because `reports` is an iterator into `body` and is read up to here. The
  // full body is recorded, stale entries included.
  state.runtime.reports.push_back({compute->compute_id, std::move(*body)});
  nlohmann::ordered_json answer;
  answer["protocolVersion"] = kProtocolVersion;
  answer["results"] = std::move(results);
  return SimResponse::json(200, answer);
}

SimResponse placement(SimPlatformState& state, const SimRequest& request) {
  auto body = versioned_body(request);
  if (!body) return std::move(body.error());
  const auto ids = body->find("instanceIds");
  if (body->size() != 2 || ids == body->end() || !ids->is_array() || ids->empty() ||
      ids->size() > kMaxPlacementIds ||
      !std::all_of(ids->begin(), ids->end(), [](const auto& id) { return id.is_string(); })) {
    return error_answer(400, "bad_request", "instanceIds must hold 1 to 200 ids");
  }
  // Comparing neighbours with a strict "less than" proves order and uniqueness in one pass: for a,
  // b, b it fails at i = 2, since b is not less than b. A single id needs no comparison.
  for (std::size_t i = 1; i < ids->size(); ++i) {
    if (!((*ids)[i - 1].template get<std::string>() < (*ids)[i].template get<std::string>())) {
      return error_answer(400, "bad_request", "instanceIds must be sorted and unique");
    }
  }

  std::lock_guard lock(state.mutex);
  if (!bearer_compute(state, request))
    return error_answer(401, "unauthorized", "unknown or expired API token");
  nlohmann::ordered_json answers = nlohmann::ordered_json::array();
  // Answers follow the order of the query. An id without a stored placement is reported as
  // "unknown" and does not fail the request.
  for (const auto& id : *ids) {
    nlohmann::ordered_json answer;
    answer["instanceId"] = id;
    const auto known = state.runtime.placements.find(id.get<std::string>());
    if (known == state.runtime.placements.end()) {
      answer["placement"] = "unknown";
    } else {
      answer["placement"] = known->second.placement;
      // Without an archive time the key is left out instead of being sent as null.
      if (known->second.archived_at_unix_ms) answer["archivedAtUnixMs"] = *known->second.archived_at_unix_ms;
    }
    answers.push_back(std::move(answer));
  }
  nlohmann::ordered_json answer;
  answer["protocolVersion"] = kProtocolVersion;
  answer["instances"] = std::move(answers);
  return SimResponse::json(200, answer);
}

}  // namespace

// The handlers keep a reference to `state`, so it must outlive the routes registered on `sim`.
// Each handler takes the mutex itself.
void register_runtime_routes(PlatformSimulator& sim, SimPlatformState& state) {
  sim.on("GET", "/api/compute/instances",
         [&state](const SimRequest& request) { return runtime_contract(state, request); });
  sim.on("PUT", "/api/compute/instances/runtime",
         [&state](const SimRequest& request) { return runtime_report(state, request); });
  sim.on("POST", "/api/compute/instances/placement",
         [&state](const SimRequest& request) { return placement(state, request); });
}

}  // namespace velkor::testing
