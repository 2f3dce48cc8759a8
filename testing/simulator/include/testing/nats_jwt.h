#pragma once

// Minting of NATS v2 JWTs for tests: an operator (self-signed), accounts signed by the operator and
// users signed by an account. Format: base64url(header) "." base64url(claims) "." base64url(signature),
// header {"typ":"JWT","alg":"ed25519-nkey"}, the signature an Ed25519 NKey signature of the first two
// parts; "jti" is the unpadded base32 SHA-256 of the claims without "jti".

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/nkeys.h"

namespace velkor::testing {

struct NatsPermissions {
  std::vector<std::string> publish_allow;
  std::vector<std::string> publish_deny;
  std::vector<std::string> subscribe_allow;
  std::vector<std::string> subscribe_deny;
};

struct JwtTimes {
  std::optional<std::chrono::system_clock::time_point> issued_at;  // empty: now
  std::optional<std::chrono::system_clock::time_point> expires;    // empty: no "exp"
};

// The operator's own JWT (issuer and subject are the operator). `system_account` names the
// account public key the server uses as its system account, when given.
std::expected<std::string, std::string> mint_operator_jwt(const common::NKeyPair& operator_key,
                                                          std::string_view name,
                                                          std::optional<std::string> system_account = {},
                                                          JwtTimes times = {});

// An account JWT signed by the operator; connection and subscription limits are unlimited.
std::expected<std::string, std::string> mint_account_jwt(const common::NKeyPair& operator_key,
                                                         std::string_view account_public_key,
                                                         std::string_view name, JwtTimes times = {});

// A user JWT signed by the account for the user's public NKey ("U...").
std::expected<std::string, std::string> mint_user_jwt(const common::NKeyPair& account_key,
                                                      std::string_view user_public_key, std::string_view name,
                                                      JwtTimes times = {},
                                                      const NatsPermissions& permissions = {});

struct DecodedJwt {
  nlohmann::json header;
  nlohmann::json claims;
};

// Decodes a JWT and checks its signature against the public key in "iss".
std::expected<DecodedJwt, std::string> decode_nats_jwt(std::string_view jwt);

}  // namespace velkor::testing
