// The platform's session-grant key set, in each of the shapes a test asks for, with a count of fetches.
#include <mutex>
#include <string>

#include "common/base64.h"
#include "common/crypto.h"
#include "testing/sim_platform.h"

#include "sim_support.h"

namespace velkor::testing {

namespace {

using nlohmann::ordered_json;

// An Ed25519 public key nobody signs with.
std::string unrelated_public_x() {
  common::Ed25519Seed seed{};
  // A fixed seed gives the same key on each call. The fallback has 43 characters, the length of 32
  // bytes in unpadded base64url.
  seed.fill(7);
  auto key = common::ed25519_public_key(seed);
  return key ? common::encode_base64url(*key) : std::string(43, 'A');
}

// Entries that give no usable Ed25519 key: two other key types, another curve, and two Ed25519
// entries whose x is missing or null.
ordered_json foreign_entries() {
  return ordered_json::array({
      {{"kty", "RSA"}, {"kid", "rsa-1"}, {"n", "0vx7agoebGcQSuuPiLJXZpt"}, {"e", "AQAB"}},
      {{"kty", "EC"},
       {"kid", "ec-1"},
       {"crv", "P-256"},
       {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
       {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}},
      {{"kty", "OKP"}, {"kid", "x25519-1"}, {"crv", "X25519"}, {"x", unrelated_public_x()}},
      {{"kty", "OKP"}, {"kid", "no-x-1"}, {"crv", "Ed25519"}},
      {{"kty", "OKP"}, {"kid", "null-x-1"}, {"crv", "Ed25519"}, {"x", nullptr}},
  });
}

SimResponse key_set(const SimPlatformJwks& jwks) {
  ordered_json keys = ordered_json::array();
  switch (jwks.mode) {
    case SimJwksMode::kValid:
    case SimJwksMode::kNotFoundWithValidSet:
      keys = jwks.keys;
      break;
    case SimJwksMode::kEmpty:
      break;
    case SimJwksMode::kNonOkp:
      keys = foreign_entries();
      // The real keys come last, so a reader finds them only if it skips the foreign entries
      // instead of giving up on them.
      for (const auto& key : jwks.keys) keys.push_back(key);
      break;
    case SimJwksMode::kPaddedX:
      // Each key is copied, so the stored set keeps its unpadded x.
      for (ordered_json key : jwks.keys) {
        key["x"] = key["x"].get<std::string>() + "=";
        keys.push_back(std::move(key));
      }
      break;
    case SimJwksMode::kDuplicateKid:
      for (const auto& key : jwks.keys) {
        ordered_json stand_in = key;
        stand_in["x"] = unrelated_public_x();
        // The wrong key goes first under the same kid, so a reader that stops at the first match
        // cannot verify the real signer's grants.
        keys.push_back(std::move(stand_in));
        keys.push_back(key);
      }
      break;
    case SimJwksMode::kServerError:
      return sim_support::error_answer(500, "internal_error", "the key set is unavailable");
    case SimJwksMode::kHang:
      return SimResponse::hang();
  }
  // The 404 carries the same body as the valid answer, so only the status tells the two apart.
  const int status = jwks.mode == SimJwksMode::kNotFoundWithValidSet ? 404 : 200;
  return SimResponse::json(status, {{"keys", std::move(keys)}});
}

}  // namespace

void register_platform_jwks_routes(PlatformSimulator& sim, SimPlatformState& state) {
  sim.on("GET", "/api/signaling/platform-jwks", [&state](const SimRequest&) {
    std::lock_guard lock(state.mutex);
    // Counted before the mode is looked at, so failed and hanging fetches are included.
    ++state.platform_jwks.fetches;
    return key_set(state.platform_jwks);
  });
}

}  // namespace velkor::testing
