#pragma once

// What enrolment and recovery share: the grant request and its answer, the answer checks and the
// store steps they run on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client_core/api_origin.h"
#include "client_core/machine_identity_error.h"
#include "common/nkeys.h"
#include "compute_core/identity/api_error.h"
#include "compute_core/identity/credential_bundle.h"
#include "compute_core/identity/grant_proof.h"
#include "compute_core/identity/persisted_compute_state.h"
#include "desktop_core/compute_supervisor.h"

namespace velkor::desktop_core::onboarding_detail {

// The answer to an enrolment or recovery, as the platform sends it.
struct GrantAnswer {
  std::uint32_t protocol_version = 0;
  std::optional<compute_core::CredentialBundle> credentials;
  std::string owner_user_id;
};

// An object with exactly `protocolVersion`, `credentials` (absent or null: none) and `ownerUserId`
// (a string, never null), or an array of those three values in this order. `record_name` names the
// answer in the reader's messages ("EnrollmentResponse").
std::expected<GrantAnswer, std::string> decode_grant_answer(const nlohmann::json& json,
                                                            std::string_view record_name);

// The grant request body, keys in this order: protocolVersion, grantToken, publicNkey, clientNonce,
// signature, ownerToken ("" without an owner token).
nlohmann::ordered_json grant_request_body(const compute_core::ProofProfile& profile,
                                          std::string_view grant_token, const compute_core::GrantProof& proof,
                                          const std::optional<std::string>& owner_token);

// A checked answer: the bundle and the owner that `check_owner_answer` gave.
struct GrantedIdentity {
  compute_core::CredentialBundle bundle;
  std::optional<std::string> owner;
};

// Posts the grant request to `path` without a bearer token, decodes the answer and runs both checks.
boost::asio::awaitable<std::expected<GrantedIdentity, client_core::MachineIdentityError>> exchange_grant(
    client_core::ApiClient api, std::string path, const compute_core::ProofProfile& profile,
    std::string record_name, const common::NKeyPair& machine_key, std::string grant_token,
    compute_core::GrantProof proof, std::optional<std::string> owner_token);

// The store's operations on the blocking pool.
boost::asio::awaitable<std::expected<void, compute_core::StoreError>> probe_store(
    ComputeSupervisor& supervisor);
// Builds the new state from the bundle and saves it (seed first, then the file).
boost::asio::awaitable<std::expected<compute_core::PersistedComputeState, compute_core::ApiError>>
save_new_state(ComputeSupervisor& supervisor, std::string api_origin, const common::NKeyPair& machine_key,
               std::optional<std::string> owner, const compute_core::CredentialBundle& bundle);

}  // namespace velkor::desktop_core::onboarding_detail
