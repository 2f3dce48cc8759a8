#pragma once

// The machine's credentials as the platform returns them (enrolment, recovery, session refresh).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace velkor::compute_core {

// The machine's credentials as enrolment, recovery and session refresh return them. The token and
// the two expiry times live only in memory and are never persisted.
struct CredentialBundle {
  std::string compute_id;
  std::string org_id;
  std::string workspace_id;
  std::string public_nkey;
  std::string session_id;
  std::string api_access_token;
  std::int64_t api_access_expires_at_unix_ms = 0;
  std::string nats_user_jwt;
  std::int64_t nats_expires_at_unix_ms = 0;
  std::vector<std::string> nats_servers;
  std::uint64_t connection_epoch = 0;
  std::uint64_t inventory_revision = 0;
  std::uint32_t control_protocol_version = 0;

  bool operator==(const CredentialBundle&) const = default;
};

// Decodes an answer strictly: all thirteen camelCase members are required and any other key fails
// the whole answer with "unknown field `{}`, expected {}". Expiry times are signed 64-bit integers; a
// fraction or a value beyond the range is refused. The detail is the reader's message.
enum class CredentialBundleErrorKind { kMalformed };
std::string_view kind_text(CredentialBundleErrorKind kind);
using CredentialBundleError = common::Error<CredentialBundleErrorKind>;

std::expected<CredentialBundle, CredentialBundleError> decode_credential_bundle(const nlohmann::json& json);

}  // namespace velkor::compute_core
