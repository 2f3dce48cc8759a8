/*
 * Gives the simulator's routes their common error answers, random ids, proof encoding and bearer
 * lookup. A request's token is matched against the computes in the shared platform state, and
 * credential_bundle turns a compute into the JSON an agent receives. Both read that state under
 * the caller's lock and change nothing in it.
 */
#include "sim_support.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "testing/nats_server.h"

namespace velkor::testing::sim_support {

SimResponse error_answer(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["message"] = message;
  return SimResponse::json(status, body);
}

std::string random_hex(std::size_t bytes) {
  auto drawn = common::random_bytes(bytes);
  return drawn ? common::lower_hex(*drawn) : std::string();
}

std::string random_token() {
  // 32 bytes become 43 characters without padding; a failed draw gives an empty string, as in
  // random_hex.
  auto drawn = common::random_bytes(32);
  return drawn ? common::encode_base64url(*drawn) : std::string();
}

void append_proof_field(std::string& out, std::string_view bytes) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // The highest byte goes first: 300 bytes give 00 00 01 2C before the data. The prefix keeps
  // field borders apart, so "ab", "c" and "a", "bc" encode differently.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  out.append(bytes);
}

std::int64_t unix_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::expected<SimCompute*, SimResponse> compute_for_bearer(SimPlatformState& state,
                                                           const SimRequest& request) {
  const auto authorization = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // A bare "Bearer " is refused here, so an empty token never reaches the comparison below and
  // cannot match a compute whose token is empty.
  if (!authorization || !authorization->starts_with(kBearer) || authorization->size() == kBearer.size()) {
    return std::unexpected(error_answer(401, "unauthorized", "a bearer token is required"));
  }
  const std::string_view token = std::string_view(*authorization).substr(kBearer.size());
  // The loop binds by reference because the returned pointer must point into state.computes, not
  // at a copy.
  for (auto& [id, compute] : state.computes) {
    if (compute.api_access_token == token) return &compute;
  }
  return std::unexpected(error_answer(401, "unauthorized", "unknown or expired API token"));
}

nlohmann::ordered_json credential_bundle(const SimPlatformState& state, const SimCompute& compute) {
  // The agent accepts only control protocol 1.
  constexpr std::uint32_t kControlProtocolVersion = 1;
  // One clock reading serves both expiries, and nats_expires goes into the JWT as well as the
  // bundle, so the two agree.
  const auto now = std::chrono::system_clock::now();
  const auto api_expires = now + state.api_token_lifetime;
  const auto nats_expires = now + state.nats_token_lifetime;
  std::string jwt;
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  if (state.nats) {
    // jwt stays empty when no server runs or minting fails; natsServers is empty only without a
    // server.
    if (auto minted = state.nats->mint_user_jwt(compute.public_nkey, nats_expires)) jwt = std::move(*minted);
    servers.push_back(state.nats->url());
  }
  nlohmann::ordered_json bundle;
  bundle["computeId"] = compute.compute_id;
  bundle["orgId"] = compute.org_id;
  bundle["workspaceId"] = compute.workspace_id;
  bundle["publicNkey"] = compute.public_nkey;
  bundle["sessionId"] = compute.session_id;
  bundle["apiAccessToken"] = compute.api_access_token;
  bundle["apiAccessExpiresAtUnixMs"] = unix_ms(api_expires);
  bundle["natsUserJwt"] = jwt;
  bundle["natsExpiresAtUnixMs"] = unix_ms(nats_expires);
  bundle["natsServers"] = servers;
  bundle["connectionEpoch"] = compute.connection_epoch;
  bundle["inventoryRevision"] = compute.inventory_revision;
  bundle["controlProtocolVersion"] = kControlProtocolVersion;
  return bundle;
}

std::optional<std::string> string_member(const nlohmann::ordered_json& body, const char* key) {
  const auto it = body.find(key);
  // find gives end() for a body that is not an object, and the type test keeps get from throwing
  // on a number or null.
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace velkor::testing::sim_support
