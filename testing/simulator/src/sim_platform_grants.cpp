// The simulated platform's routes of a container start: registry pull tokens (registry JWTs when the
// state holds a signer), the registry's token service that refuses everyone, and the create-time
// exchange. They check a request the way the platform must: the bearer is the current API token of the
// compute that owns the Instance and the request has no body. Refusals carry a top-level
// {"code", "message"} body, as the machine path reads them.
#include <chrono>
#include <mutex>
#include <string>

#include "testing/sim_platform.h"

#include "sim_support.h"

namespace velkor::testing {

namespace {

using sim_support::error_answer;

// How long a pull token is announced to live; the agent only passes it on.
constexpr auto kPullTokenLifetime = std::chrono::minutes(5);

// The Instance's grants for the request's compute, or the answer that refuses the request. Holds
// state.mutex.
std::expected<SimPlatformState::InstanceGrants*, SimResponse> grants_for(SimPlatformState& state,
                                                                         const SimRequest& request) {
  auto compute = sim_support::compute_for_bearer(state, request);
  if (!compute) return std::unexpected(std::move(compute.error()));
  if (!request.body.empty())
    return std::unexpected(error_answer(400, "bad_request", "this request has no body"));
  const auto id = request.params.find("id");
  const auto grants =
      id == request.params.end() ? state.instance_grants.end() : state.instance_grants.find(id->second);
  if (grants == state.instance_grants.end() || grants->second.compute_id != (*compute)->compute_id) {
    return std::unexpected(error_answer(404, "instance_not_found", "no such Instance on this compute"));
  }
  return &grants->second;
}

nlohmann::ordered_json env_object(const std::map<std::string, std::string>& env) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : env) out[key] = value;
  return out;
}

SimResponse pull_token(SimPlatformState& state, const SimRequest& request) {
  std::lock_guard lock(state.mutex);
  auto grants = grants_for(state, request);
  if (!grants) return std::move(grants.error());
  const auto now = std::chrono::system_clock::now();
  std::string token = sim_support::random_token();
  auto expires = now + kPullTokenLifetime;
  if (state.registry_tokens) {
    auto minted =
        mint_registry_token(*state.registry_tokens, (*grants)->compute_id, (*grants)->repository, now);
    if (!minted) return error_answer(500, "internal_error", minted.error());
    token = std::move(minted->token);
    expires = minted->expires;
  }
  state.issued_pull_tokens.push_back(token);
  nlohmann::ordered_json answer;
  answer["token"] = token;
  answer["expiresAtUnixMs"] = sim_support::unix_ms(expires);
  answer["registry"] = (*grants)->registry;
  answer["repository"] = (*grants)->repository;
  return SimResponse::json(200, answer);
}

SimResponse create_exchange(SimPlatformState& state, const SimRequest& request) {
  std::lock_guard lock(state.mutex);
  auto grants = grants_for(state, request);
  if (!grants) return std::move(grants.error());
  const auto& g = **grants;
  if (g.connection_unavailable) {
    return error_answer(409, "connection_unavailable", "the Instance's connection is not ready yet");
  }
  nlohmann::ordered_json answer;
  answer["grantToken"] =
      g.grant_token ? nlohmann::ordered_json(*g.grant_token) : nlohmann::ordered_json(nullptr);
  answer["platformEnv"] = env_object(g.platform_env);
  answer["launchEnv"] = env_object(g.launch_env);
  answer["secretEnv"] = env_object(g.secret_env);
  return SimResponse::json(200, answer);
}

}  // namespace

void register_instance_grant_routes(PlatformSimulator& sim, SimPlatformState& state) {
  sim.on("POST", "/api/compute/instances/{id}/registry-pull-token",
         [&state](const SimRequest& request) { return pull_token(state, request); });
  sim.on("GET", kRegistryRealmPath, [](const SimRequest&) {
    return error_answer(401, "unauthorized", "registry tokens come with the Instance's start");
  });
  sim.on("POST", "/api/compute/instances/{id}/bootstrap-grants",
         [&state](const SimRequest& request) { return create_exchange(state, request); });
}

}  // namespace velkor::testing
