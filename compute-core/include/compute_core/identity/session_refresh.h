// The machine-session refresh: ask the platform for a challenge, check every field of the proof
// payload it composed against what this machine knows, sign the payload with the machine NKey and
// exchange the signature for fresh credentials. Neither request carries a bearer token: the signed
// proof is the only authentication, so a machine whose API token has expired can still refresh.
//
// `refresh_session_with_retry` wraps one attempt in the retry loop the daemon runs at start, on
// every rotation or resync of its connection epoch, and before its API token expires. It writes
// nothing: the daemon applies the bundle to its state (`apply_credentials`) and saves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "client_core/machine_identity_error.h"
#include "common/base64.h"
#include "common/nkeys.h"
#include "compute_core/identity/api_error.h"
#include "compute_core/identity/challenge_proof.h"
#include "compute_core/identity/credential_bundle.h"
#include "runtime/clock.h"

namespace velkor::compute_core {

inline constexpr std::uint32_t kSessionProtocolVersion = 1;
// The only control protocol version this build speaks.
inline constexpr std::uint32_t kControlProtocolVersion = 1;

// The first wait of the retry loop, doubled after each wait up to the ceiling; the ceiling also caps
// a Retry-After.
inline constexpr std::chrono::seconds kRefreshInitialBackoff{1};
inline constexpr std::chrono::seconds kRefreshMaxBackoff{60};

// The machine session as the persisted state holds it at the start of an attempt.
struct MachineSession {
  std::string compute_id;
  std::string session_id;
  std::uint64_t connection_epoch = 0;
};

// Reads the daemon's current state; called at the start of every attempt, so an attempt always
// works on what the state says then.
using MachineSessionSource = std::function<MachineSession()>;

// The daemon's side of a suspension met by a rotation: it logs the suspension and tells every
// executor, and returns once they have reacted.
class SuspensionNotifier {
 public:
  virtual ~SuspensionNotifier() = default;
  virtual boost::asio::awaitable<void> notify_organization_suspended(
      const client_core::MachineIdentityError& error) = 0;
};

// The body of the refresh request, keys in this order on the wire.
struct SessionRefreshRequest {
  std::uint32_t protocol_version = kSessionProtocolVersion;
  std::string challenge_id;
  std::string signature;      // sign_proof over the decoded payload
  std::string proof_payload;  // the challenge's text exactly as received
};

// POST "/api/compute/sessions/{session}/refresh" (the session id encoded as one path segment).
boost::asio::awaitable<std::expected<CredentialBundle, client_core::MachineIdentityError>>
refresh_credentials(client_core::ApiClient api, std::string session_id, SessionRefreshRequest request);

// One attempt: challenge, proof check, signature, refresh, then the bundle's checks (control protocol
// version, same compute/session/key, epoch greater than the observed one with rotation, equal
// without).
boost::asio::awaitable<std::expected<CredentialBundle, client_core::MachineIdentityError>>
request_session_challenge(client_core::ApiClient api, const common::NKeyPair& machine_key,
                          std::string compute_id, std::string session_id, std::int64_t persisted_epoch,
                          bool rotate);

// Repeats attempts until a bundle or a failure that waiting cannot mend, waiting on `clock` between
// them (1, 2, 4 ... 60 s; a Retry-After may lengthen one wait up to 60 s). Ends with `SessionDenied`
// around the failure that stopped it, or `EpochOutOfRange` for a persisted epoch beyond the signed
// 64-bit range. A rotation that meets a suspended organization tells `executors` once (unless
// `paused` says they already know) and keeps waiting. `machine_key`, `executors` and `clock` are
// borrowed for the whole call; the caller ends it by cancelling the awaiting task.
boost::asio::awaitable<std::expected<CredentialBundle, ApiError>> refresh_session_with_retry(
    client_core::ApiClient api, const common::NKeyPair& machine_key, MachineSessionSource state,
    SuspensionNotifier& executors, bool rotate, bool paused, runtime::Clock& clock);

}  // namespace velkor::compute_core
