// The simulated platform's machine-session routes: session challenges, their refresh and the
// SIGNALING credentials. They check a request the way the platform must: `protocolVersion` first,
// the body's keys and their order, a known and unused challenge for the right session, the Ed25519
// signature over the exact payload the challenge handed out (with the compute's public NKey), and the
// compute's current API token for the signaling credentials. Refusals carry a top-level
// {"code", "message"} body, as the machine path reads them.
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

using sim_support::append_proof_field;
using sim_support::error_answer;
using sim_support::random_hex;
using sim_support::random_token;
using sim_support::string_member;

// Opens each proof payload, followed by a zero byte, and so ties the signature to this one
// purpose. Changing it changes the bytes that the compute has to sign.
constexpr std::string_view kDomain = "velkor-compute-session-refresh-v1";
constexpr std::string_view kContext = "velkor-compute-session";
using sim_support::kProtocolVersion;
// How long a challenge is announced to live; the agent only reads it.
constexpr auto kChallengeLifetime = std::chrono::minutes(1);
// Limit handed to the strict reader, which runs before the ordered parse of the same body.
constexpr std::size_t kMaxSessionBodyBytes = 64 * 1024;

// The body as an object whose keys are exactly `keys` in that order, `protocolVersion` (the first)
// being 1; or the answer that refuses it.
std::expected<nlohmann::ordered_json, SimResponse> read_body(const SimRequest& request,
                                                             const std::vector<std::string_view>& keys) {
  // Even a valid token is refused here: the two routes that use this reader identify the machine
  // by its session and key instead.
  if (request.header("Authorization")) {
    return std::unexpected(error_answer(400, "bad_request", "session requests carry no bearer token"));
  }
  // Duplicate keys are refused by the strict reader; the ordered one shows the order sent.
  if (!common::parse_json_strict(request.body, kMaxSessionBodyBytes)) {
    return std::unexpected(error_answer(400, "bad_request", "body is not JSON"));
  }
  auto body = request.json_body();
  if (!body || !body->is_object())
    return std::unexpected(error_answer(400, "bad_request", "body is not an object"));
  // The version is looked up wherever it stands, so a wrong version is reported as such even when
  // the other keys differ too. Its position is settled by the key comparison below.
  const auto version = body->find("protocolVersion");
  if (version == body->end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() != kProtocolVersion) {
    return std::unexpected(error_answer(400, "unsupported_protocol", "protocolVersion must be 1"));
  }
  std::vector<std::string> sent;
  for (const auto& [key, value] : body->items()) sent.push_back(key);
  // The sizes are compared first because std::equal() takes its length from `sent` and would
  // otherwise read past the end of a shorter `keys`. Once this passes, callers can rely on each
  // listed key being present.
  if (sent.size() != keys.size() || !std::equal(sent.begin(), sent.end(), keys.begin())) {
    return std::unexpected(error_answer(400, "bad_request", "unexpected keys or key order"));
  }
  return std::move(*body);
}

// Holds state.mutex.
const SimOrganization* organization_of(const SimPlatformState& state, const SimCompute& compute) {
  // Null means that no organization has the compute's `org_id`; refuse_suspended() treats that
  // case as not suspended.
  for (const auto& org : state.organizations) {
    if (org.id == compute.org_id) return &org;
  }
  return nullptr;
}

// Nothing returned means the request may go on. Both callers ask only after the request has
// matched a machine session, so an unknown caller gets the session error and not the suspension.
// The caller must hold `state.mutex`, as the organizations are read here.
std::optional<SimResponse> refuse_suspended(const SimPlatformState& state, const SimCompute& compute) {
  const auto* org = organization_of(state, compute);
  if (org && org->suspended) {
    return error_answer(403, "organization_suspended", "the organization of this compute is suspended");
  }
  return std::nullopt;
}

// Matches the request to an enrolled compute, builds the payload to be signed and keeps a copy
// under the challenge id. refresh_session() later demands exactly these bytes back.
SimResponse create_challenge(SimPlatformState& state, const SimRequest& request) {
  auto body = read_body(request,
                        {"protocolVersion", "computeId", "sessionId", "publicNkey", "rotateConnectionEpoch"});
  if (!body) return std::move(body.error());
  auto compute_id = string_member(*body, "computeId");
  auto session_id = string_member(*body, "sessionId");
  auto public_nkey = string_member(*body, "publicNkey");
  const auto rotate = body->find("rotateConnectionEpoch");
  // `rotate` is dereferenced without an end check because read_body() has proven the key present.
  if (!compute_id || !session_id || !public_nkey || !rotate->is_boolean()) {
    return error_answer(400, "bad_request", "members have the wrong types");
  }

  std::lock_guard lock(state.mutex);
  const auto found = state.computes.find(*compute_id);
  // An unknown compute, a wrong session and a wrong key share one answer, so the reply does not
  // tell which of them failed.
  if (found == state.computes.end() || found->second.session_id != *session_id ||
      found->second.public_nkey != *public_nkey) {
    return error_answer(403, "unknown_session", "no such machine session");
  }
  const SimCompute& compute = found->second;
  if (auto refused = refuse_suspended(state, compute)) return std::move(*refused);

  SimPlatformState::Challenge challenge;
  const std::string challenge_id = "chl-" + random_hex(8);
  // The nonce is drawn before anything is stored, so a failed draw leaves the state as it was.
  auto nonce = common::random_bytes(32);
  if (!nonce) return error_answer(500, "internal", "cannot draw a nonce");
  std::string epoch(8, '\0');
  // Writes the epoch as eight bytes, most significant first: the shift falls from 56 at i = 0 to 0
  // at i = 7. Epoch 258 becomes six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) epoch[i] = static_cast<char>(compute.connection_epoch >> (56 - 8 * i));

  // The payload is the domain, a zero byte and eight fields in fixed order: origin, context,
  // compute id, session id, challenge id, nonce, current epoch and the rotate flag. The order is
  // part of what gets signed.
  challenge.payload.assign(kDomain);
  challenge.payload.push_back('\0');
  append_proof_field(challenge.payload, state.api_origin);
  append_proof_field(challenge.payload, kContext);
  append_proof_field(challenge.payload, compute.compute_id);
  append_proof_field(challenge.payload, compute.session_id);
  append_proof_field(challenge.payload, challenge_id);
  append_proof_field(challenge.payload, common::as_text(*nonce));
  append_proof_field(challenge.payload, epoch);
  // The explicit length of 1 matters for the false case: a view built from "\x00" alone would stop
  // at the zero byte and yield an empty field.
  append_proof_field(challenge.payload,
                     rotate->get<bool>() ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
  challenge.compute_id = compute.compute_id;
  challenge.session_id = compute.session_id;
  challenge.rotate = rotate->get<bool>();
  // The target epoch is fixed when the challenge is issued: at epoch 7 it is 8 with rotation and 7
  // without. The signed payload carries the current epoch, 7 in both cases.
  challenge.next_epoch = compute.connection_epoch + (challenge.rotate ? 1 : 0);

  nlohmann::ordered_json answer;
  answer["protocolVersion"] = kProtocolVersion;
  answer["challengeId"] = challenge_id;
  answer["proofPayload"] = common::encode_base64url(common::as_bytes(challenge.payload));
  answer["expiresAtUnixMs"] = sim_support::unix_ms(std::chrono::system_clock::now() + kChallengeLifetime);
  // The move stands after the answer is built, because encoding `proofPayload` still reads the
  // challenge. Earlier challenges of the same session stay open beside the new one.
  state.challenges[challenge_id] = std::move(challenge);
  return SimResponse::json(200, answer);
}

// Checks the returned proof against the stored challenge, then against the compute's key, and only
// then changes the epoch and the API token.
SimResponse refresh_session(SimPlatformState& state, const SimRequest& request) {
  auto body = read_body(request, {"protocolVersion", "challengeId", "signature", "proofPayload"});
  if (!body) return std::move(body.error());
  auto challenge_id = string_member(*body, "challengeId");
  auto signature_text = string_member(*body, "signature");
  auto payload_text = string_member(*body, "proofPayload");
  if (!challenge_id || !signature_text || !payload_text) {
    return error_answer(400, "bad_request", "members have the wrong types");
  }
  auto signature = common::decode_base64url(*signature_text);
  auto payload = common::decode_base64url(*payload_text);
  if (!signature || !payload)
    return error_answer(400, "bad_request", "signature or payload is not canonical base64url");

  std::lock_guard lock(state.mutex);
  const auto challenge = state.challenges.find(*challenge_id);
  // The `{id}` of the path must be the session for which the challenge was issued. This is tested
  // before the challenge is erased, so a request under the wrong session does not use it up.
  const auto session = request.params.find("id");
  if (challenge == state.challenges.end() || session == request.params.end() ||
      challenge->second.session_id != session->second) {
    return error_answer(403, "unknown_challenge", "no such challenge for this session");
  }
  // A challenge is answered once, whatever the outcome.
  const SimPlatformState::Challenge issued = challenge->second;
  // `issued` had to be copied first, as erasing invalidates the iterator. From here on each
  // refusal costs the challenge, and another attempt needs a new one.
  state.challenges.erase(challenge);
  // Comparing the bytes before the signature rules out a valid signature over some other payload,
  // such as that of an earlier challenge.
  if (common::as_text(*payload) != issued.payload) {
    return error_answer(403, "proof_mismatch", "the payload is not the one this challenge handed out");
  }
  // The compute is looked up again because its session may have been replaced or removed since the
  // challenge was issued.
  const auto found = state.computes.find(issued.compute_id);
  if (found == state.computes.end() || found->second.session_id != issued.session_id) {
    return error_answer(403, "unknown_session", "no such machine session");
  }
  SimCompute& compute = found->second;
  // The key comes from the compute's record, not from the request, so the signature proves
  // possession of the enrolled key.
  auto key = common::NKeyPair::from_public_key(compute.public_nkey);
  if (!key || !key->verify(*payload, *signature)) {
    return error_answer(401, "invalid_signature", "the proof signature does not verify");
  }
  // Asked again here, since the organization may have been suspended after the challenge was
  // handed out.
  if (auto refused = refuse_suspended(state, compute)) return std::move(*refused);
  // max() keeps the epoch from going back. Two rotating challenges issued at epoch 7 both carry 8,
  // so answering both ends at 8, and a late answer carrying 8 leaves an epoch of 9 alone.
  if (issued.rotate) compute.connection_epoch = std::max(compute.connection_epoch, issued.next_epoch);
  // Overwriting the token ends the previous one, as bearer lookups compare with the compute's
  // current value.
  compute.api_access_token = random_token();
  return SimResponse::json(200, sim_support::credential_bundle(state, compute));
}

SimResponse signaling_credentials(SimPlatformState& state, const SimRequest& request) {
  std::lock_guard lock(state.mutex);
  auto compute = sim_support::compute_for_bearer(state, request);
  if (!compute) return std::move(compute.error());
  // Tested after the bearer token, so an unauthenticated request learns nothing about the server.
  if (!state.nats) return error_answer(503, "signaling_unavailable", "no SIGNALING server runs");
  // One expiry serves both the JWT and `natsExpiresAtUnixMs`, so the announced time matches the
  // one used for minting.
  const auto expires = std::chrono::system_clock::now() + sim_support::kTokenLifetime;
  auto jwt = state.nats->mint_user_jwt((*compute)->public_nkey, expires);
  if (!jwt) return error_answer(500, "internal", "cannot mint a user JWT");
  nlohmann::ordered_json answer;
  answer["natsUrl"] = state.nats->url();
  answer["natsUserJwt"] = *jwt;
  answer["natsExpiresAtUnixMs"] = sim_support::unix_ms(expires);
  answer["computeId"] = (*compute)->compute_id;
  return SimResponse::json(200, answer);
}

}  // namespace

// The name in `{id}` must stay the key that refresh_session() looks up in the parameters. `state`
// is captured by reference and must outlive these routes.
void register_session_routes(PlatformSimulator& sim, SimPlatformState& state) {
  sim.on("POST", "/api/compute/session-challenges",
         [&state](const SimRequest& request) { return create_challenge(state, request); });
  sim.on("POST", "/api/compute/sessions/{id}/refresh",
         [&state](const SimRequest& request) { return refresh_session(state, request); });
  sim.on("POST", "/api/compute/signaling-credentials",
         [&state](const SimRequest& request) { return signaling_credentials(state, request); });
}

}  // namespace velkor::testing
