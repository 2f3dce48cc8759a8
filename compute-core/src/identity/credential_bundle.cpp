/*
 * Turns the platform's JSON credential reply into a CredentialBundle, stopping at the first fault.
 * An inner reader reports faults as plain text, and the outer function wraps that text in the
 * malformed kind. Session refresh hands the decoder to the request layer, so a bundle arrives
 * complete or not at all.
 */
#include "compute_core/identity/credential_bundle.h"

#include <optional>
#include <utility>

#include "common/json.h"

namespace velkor::compute_core {

namespace {

std::expected<CredentialBundle, std::string> read_credential_bundle(const nlohmann::json& json) {
  // Unknown names are refused before a value is read, so a member added by the platform fails
  // decoding until it is listed here.
  if (auto known = common::reject_unknown_fields(
          json, {"computeId", "orgId", "workspaceId", "publicNkey", "sessionId", "apiAccessToken",
                 "apiAccessExpiresAtUnixMs", "natsUserJwt", "natsExpiresAtUnixMs", "natsServers",
                 "connectionEpoch", "inventoryRevision", "controlProtocolVersion"});
      !known) {
    return std::unexpected(known.error().text());
  }

  CredentialBundle bundle;
  std::optional<std::string> failure;
  // The first failure sticks: later calls return at once, so the error names the earliest bad
  // field in call order. T comes from the bundle member, which therefore fixes the JSON type
  // demanded.
  auto read = [&]<class T>(const char* key, T& field) {
    if (failure) return;
    auto decoded = common::required_field<T>(json, key);
    if (!decoded) {
      failure = decoded.error().text();
      return;
    }
    field = std::move(*decoded);
  };
  read("computeId", bundle.compute_id);
  read("orgId", bundle.org_id);
  read("workspaceId", bundle.workspace_id);
  read("publicNkey", bundle.public_nkey);
  read("sessionId", bundle.session_id);
  read("apiAccessToken", bundle.api_access_token);
  read("apiAccessExpiresAtUnixMs", bundle.api_access_expires_at_unix_ms);
  read("natsUserJwt", bundle.nats_user_jwt);
  read("natsExpiresAtUnixMs", bundle.nats_expires_at_unix_ms);
  read("natsServers", bundle.nats_servers);
  read("connectionEpoch", bundle.connection_epoch);
  read("inventoryRevision", bundle.inventory_revision);
  read("controlProtocolVersion", bundle.control_protocol_version);
  if (failure) return std::unexpected(std::move(*failure));
  return bundle;
}

}  // namespace

std::string_view kind_text(CredentialBundleErrorKind) {
  return {};
}

std::expected<CredentialBundle, CredentialBundleError> decode_credential_bundle(const nlohmann::json& json) {
  auto bundle = read_credential_bundle(json);
  if (!bundle) return common::fail(CredentialBundleErrorKind::kMalformed, std::move(bundle.error()));
  return std::move(*bundle);
}

}  // namespace velkor::compute_core
