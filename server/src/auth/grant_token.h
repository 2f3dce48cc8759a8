#pragma once
// Reading and checking a session grant in compact JWS form. The texts returned on failure describe the
// fault without repeating the grant's values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "server/auth/session_auth.h"

namespace velkor::server {

inline constexpr std::string_view kSessionGrantType = "session-grant+jwt";
inline constexpr std::string_view kSessionGrantAudience = "velkor-target";

struct GrantHeader {
  std::string alg;  // one of the JWS algorithm names
  std::optional<std::string> typ;
  std::optional<std::string> kid;
};

// The header: everything before the second-last dot, unpadded base64url of a JSON object whose `alg`
// names a JWS algorithm.
std::expected<GrantHeader, std::string> read_grant_header(std::string_view token);

// The signature (EdDSA only, against `key`), the registered claims at `now_unix_s` (exp, nbf with
// kGrantClockLeeway; aud; iss against `issuer`) and the shape of the payload.
std::expected<SessionGrantClaims, std::string> verify_grant(std::string_view token, const GrantHeader& header,
                                                            common::ByteView key, std::int64_t now_unix_s,
                                                            std::string_view issuer);

// The payload's members that admission keeps; the registered claims are not read here.
std::expected<SessionGrantClaims, std::string> decode_grant_claims(const nlohmann::json& payload);

}  // namespace velkor::server
