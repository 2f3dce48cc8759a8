#pragma once

// Enrolment: turning a machine without a stored compute state into a Compute of a workspace with an
// enrolment grant, and the answer checks that recovery shares with it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client_core/machine_identity_error.h"
#include "common/nkeys.h"
#include "compute_core/identity/api_error.h"
#include "compute_core/identity/credential_bundle.h"
#include "compute_core/identity/grant_proof.h"
#include "desktop_core/compute_supervisor.h"

namespace velkor::desktop_core {

// Probes the credential store, then, holding the daemon slot: refuses a machine that already has a
// state, makes a fresh machine key, posts the grant with its proof to `api_origin` (no bearer token),
// checks the answer, saves the state and seed, and starts the daemon. Finally empties the sign-in
// slot. On failure nothing local changes (a failed save may leave the new seed behind) and the
// sign-in stays. `owner_token` is the signed-in person's access token.
boost::asio::awaitable<std::expected<void, compute_core::ApiError>> enroll_machine(
    std::string api_origin, ComputeSupervisor& supervisor, std::string grant_token,
    std::optional<std::string> owner_token);

// The answer's protocol version is the profile's, the bundle is present, speaks control protocol 1
// and names the public key of `machine_key`; the bundle otherwise.
std::expected<compute_core::CredentialBundle, client_core::MachineIdentityError> check_grant_answer(
    const compute_core::ProofProfile& profile, std::uint32_t protocol_version,
    std::optional<compute_core::CredentialBundle> credentials, const common::NKeyPair& machine_key);

// A request with an owner token must come back with an owner and one without must not. The owner's
// user id when a token was given (even an empty one); nothing otherwise.
std::expected<std::optional<std::string>, client_core::MachineIdentityError> check_owner_answer(
    std::string_view profile_name, bool owner_token_given, const std::string& owner_user_id);

}  // namespace velkor::desktop_core
