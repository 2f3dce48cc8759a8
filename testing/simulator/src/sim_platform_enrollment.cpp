// The simulated platform's enrolment and recovery routes. They check a request the way the platform
// must: the body's keys and their order, the grant proof's signature over the payload rebuilt from the
// body (with the simulator's own origin), and a grant that is known and not yet used.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/nkeys.h"
#include "testing/nats_server.h"
#include "testing/sim_platform.h"

#include "sim_support.h"

namespace velkor::testing {

namespace {

using sim_support::error_answer;
using sim_support::random_hex;
using sim_support::random_token;
using sim_support::string_member;

// How the two kinds of signed grant request separate their payloads.
struct GrantProfile {
  // Opens the signed payload, ended by a zero byte instead of preceded by a length.
  std::string_view domain;
  // Follows the origin in the payload as a length-prefixed field.
  std::string_view context;
};
// Both strings differ between the profiles, so a proof signed for enrolment does not verify as a
// recovery proof, or the other way round.
constexpr GrantProfile kEnrollmentProfile{"velkor-compute-enrollment-v2", "velkor-compute-enrollment"};
constexpr GrantProfile kRecoveryProfile{"velkor-compute-recovery-v2", "velkor-compute-recovery"};

using sim_support::kProtocolVersion;
constexpr std::size_t kMaxEnrollmentBodyBytes = 64 * 1024;

// Writes the length as four bytes, highest first, and then the bytes: a 32-byte nonce is preceded
// by 00 00 00 20. The lengths fix where each field ends, so "ab" then "c" gives other bytes than
// "a" then "bc".
void append_proof_bytes(common::Bytes& out, common::ByteView bytes) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The grant request as the agent must send it.
struct GrantRequest {
  std::string grant_token;
  std::string public_nkey;
  std::string client_nonce;
  std::string signature;
  std::string owner_token;
};

// The body, or the answer that refuses it.
std::expected<GrantRequest, SimResponse> read_grant_request(const SimRequest& request) {
  if (request.header("Authorization")) {
    return std::unexpected(error_answer(400, "bad_request", "grant requests carry no bearer token"));
  }
  // Duplicate keys are refused by the strict reader; the ordered one shows the order sent.
  if (!common::parse_json_strict(request.body, kMaxEnrollmentBodyBytes)) {
    return std::unexpected(error_answer(400, "bad_request", "body is not a JSON object"));
  }
  const auto body = request.json_body();
  // An array or a number can be well-formed JSON too, so the type is settled before the members
  // are walked.
  if (!body || !body->is_object()) {
    return std::unexpected(error_answer(400, "bad_request", "body is not a JSON object"));
  }
  static constexpr std::array<std::string_view, 6> kKeys = {"protocolVersion", "grantToken", "publicNkey",
                                                            "clientNonce",     "signature",  "ownerToken"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : body->items()) keys.push_back(key);
  // The size comparison must come first: std::equal reads as many entries of kKeys as there are
  // keys, and would run past the array if the body had more than six.
  if (keys.size() != kKeys.size() || !std::equal(keys.begin(), keys.end(), kKeys.begin())) {
    return std::unexpected(error_answer(400, "bad_request",
                                        "keys must be protocolVersion, grantToken, publicNkey, clientNonce, "
                                        "signature, ownerToken in this order"));
  }
  // The body is const, and operator[] on a const object needs the key to exist. The exact key
  // match above guarantees that.
  const auto& version = (*body)["protocolVersion"];
  // The type test comes before get, and it also refuses -1, 1.0 and "1".
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != kProtocolVersion) {
    return std::unexpected(error_answer(400, "unsupported_protocol", "protocolVersion must be 1"));
  }
  GrantRequest out;
  auto grant = string_member(*body, "grantToken");
  auto nkey = string_member(*body, "publicNkey");
  auto nonce = string_member(*body, "clientNonce");
  auto signature = string_member(*body, "signature");
  auto owner = string_member(*body, "ownerToken");
  if (!grant || !nkey || !nonce || !signature || !owner) {
    return std::unexpected(error_answer(400, "bad_request", "every member is a string"));
  }
  return GrantRequest{std::move(*grant), std::move(*nkey), std::move(*nonce), std::move(*signature),
                      std::move(*owner)};
}

// Rebuilds the signed payload from the request and checks the signature with the named key.
std::optional<SimResponse> verify_proof(const GrantRequest& request, const GrantProfile& profile,
                                        std::string_view origin) {
  auto grant = common::decode_base64url(request.grant_token);
  auto nonce = common::decode_base64url(request.client_nonce);
  auto signature = common::decode_base64url(request.signature);
  // Grant token and nonce must each decode to 32 bytes. The signature only has to decode here; its
  // length is left to the verification.
  if (!grant || grant->size() != 32 || !nonce || nonce->size() != 32 || !signature) {
    return error_answer(400, "bad_request", "grant token, nonce or signature is not canonical base64url");
  }
  auto key = common::NKeyPair::from_public_key(request.public_nkey);
  if (!key || key->type() != common::NKeyType::kUser) {
    return error_answer(400, "bad_request", "publicNkey is not a user NKey");
  }
  // The payload is the domain, a zero byte, and then six length-prefixed fields: origin, context,
  // grant token, public key, nonce and owner digest. Grant token and nonce go in decoded, the
  // public key as the text that was sent. A signer must use the same order and forms, or the
  // signature does not verify.
  common::Bytes payload(profile.domain.begin(), profile.domain.end());
  payload.push_back(0x00);
  append_proof_bytes(payload, common::as_bytes(origin));
  append_proof_bytes(payload, common::as_bytes(profile.context));
  append_proof_bytes(payload, *grant);
  append_proof_bytes(payload, common::as_bytes(request.public_nkey));
  append_proof_bytes(payload, *nonce);
  if (request.owner_token.empty()) {
    // A request without an owner still adds the sixth field, as four zero bytes of length and no
    // content. The absence of an owner is therefore covered by the signature as well.
    append_proof_bytes(payload, {});
  } else {
    auto digest = common::sha256(common::as_bytes(request.owner_token));
    if (!digest) return error_answer(500, "internal", "cannot digest the owner token");
    append_proof_bytes(payload, *digest);
  }
  if (!key->verify(payload, *signature)) {
    return error_answer(401, "invalid_proof", "the grant proof does not verify");
  }
  // An empty result means the proof holds; a value is the refusal to send back.
  return std::nullopt;
}

// The user behind an owner token, or "" for none or an unknown one. Holds state.mutex.
std::string owner_of(const SimPlatformState& state, const std::string& owner_token) {
  // An unknown token gives the same result as no token, so it does not refuse the request:
  // enroll() then stores a compute without an owner.
  if (owner_token.empty()) return {};
  const auto it = state.access_tokens.find(owner_token);
  return it == state.access_tokens.end() ? std::string() : it->second;
}

// The owner is passed separately from the compute because the answer names the user behind this
// request's token, which in a recovery can differ from the compute's stored owner.
SimResponse grant_answer(SimPlatformState& state, const SimCompute& compute, const std::string& owner) {
  nlohmann::ordered_json body;
  body["protocolVersion"] = kProtocolVersion;
  body["credentials"] = sim_support::credential_bundle(state, compute);
  body["ownerUserId"] = owner;
  return SimResponse::json(200, body);
}

SimResponse enroll(SimPlatformState& state, const SimRequest& http) {
  auto request = read_grant_request(http);
  if (!request) return std::move(request.error());
  // One lock spans the lookup, the erase and the new compute, so two requests with the same grant
  // cannot both succeed. The body is read before it, as that needs no shared state.
  std::lock_guard lock(state.mutex);
  // Comes before the grant is looked up, so a request with a bad proof does not use the grant up.
  if (auto refused = verify_proof(*request, kEnrollmentProfile, state.api_origin)) return std::move(*refused);
  const auto grant = state.enrollment_grants.find(request->grant_token);
  if (grant == state.enrollment_grants.end()) {
    return error_answer(403, "grant_invalid", "the enrollment grant is unknown or already used");
  }
  SimCompute compute;
  compute.compute_id = "cmp-" + random_hex(8);
  compute.org_id = grant->second.first;
  compute.workspace_id = grant->second.second;
  compute.public_nkey = request->public_nkey;
  compute.session_id = "ses-" + random_hex(8);
  compute.owner_user_id = owner_of(state, request->owner_token);
  compute.api_access_token = random_token();
  // Erasing ends the life of the iterator, so organization and workspace have to be copied out of
  // the grant before this.
  state.enrollment_grants.erase(grant);
  state.computes[compute.compute_id] = compute;
  return grant_answer(state, compute, compute.owner_user_id);
}

SimResponse recover(SimPlatformState& state, const SimRequest& http) {
  auto request = read_grant_request(http);
  if (!request) return std::move(request.error());
  std::lock_guard lock(state.mutex);
  if (auto refused = verify_proof(*request, kRecoveryProfile, state.api_origin)) return std::move(*refused);
  const auto grant = state.recovery_grants.find(request->grant_token);
  // An unknown grant and a grant whose compute does not exist both end at computes.end() and share
  // one refusal. The conditional also keeps grant->second from being read at the end iterator.
  const auto compute =
      grant == state.recovery_grants.end() ? state.computes.end() : state.computes.find(grant->second);
  if (compute == state.computes.end()) {
    return error_answer(403, "grant_invalid", "the recovery grant is unknown or already used");
  }
  state.recovery_grants.erase(grant);
  // The machine's key may be new; its old session and tokens end with the recovery.
  SimCompute& recovered = compute->second;
  recovered.public_nkey = request->public_nkey;
  recovered.session_id = "ses-" + random_hex(8);
  recovered.api_access_token = random_token();
  recovered.connection_epoch += 1;
  const std::string owner = owner_of(state, request->owner_token);
  // Without a known owner token the compute keeps its earlier owner, while the answer still
  // carries an empty ownerUserId.
  if (!owner.empty()) recovered.owner_user_id = owner;
  return grant_answer(state, recovered, owner);
}

}  // namespace

// Both routes share the request format and the proof check; they differ in the profile and in the
// grant map they consult.
void register_enrollment_routes(PlatformSimulator& sim, SimPlatformState& state) {
  sim.on("POST", "/api/compute/enrollments",
         [&state](const SimRequest& request) { return enroll(state, request); });
  sim.on("POST", "/api/compute/recoveries",
         [&state](const SimRequest& request) { return recover(state, request); });
}

}  // namespace velkor::testing
