// The platform's description of a compute (GET /api/compute/identity), asked with the compute's API
// token, in each of the shapes a test asks for, with a count of requests.
#include <mutex>
#include <string>

#include "testing/sim_platform.h"

#include "sim_support.h"

namespace velkor::testing {

namespace {

using nlohmann::ordered_json;

ordered_json sim_named_ref(const std::string& id, const std::string& name) {
  return ordered_json{{"id", id}, {"name", name}};
}

// Holds state.mutex.
ordered_json sim_owner_of(const SimPlatformState& state, const std::string& user_id) {
  // Null tells the caller that the compute has no owner, and the caller then leaves the member
  // out.
  if (user_id.empty()) return nullptr;
  if (user_id == state.user.id) {
    return ordered_json{
        {"userId", user_id}, {"displayName", state.user.display_name}, {"email", state.user.email}};
  }
  // Users other than the configured one get details derived from their id: "u7" is shown as "User
  // u7".
  return ordered_json{
      {"userId", user_id}, {"displayName", "User " + user_id}, {"email", user_id + "@example.com"}};
}

// Holds state.mutex.
SimResponse describe_compute(SimPlatformState& state, const SimCompute& compute) {
  const auto& identity = state.machine_identity;
  // The two error modes answer here; the other three share the body built below and change it near
  // the end.
  switch (identity.mode) {
    case SimIdentityMode::kNotFound:
      return sim_support::error_answer(404, "not_found", "no such route");
    case SimIdentityMode::kUnavailable:
      return sim_support::error_answer(503, "unavailable", "the directory is unavailable");
    case SimIdentityMode::kFull:
    case SimIdentityMode::kNoOwner:
    case SimIdentityMode::kBadBody:
      break;
  }
  const auto named = identity.compute_names.find(compute.compute_id);
  // A test can set the name; otherwise compute "cmp-1" is called "Machine cmp-1".
  const std::string compute_name =
      named != identity.compute_names.end() ? named->second : "Machine " + compute.compute_id;
  // Both names stay empty when the organization or workspace is not in the state, but their ids
  // are still sent.
  std::string org_name;
  std::string workspace_name;
  for (const auto& org : state.organizations) {
    // Workspaces are searched only inside the compute's own organization, so an equal workspace id
    // elsewhere has no effect.
    if (org.id != compute.org_id) continue;
    org_name = org.name;
    for (const auto& workspace : org.workspaces) {
      if (workspace.id == compute.workspace_id) workspace_name = workspace.name;
    }
  }
  ordered_json body;
  // Members the agent does not read ride along at every level, as a newer platform would send them.
  body["protocolVersion"] = sim_support::kProtocolVersion;
  body["compute"] = sim_named_ref(compute.compute_id, compute_name);
  body["compute"]["connectionEpoch"] = compute.connection_epoch;
  body["organization"] = sim_named_ref(compute.org_id, org_name);
  body["workspace"] = sim_named_ref(compute.workspace_id, workspace_name);
  ordered_json owner = sim_owner_of(state, compute.owner_user_id);
  // This mode sends an explicit null even if an owner is stored, whereas a compute with no owner
  // outside this mode has no "owner" member at all.
  if (identity.mode == SimIdentityMode::kNoOwner) {
    body["owner"] = nullptr;
  } else if (!owner.is_null()) {
    body["owner"] = std::move(owner);
  }
  // Done last, so the missing compute id is the only difference from the full answer.
  if (identity.mode == SimIdentityMode::kBadBody) body["compute"].erase("id");
  return SimResponse::json(200, body);
}

}  // namespace

void register_identity_routes(PlatformSimulator& sim, SimPlatformState& state) {
  sim.on("GET", "/api/compute/identity", [&state](const SimRequest& request) {
    std::lock_guard lock(state.mutex);
    // Counted before the token check, so refused requests count too. The token is checked before
    // the mode applies, so a bad token is refused as such even in the error modes.
    ++state.machine_identity.requests;
    auto compute = sim_support::compute_for_bearer(state, request);
    if (!compute) return std::move(compute.error());
    return describe_compute(state, **compute);
  });
}

}  // namespace velkor::testing
