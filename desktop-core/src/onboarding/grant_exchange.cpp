#include "onboarding/grant_exchange.h"

#include <utility>

#include "client_core/platform_request.h"
#include "common/json.h"
#include "compute_core/identity/credential_bundle.h"
#include "compute_core/identity/persisted_state.h"
#include "compute_core/identity/session_refresh.h"
#include "desktop_core/enrollment.h"

namespace velkor::desktop_core::onboarding_detail {

namespace {

using client_core::MachineIdentityError;
using compute_core::CredentialBundle;

constexpr std::size_t kGrantAnswerFields = 3;

std::expected<std::optional<CredentialBundle>, std::string> decode_credentials(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<CredentialBundle>{};
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + std::string(common::json_type_name(value)) +
                           ", expected struct CredentialBundle");
  }
  auto bundle = compute_core::decode_credential_bundle(value);
  if (!bundle) return std::unexpected(bundle.error().text());
  return std::optional<CredentialBundle>(std::move(*bundle));
}

}  // namespace

std::expected<GrantAnswer, std::string> decode_grant_answer(const nlohmann::json& json,
                                                            std::string_view record_name) {
  GrantAnswer answer;
  if (json.is_array()) {
    if (json.size() != kGrantAnswerFields) {
      return std::unexpected("invalid length " + std::to_string(json.size()) + ", expected struct " +
                             std::string(record_name) + " with 3 elements");
    }
    auto version = common::decode_json_value<std::uint32_t>(json[0]);
    if (!version) return std::unexpected(version.error().text());
    auto credentials = decode_credentials(json[1]);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    auto owner = common::decode_json_value<std::string>(json[2]);
    if (!owner) return std::unexpected(owner.error().text());
    return GrantAnswer{*version, std::move(*credentials), std::move(*owner)};
  }
  if (!json.is_object()) {
    return std::unexpected("invalid type: " + std::string(common::json_type_name(json)) +
                           ", expected struct " + std::string(record_name));
  }
  if (auto known = common::reject_unknown_fields(json, {"protocolVersion", "credentials", "ownerUserId"});
      !known) {
    return std::unexpected(known.error().text());
  }
  auto version = common::required_field<std::uint32_t>(json, "protocolVersion");
  if (!version) return std::unexpected(version.error().text());
  answer.protocol_version = *version;
  if (const auto credentials = json.find("credentials"); credentials != json.end()) {
    auto decoded = decode_credentials(*credentials);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    answer.credentials = std::move(*decoded);
  }
  auto owner = common::required_field<std::string>(json, "ownerUserId");
  if (!owner) return std::unexpected(owner.error().text());
  answer.owner_user_id = std::move(*owner);
  return answer;
}

nlohmann::ordered_json grant_request_body(const compute_core::ProofProfile& profile,
                                          std::string_view grant_token, const compute_core::GrantProof& proof,
                                          const std::optional<std::string>& owner_token) {
  nlohmann::ordered_json body;
  body["protocolVersion"] = profile.protocol_version;
  body["grantToken"] = grant_token;
  body["publicNkey"] = proof.public_nkey;
  body["clientNonce"] = proof.client_nonce;
  body["signature"] = proof.signature;
  body["ownerToken"] = owner_token.value_or("");
  return body;
}

boost::asio::awaitable<std::expected<GrantedIdentity, MachineIdentityError>> exchange_grant(
    client_core::ApiClient api, std::string path, const compute_core::ProofProfile& profile,
    std::string record_name, const common::NKeyPair& machine_key, std::string grant_token,
    compute_core::GrantProof proof, std::optional<std::string> owner_token) {
  client_core::PlatformCall call{"POST", std::move(path), std::nullopt,
                                 grant_request_body(profile, grant_token, proof, owner_token)};
  auto answer = co_await client_core::platform_request(
      std::move(api), std::move(call),
      [&record_name](const nlohmann::json& json) { return decode_grant_answer(json, record_name); });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto bundle =
      check_grant_answer(profile, answer->protocol_version, std::move(answer->credentials), machine_key);
  if (!bundle) co_return std::unexpected(std::move(bundle.error()));
  auto owner = check_owner_answer(profile.name, owner_token.has_value(), answer->owner_user_id);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  co_return GrantedIdentity{std::move(*bundle), std::move(*owner)};
}

boost::asio::awaitable<std::expected<void, compute_core::StoreError>> probe_store(
    ComputeSupervisor& supervisor) {
  co_return co_await supervisor.blocking().run(
      [&store = supervisor.store()] { return store.probe_seed_store(); });
}

boost::asio::awaitable<std::expected<compute_core::PersistedComputeState, compute_core::ApiError>>
save_new_state(ComputeSupervisor& supervisor, std::string api_origin, const common::NKeyPair& machine_key,
               std::optional<std::string> owner, const CredentialBundle& bundle) {
  co_return co_await supervisor.blocking().run([&] {
    return compute_core::build_persisted_state(
        api_origin, machine_key, std::move(owner), bundle,
        [&store = supervisor.store()](const compute_core::PersistedComputeState& state) {
          return store.save_persisted_state(state);
        });
  });
}

}  // namespace velkor::desktop_core::onboarding_detail

namespace velkor::desktop_core {

using client_core::MachineIdentityError;
using compute_core::CredentialBundle;

std::expected<CredentialBundle, MachineIdentityError> check_grant_answer(
    const compute_core::ProofProfile& profile, std::uint32_t protocol_version,
    std::optional<CredentialBundle> credentials, const common::NKeyPair& machine_key) {
  auto refuse = [](std::string message) {
    return std::unexpected(MachineIdentityError(MachineIdentityError::Protocol{std::move(message)}));
  };
  if (protocol_version != profile.protocol_version) {
    return refuse("unsupported " + std::string(profile.name) + " protocol version " +
                  std::to_string(protocol_version));
  }
  if (!credentials) return refuse("response is missing the credential bundle");
  if (credentials->control_protocol_version != compute_core::kControlProtocolVersion) {
    return refuse("unsupported control protocol version " +
                  std::to_string(credentials->control_protocol_version));
  }
  if (credentials->public_nkey != machine_key.public_key()) {
    return refuse("credential bundle names a different public NKey");
  }
  return std::move(*credentials);
}

std::expected<std::optional<std::string>, MachineIdentityError> check_owner_answer(
    std::string_view profile_name, bool owner_token_given, const std::string& owner_user_id) {
  if (owner_token_given && owner_user_id.empty()) {
    return std::unexpected(MachineIdentityError(MachineIdentityError::Protocol{
        "server returned no owner for a " + std::string(profile_name) + " with a sign-in"}));
  }
  if (!owner_token_given && !owner_user_id.empty()) {
    return std::unexpected(MachineIdentityError(MachineIdentityError::Protocol{
        "server returned an owner for a " + std::string(profile_name) + " with no sign-in"}));
  }
  if (!owner_token_given) return std::optional<std::string>{};
  return std::optional<std::string>(owner_user_id);
}

}  // namespace velkor::desktop_core
