#pragma once

// The platform's session-grant signing for tests: an Ed25519 key with its key id, its public key as a
// JWK of the platform key set, and grants (compact JWS, "session-grant+jwt") signed with it. Tests of
// admission mint good grants with `mint` and bad ones by editing `grant_header` / `grant_claims` before
// `sign`, or by editing the signed text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.h"

namespace velkor::testing {

// What the platform writes into one grant.
struct SessionGrantFields {
  std::string issuer;       // the API origin, e.g. the simulator's origin
  std::string instance_id;  // `iid`
  std::string user_id = "user-2";
  std::string name = "Grace Hopper";
  std::string session_id = "sess-1";
  std::vector<std::string> caps = {"input", "clipboard"};
  // `ice`: a JSON array of {urls, username, credential}; null leaves the member out.
  nlohmann::ordered_json ice = nullptr;
  // Wall-clock seconds of `nbf`; `exp` is `not_before` + `lifetime`. Zero: the system clock's now.
  std::int64_t not_before_unix_s = 0;
  std::chrono::seconds lifetime{300};
};

class SessionGrantSigner {
 public:
  // A fresh random key.
  static std::expected<SessionGrantSigner, std::string> create(std::string kid);

  const std::string& kid() const { return kid_; }
  // The public key, unpadded base64url: a JWK's `x`.
  std::string public_x() const;
  // {"kty":"OKP","crv":"Ed25519","kid":...,"x":...,"alg":"EdDSA","use":"sig"}
  nlohmann::ordered_json jwk() const;

  // {"alg":"EdDSA","typ":"session-grant+jwt","kid":kid()}
  nlohmann::ordered_json grant_header() const;
  // exp, nbf, iat, aud ("velkor-target"), iss, sub, name, sid, iid, caps and, when given, ice.
  static nlohmann::ordered_json grant_claims(const SessionGrantFields& fields);

  // base64url(header) "." base64url(claims) "." base64url(Ed25519 signature of the first two parts).
  std::string sign(const nlohmann::ordered_json& header, const nlohmann::ordered_json& claims) const;
  // Signs exactly the given text (the part of a compact JWS before its last dot).
  std::string signature_of(std::string_view signed_part) const;

  std::string mint(const SessionGrantFields& fields) const {
    return sign(grant_header(), grant_claims(fields));
  }

 private:
  SessionGrantSigner(std::string kid, common::Ed25519Seed seed, common::Ed25519PublicKey public_key)
      : kid_(std::move(kid)), seed_(seed), public_key_(public_key) {}

  std::string kid_;
  common::Ed25519Seed seed_;
  common::Ed25519PublicKey public_key_;
};

}  // namespace velkor::testing
