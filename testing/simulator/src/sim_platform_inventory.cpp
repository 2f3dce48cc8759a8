// The simulated platform's inventory route: PUT /api/compute/inventory. It checks what the agent
// sends the way the platform must (the compute's current bearer token, `protocolVersion` 1 first,
// the report's and the host's keys in their fixed order, a version-7 report id), keeps each
// compute's inventory under a revision and refuses a report naming another revision with a
// revision conflict. Tests script other answers (a second 409, faults) on top.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/uuid.h"
#include "testing/sim_platform.h"

#include "sim_support.h"

namespace velkor::testing {

namespace {

using sim_support::error_answer;
using sim_support::kProtocolVersion;
constexpr std::size_t kMaxInventoryBodyBytes = 256 * 1024;

// Accepts exactly these keys in this order: a missing or extra key fails the size test, a swapped
// one the comparison. A value that is not an object gives false, so callers need no type test of
// their own.
bool has_keys_in_order(const nlohmann::ordered_json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::equal(keys.begin(), keys.end(), object.items().begin(),
                    [](std::string_view key, const auto& item) { return item.key() == key; });
}

bool is_version_7(const nlohmann::ordered_json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  // The canonical form must be established first, since it makes index 14 valid. In the 8-4-4-4-12
  // layout the version digit opens the third group, at 8 + 1 + 4 + 1 = 14.
  return common::is_canonical_uuid(text) && text[14] == '7';
}

SimResponse report_inventory(SimPlatformState& state, const SimRequest& request) {
  // Duplicate keys are refused by the strict reader; the ordered one shows the order sent.
  if (!common::parse_json_strict(request.body, kMaxInventoryBodyBytes))
    return error_answer(400, "bad_request", "body is not JSON");
  auto body = request.json_body();
  if (!body || !has_keys_in_order(*body, {"protocolVersion", "reportId", "expectedRevision",
                                          "observedAtUnixMs", "clientVersion", "host"})) {
    return error_answer(400, "bad_request", "unexpected keys or key order");
  }
  const auto& version = (*body)["protocolVersion"];
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != kProtocolVersion) {
    return error_answer(400, "unsupported_protocol", "protocolVersion must be 1");
  }
  const auto& host = (*body)["host"];
  // Of the host only the keys and their order are checked, not the types of its members. The
  // observation time may be any integer, and neither it nor the client version is stored.
  if (!is_version_7((*body)["reportId"]) || !(*body)["expectedRevision"].is_number_unsigned() ||
      !(*body)["observedAtUnixMs"].is_number_integer() || !(*body)["clientVersion"].is_string() ||
      !has_keys_in_order(host, {"hostname", "operatingSystem", "architecture", "cpu", "memoryTotalBytes",
                                "storage", "gpus", "displays", "capabilities", "localPolicy"})) {
    return error_answer(400, "bad_request", "members have the wrong types");
  }
  // These conversions throw on a wrong type, so they must stay below the checks above.
  const auto report_id = (*body)["reportId"].get<std::string>();
  const auto expected = (*body)["expectedRevision"].get<std::uint64_t>();

  // Held from the revision comparison to the end, so two reports cannot both raise the revision
  // from the same expected value.
  std::lock_guard lock(state.mutex);
  // The token is looked up after the body checks, so a malformed report gets its 400 even with a
  // bad token.
  auto compute = sim_support::compute_for_bearer(state, request);
  if (!compute) return std::move(compute.error());
  SimCompute& reporter = **compute;
  // With the compute at revision 3, a report expecting 2 is answered 409 with currentRevision 3,
  // and nothing is stored. The sender can report again with that number.
  if (expected != reporter.inventory_revision) {
    auto answer = nlohmann::ordered_json::object();
    answer["code"] = "inventory_revision_conflict";
    answer["message"] = "the inventory is at another revision";
    answer["currentRevision"] = reporter.inventory_revision;
    return SimResponse::json(409, answer);
  }
  // The list mixes the reports of all computes, so the search runs from the back to find this
  // compute's newest one.
  const auto latest =
      std::find_if(state.accepted_inventories.rbegin(), state.accepted_inventories.rend(),
                   [&](const auto& entry) { return entry.compute_id == reporter.compute_id; });
  // A compute's first report counts as changed. After that only a different host raises the
  // revision: at 3, the same host leaves it at 3 and another host makes it 4.
  const bool changed = latest == state.accepted_inventories.rend() || latest->host != host;
  if (changed) ++reporter.inventory_revision;
  // Unchanged reports are kept as well, so consecutive entries of one compute can carry the same
  // revision.
  state.accepted_inventories.push_back({reporter.compute_id, report_id, reporter.inventory_revision, host});
  // The callback runs with state.mutex held, so routes that need the mutex wait until it returns.
  if (state.on_accepted) {
    state.on_accepted("inventory accepted from " + reporter.compute_id + ": revision " +
                      std::to_string(reporter.inventory_revision) + ", host " + host["hostname"].dump() +
                      ", capabilities " + host["capabilities"].dump() + ", local policy " +
                      host["localPolicy"].dump());
  }

  nlohmann::ordered_json answer;
  answer["protocolVersion"] = kProtocolVersion;
  answer["reportId"] = report_id;
  answer["revision"] = reporter.inventory_revision;
  answer["acceptedAtUnixMs"] = sim_support::unix_ms(std::chrono::system_clock::now());
  answer["contentChanged"] = changed;
  return SimResponse::json(200, answer);
}

}  // namespace

void register_inventory_routes(PlatformSimulator& sim, SimPlatformState& state) {
  sim.on("PUT", "/api/compute/inventory",
         [&state](const SimRequest& request) { return report_inventory(state, request); });
}

}  // namespace velkor::testing
