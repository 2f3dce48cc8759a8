/*
 * Renews the machine's credentials by answering a challenge from the platform, and repeats the
 * attempt while the failure is temporary. One attempt asks for a challenge, checks its payload
 * against the expected session, signs it, exchanges the signature for a bundle and checks that
 * bundle before returning it. The retry loop reads the session anew before each attempt, sorts
 * errors into waiting, suspension and final denial, and doubles its waiting time up to a limit.
 */
#include "compute_core/identity/session_refresh.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_core/platform_request.h"
#include "common/json.h"
#include "common/log.h"
#include "compute_core/identity/credential_bundle.h"
#include "compute_core/identity/grant_proof.h"
#include "compute_core_internal.h"
#include "identity_internal.h"

namespace velkor::compute_core {

namespace {

using client_core::ApiClient;
using client_core::MachineIdentityError;

constexpr std::string_view kChallengePath = "/api/compute/session-challenges";
constexpr std::string_view kPayloadName = "challenge proof payload";

struct SessionChallengeResponse {
  std::uint32_t protocol_version = 0;
  std::string challenge_id;
  std::string proof_payload;
  std::int64_t expires_at_unix_ms = 0;  // read, not acted on: the machine sets no expiry of its own
};

// Unknown members are refused and all four known ones are required, so a changed reply fails here
// rather than being half understood.
std::expected<SessionChallengeResponse, std::string> decode_challenge_response(const nlohmann::json& json) {
  if (auto known = common::reject_unknown_fields(
          json, {"protocolVersion", "challengeId", "proofPayload", "expiresAtUnixMs"});
      !known) {
    return std::unexpected(known.error().text());
  }
  SessionChallengeResponse out;
  auto version = common::required_field<std::uint32_t>(json, "protocolVersion");
  if (!version) return std::unexpected(version.error().text());
  auto challenge_id = common::required_field<std::string>(json, "challengeId");
  if (!challenge_id) return std::unexpected(challenge_id.error().text());
  auto payload = common::required_field<std::string>(json, "proofPayload");
  if (!payload) return std::unexpected(payload.error().text());
  auto expires = common::required_field<std::int64_t>(json, "expiresAtUnixMs");
  if (!expires) return std::unexpected(expires.error().text());
  out.protocol_version = *version;
  out.challenge_id = std::move(*challenge_id);
  out.proof_payload = std::move(*payload);
  out.expires_at_unix_ms = *expires;
  return out;
}

// The platform is still answering an earlier challenge of this machine: a transient refusal.
bool challenge_in_progress(const MachineIdentityError& error) {
  // Status and code must both match; another conflict is not taken for a temporary one.
  const auto code = client_core::api_error_code(error);
  return code && code->first == kConflictStatus && code->second == "challenge_in_progress";
}

std::string wait_text(std::chrono::seconds wait) {
  return std::to_string(wait.count()) + "s";
}

}  // namespace

// Sends the proof payload along with its signature; the reply is decoded as a full credential
// bundle.
boost::asio::awaitable<std::expected<CredentialBundle, MachineIdentityError>> refresh_credentials(
    ApiClient api, std::string session_id, SessionRefreshRequest request) {
  nlohmann::ordered_json body;
  body["protocolVersion"] = request.protocol_version;
  body["challengeId"] = request.challenge_id;
  body["signature"] = request.signature;
  body["proofPayload"] = request.proof_payload;
  // The session id comes from the platform: encoded as one segment it cannot reach another route.
  client_core::PlatformCall call{
      "POST", "/api/compute/sessions/" + client_core::encode_path_segment(session_id) + "/refresh",
      std::nullopt, std::move(body)};
  co_return co_await client_core::platform_request(std::move(api), std::move(call), decode_credential_bundle);
}

// Performs one attempt without retrying. The key is held by reference across suspension points, so
// the caller must keep it alive until the coroutine finishes.
boost::asio::awaitable<std::expected<CredentialBundle, MachineIdentityError>> request_session_challenge(
    ApiClient api, const common::NKeyPair& machine_key, std::string compute_id, std::string session_id,
    std::int64_t persisted_epoch, bool rotate) {
  // Kept for the comparison after the refresh, together with compute_id and session_id, which is
  // why those are copied into the requests rather than moved.
  const std::string public_nkey = machine_key.public_key();
  nlohmann::ordered_json body;
  body["protocolVersion"] = kSessionProtocolVersion;
  body["computeId"] = compute_id;
  body["sessionId"] = session_id;
  body["publicNkey"] = public_nkey;
  body["rotateConnectionEpoch"] = rotate;
  // Arguments of a co_await'ed call are built as named values first: g++ 12 mishandles temporaries
  // that carry strings into a coroutine's frame.
  client_core::PlatformCall call{"POST", std::string(kChallengePath), std::nullopt, std::move(body)};
  auto challenge = co_await client_core::platform_request(api, std::move(call), decode_challenge_response);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  // Checked before the payload is interpreted, since another version could give it a different
  // layout.
  if (challenge->protocol_version != kSessionProtocolVersion) {
    co_return protocol_error("unsupported challenge protocol version " +
                             std::to_string(challenge->protocol_version));
  }

  // The signature covers the decoded bytes while the text itself is sent back; canonical base64url
  // ensures that the two correspond.
  auto payload = decode_base64url(challenge->proof_payload, kPayloadName);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // The payload was written by the other side, so it is compared with this session's own values
  // before the key signs it. On success the result is the epoch the platform observed, needed
  // again below.
  auto observed = check_challenge_proof(*payload, api.origin, compute_id, session_id, challenge->challenge_id,
                                        persisted_epoch, rotate);
  if (!observed) co_return std::unexpected(std::move(observed.error()));
  auto signature = sign_proof(machine_key, *payload);
  if (!signature) co_return std::unexpected(std::move(signature.error()));

  // The payload text can be moved now because decoding it was its last use here.
  SessionRefreshRequest refresh{kSessionProtocolVersion, challenge->challenge_id, std::move(*signature),
                                std::move(challenge->proof_payload)};
  auto bundle = co_await refresh_credentials(api, session_id, std::move(refresh));
  if (!bundle) co_return std::unexpected(std::move(bundle.error()));

  // A bundle that decodes can still be unusable, so the version, the identity and the epoch are
  // each tested before it is returned.
  if (bundle->control_protocol_version != kControlProtocolVersion) {
    co_return protocol_error("unsupported control protocol version " +
                             std::to_string(bundle->control_protocol_version));
  }
  if (bundle->compute_id != compute_id || bundle->session_id != session_id ||
      bundle->public_nkey != public_nkey) {
    co_return protocol_error("refreshed credentials identify a different machine session");
  }
  // With an observed epoch of 7, a rotating refresh accepts 8 or 9 but not 7, while a plain
  // refresh accepts only 7.
  const auto observed_epoch = static_cast<std::uint64_t>(*observed);
  const bool epoch_ok =
      rotate ? bundle->connection_epoch > observed_epoch : bundle->connection_epoch == observed_epoch;
  if (!epoch_ok) {
    co_return protocol_error("refreshed connection epoch " + std::to_string(bundle->connection_epoch) +
                             " contradicts observed epoch " + std::to_string(observed_epoch));
  }
  co_return std::move(*bundle);
}

// Ends only with a bundle or a final error; there is no limit on attempts. `machine_key`,
// `executors` and `clock` are references and must outlive the coroutine. `paused` tells whether
// the executors have already been informed of a suspension.
boost::asio::awaitable<std::expected<CredentialBundle, ApiError>> refresh_session_with_retry(
    ApiClient api, const common::NKeyPair& machine_key, MachineSessionSource state,
    SuspensionNotifier& executors, bool rotate, bool paused, runtime::Clock& clock) {
  const auto log = common::logger(kDaemonLogTarget);
  std::chrono::seconds backoff = kRefreshInitialBackoff;
  if (paused) {
    // The executors already know of the suspension: give the platform a moment before asking again.
    co_await clock.sleep_for(backoff);
    backoff *= 2;
  }
  for (;;) {
    // The delay belongs to this round alone, so a longer wait asked for by the platform does not
    // enlarge the backoff itself.
    std::chrono::seconds delay = backoff;
    // Fetched in each round, so a session changed during the wait is used by the next attempt.
    const MachineSession session = state();
    // The request takes a signed epoch. A value of 2^63 or more would turn negative in the cast
    // below, and waiting would not cure it, so the loop ends.
    if (session.connection_epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      co_return std::unexpected(ApiError(ApiError::EpochOutOfRange{}));
    }
    auto attempt =
        co_await request_session_challenge(api, machine_key, session.compute_id, session.session_id,
                                           static_cast<std::int64_t>(session.connection_epoch), rotate);
    if (attempt) co_return std::move(*attempt);
    const MachineIdentityError& error = attempt.error();

    bool retry = false;
    if (const auto* limited = error.get_if<MachineIdentityError::RateLimited>()) {
      if (limited->retry_after_seconds) {
        // The limit is applied while the number is still unsigned, so a huge value cannot overflow
        // the signed seconds.
        const auto asked = std::chrono::seconds(
            std::min<std::uint64_t>(*limited->retry_after_seconds, kRefreshMaxBackoff.count()));
        // The platform can lengthen the wait but not shorten it: with a backoff of 4s, a request
        // for 10s gives 10s and one for 1s gives 4s, provided the limit is at least 10s.
        delay = std::max(delay, asked);
      }
      retry = true;
    } else if (error.is<MachineIdentityError::Transport>() || challenge_in_progress(error)) {
      retry = true;
    } else if (client_core::is_organization_suspended(error)) {
      // Only a rotating refresh waits out a suspension; a plain one returns the denial to its
      // caller at once.
      if (!rotate) co_return std::unexpected(ApiError(ApiError::SessionDenied{error}));
      if (!paused) {
        // Sent once per call at most, since the flag then stays set; the flag also lowers later
        // retry messages from warning to debug.
        co_await executors.notify_organization_suspended(error);
        paused = true;
      } else {
        log->debug(
            "{}", common::log_fields("organization still suspended; retrying", {{"wait", wait_text(delay)}}));
      }
    } else {
      // Errors not recognised above are final. ApiError::text() then advises recovery for them.
      co_return std::unexpected(ApiError(ApiError::SessionDenied{error}));
    }

    if (retry) {
      const std::string text = error.text();
      if (paused) {
        log->debug("{}", common::log_fields("session refresh still paused; retrying",
                                            {{"error", text}, {"wait", wait_text(delay)}}));
      } else {
        log->warn("{}", common::log_fields("session refresh failed; retrying", {{"error", text}}));
      }
    }
    // Reached by temporary failures and by suspensions alike, so both wait before the next
    // attempt.
    co_await clock.sleep_for(delay);
    // With an initial 2s and a limit of 60s, for example, the waits would run 2, 4, 8, 16, 32 and
    // then stay at 60.
    backoff = std::min(backoff * 2, kRefreshMaxBackoff);
  }
}

}  // namespace velkor::compute_core
