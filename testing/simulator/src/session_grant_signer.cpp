/*
 * Makes session-grant tokens signed with a fresh Ed25519 key. create() draws a random seed and
 * derives the public key, jwk() describes that key for a key set, and sign() joins the encoded
 * header and claims and appends the signature. jwk() and grant_header() carry the same kid_, which
 * lets a verifier pair a token with its key. sign() takes header and claims as given, so a caller
 * can change either before signing.
 */
#include "testing/session_grant_signer.h"

#include "common/base64.h"

namespace velkor::testing {

namespace {

std::string part(const nlohmann::ordered_json& json) {
  return common::encode_base64url(common::as_bytes(json.dump()));
}

}  // namespace

std::expected<SessionGrantSigner, std::string> SessionGrantSigner::create(std::string kid) {
  common::Ed25519Seed seed{};
  if (auto random = common::random_bytes(seed); !random) return std::unexpected(random.error().message);
  auto public_key = common::ed25519_public_key(seed);
  if (!public_key) return std::unexpected(public_key.error().message);
  return SessionGrantSigner(std::move(kid), seed, *public_key);
}

std::string SessionGrantSigner::public_x() const {
  return common::encode_base64url(public_key_);
}

nlohmann::ordered_json SessionGrantSigner::jwk() const {
  return {{"kty", "OKP"},    {"crv", "Ed25519"}, {"kid", kid_},
          {"x", public_x()}, {"alg", "EdDSA"},   {"use", "sig"}};
}

nlohmann::ordered_json SessionGrantSigner::grant_header() const {
  return {{"alg", "EdDSA"}, {"typ", "session-grant+jwt"}, {"kid", kid_}};
}

nlohmann::ordered_json SessionGrantSigner::grant_claims(const SessionGrantFields& fields) {
  // Zero stands for "start now"; another value fixes the start, so a not-before of 1000 with a
  // lifetime count of 60 gives nbf and iat 1000 and exp 1060.
  const std::int64_t now = fields.not_before_unix_s != 0
                               ? fields.not_before_unix_s
                               : std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  nlohmann::ordered_json claims;
  claims["exp"] = now + fields.lifetime.count();
  claims["nbf"] = now;
  claims["iat"] = now;
  claims["aud"] = "velkor-target";
  claims["iss"] = fields.issuer;
  claims["sub"] = fields.user_id;
  claims["name"] = fields.name;
  claims["sid"] = fields.session_id;
  claims["iid"] = fields.instance_id;
  claims["caps"] = fields.caps;
  if (!fields.ice.is_null()) claims["ice"] = fields.ice;
  return claims;
}

std::string SessionGrantSigner::sign(const nlohmann::ordered_json& header,
                                     const nlohmann::ordered_json& claims) const {
  // The signature covers the encoded text including the dot, so these exact bytes must go into the
  // token.
  std::string signed_part = part(header) + "." + part(claims);
  return signed_part + "." + signature_of(signed_part);
}

std::string SessionGrantSigner::signature_of(std::string_view signed_part) const {
  auto signature = common::ed25519_sign(seed_, common::as_bytes(signed_part));
  // Signing with a valid seed does not fail; an empty signature would only make the grant fail to verify.
  return signature ? common::encode_base64url(*signature) : std::string();
}

}  // namespace velkor::testing
