/*
 * Mints and checks NATS JWTs, which form a chain: an operator key signs itself and accounts, and
 * an account key signs users. The three mint functions first check that each key has the type its
 * role needs, then build the "nats" claims and leave the common claims, the id and the signature
 * to sign_claims(). decode_nats_jwt() goes the other way, from text to parsed header and claims,
 * and verifies the signature with the issuer key named in the token. Failures come back as error
 * text.
 */
#include "testing/nats_jwt.h"

namespace velkor::testing {
namespace {

using common::as_bytes;
using nlohmann::ordered_json;

// Fractions are cut off, not rounded: 1.9 s after the epoch gives 1.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Header and claims encoded, "jti" filled in, and the whole signed by `issuer`.
std::expected<std::string, std::string> sign_claims(const common::NKeyPair& issuer, std::string_view subject,
                                                    std::string_view name, const JwtTimes& times,
                                                    ordered_json nats) {
  ordered_json claims;
  // ordered_json keeps insertion order, so this placeholder holds the first place for the id, and
  // the later assignment fills it without moving it.
  claims["jti"] = "";
  claims["iat"] = unix_seconds(times.issued_at.value_or(std::chrono::system_clock::now()));
  claims["iss"] = issuer.public_key();
  claims["name"] = name;
  claims["sub"] = subject;
  // Without an expiry the claim is left out altogether, and the token does not expire.
  if (times.expires) claims["exp"] = unix_seconds(*times.expires);
  claims["nats"] = std::move(nats);

  // The id is the digest of the claims without it.
  ordered_json without_id = claims;
  // The key itself has to go, since an empty "jti" would still be part of the hashed text.
  without_id.erase("jti");
  auto digest = common::sha256(as_bytes(without_id.dump()));
  if (!digest) return std::unexpected("cannot hash JWT claims: " + digest.error().message);
  claims["jti"] = common::encode_base32(*digest);

  const ordered_json header = {{"typ", "JWT"}, {"alg", "ed25519-nkey"}};
  std::string jwt = common::encode_base64url(as_bytes(header.dump())) + "." +
                    common::encode_base64url(as_bytes(claims.dump()));
  // The signature covers the encoded text "header.claims", including the dot, not the JSON. Any
  // change to either part after this point would invalidate it.
  auto signature = issuer.sign(as_bytes(jwt));
  if (!signature) return std::unexpected("cannot sign JWT: " + signature.error().message());
  return jwt + "." + common::encode_base64url(*signature);
}

// Parsing the key comes first, so a malformed key and a well-formed key of another role give
// different errors. `role` only opens the message, as in "subject key has the wrong type".
std::expected<void, std::string> expect_type(std::string_view public_key, common::NKeyType type,
                                             std::string_view role) {
  auto key = common::NKeyPair::from_public_key(public_key);
  if (!key) return std::unexpected(std::string(role) + " key is invalid: " + key.error().message());
  if (key->type() != type) return std::unexpected(std::string(role) + " key has the wrong type");
  return {};
}

// An empty list is left out instead of written as []. Two empty lists give {}, because the value
// starts as an object and not as null; the server reads a missing "allow" as no restriction.
ordered_json permission(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  ordered_json out = ordered_json::object();
  if (!allow.empty()) out["allow"] = allow;
  if (!deny.empty()) out["deny"] = deny;
  return out;
}

}  // namespace

// The operator is both issuer and subject, so this token is self-signed and starts the chain. A
// system account is named by its public key, and without one the claim is absent.
std::expected<std::string, std::string> mint_operator_jwt(const common::NKeyPair& operator_key,
                                                          std::string_view name,
                                                          std::optional<std::string> system_account,
                                                          JwtTimes times) {
  if (auto ok = expect_type(operator_key.public_key(), common::NKeyType::kOperator, "issuer"); !ok) {
    return std::unexpected(ok.error());
  }
  ordered_json nats;
  if (system_account) {
    if (auto ok = expect_type(*system_account, common::NKeyType::kAccount, "system account"); !ok) {
      return std::unexpected(ok.error());
    }
    nats["system_account"] = *system_account;
  }
  nats["type"] = "operator";
  nats["version"] = 2;
  return sign_claims(operator_key, operator_key.public_key(), name, times, std::move(nats));
}

// The account is known only by its public key; its private half is not needed until users are
// minted with it.
std::expected<std::string, std::string> mint_account_jwt(const common::NKeyPair& operator_key,
                                                         std::string_view account_public_key,
                                                         std::string_view name, JwtTimes times) {
  if (auto ok = expect_type(operator_key.public_key(), common::NKeyType::kOperator, "issuer"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = expect_type(account_public_key, common::NKeyType::kAccount, "subject"); !ok) {
    return std::unexpected(ok.error());
  }
  // Absent limits decode as 0 on the server, which would allow no connection at all: -1 is unlimited.
  ordered_json nats;
  nats["limits"] = {{"subs", -1},    {"data", -1},        {"payload", -1}, {"imports", -1},
                    {"exports", -1}, {"wildcards", true}, {"conn", -1},    {"leaf", -1}};
  nats["type"] = "account";
  nats["version"] = 2;
  return sign_claims(operator_key, account_public_key, name, times, std::move(nats));
}

// The issuer has to be the account's own key, as its public key becomes "iss" and ties the user to
// that account. The user's private key stays with the client, which proves it by signing the
// server's nonce.
std::expected<std::string, std::string> mint_user_jwt(const common::NKeyPair& account_key,
                                                      std::string_view user_public_key, std::string_view name,
                                                      JwtTimes times, const NatsPermissions& permissions) {
  if (auto ok = expect_type(account_key.public_key(), common::NKeyType::kAccount, "issuer"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = expect_type(user_public_key, common::NKeyType::kUser, "subject"); !ok) {
    return std::unexpected(ok.error());
  }
  ordered_json nats;
  nats["pub"] = permission(permissions.publish_allow, permissions.publish_deny);
  nats["sub"] = permission(permissions.subscribe_allow, permissions.subscribe_deny);
  // As with the account limits, -1 means unlimited.
  nats["subs"] = -1;
  nats["data"] = -1;
  nats["payload"] = -1;
  nats["type"] = "user";
  nats["version"] = 2;
  return sign_claims(account_key, user_public_key, name, times, std::move(nats));
}

std::expected<DecodedJwt, std::string> decode_nats_jwt(std::string_view jwt) {
  const auto first = jwt.find('.');
  const auto second = first == std::string_view::npos ? first : jwt.find('.', first + 1);
  // Exactly two dots are accepted: "a.b" leaves second at npos, and "a.b.c.d" has a third dot
  // after it. For "aa.bbb.c" the dots are at 2 and 6, so the claims are the 6 - 2 - 1 = 3
  // characters from index 3.
  if (second == std::string_view::npos || jwt.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string("a JWT has three parts"));
  }
  auto header_bytes = common::decode_base64url(jwt.substr(0, first));
  auto claims_bytes = common::decode_base64url(jwt.substr(first + 1, second - first - 1));
  auto signature = common::decode_base64url(jwt.substr(second + 1));
  if (!header_bytes || !claims_bytes || !signature)
    return std::unexpected(std::string("JWT part is not base64url"));

  DecodedJwt decoded;
  // With exceptions turned off, text that is not JSON gives a discarded value, which the object
  // check below rejects along with arrays and plain values.
  decoded.header = nlohmann::json::parse(common::as_text(*header_bytes), nullptr, false);
  decoded.claims = nlohmann::json::parse(common::as_text(*claims_bytes), nullptr, false);
  if (!decoded.header.is_object() || !decoded.claims.is_object()) {
    return std::unexpected(std::string("JWT part is not a JSON object"));
  }
  if (decoded.header.value("alg", "") != "ed25519-nkey")
    return std::unexpected(std::string("unexpected JWT alg"));
  if (!decoded.claims.contains("iss") || !decoded.claims["iss"].is_string()) {
    return std::unexpected(std::string("JWT has no issuer"));
  }
  auto issuer = common::NKeyPair::from_public_key(decoded.claims["iss"].get<std::string>());
  if (!issuer) return std::unexpected("JWT issuer is not an NKey: " + issuer.error().message());
  // Verified over the received characters up to the second dot, since dumping the parsed JSON
  // again could give other bytes. Success shows that the key in "iss" signed this text; whether
  // that issuer is the expected one, and whether "exp" has passed, is left to the caller.
  if (!issuer->verify(as_bytes(jwt.substr(0, second)), *signature)) {
    return std::unexpected(std::string("JWT signature does not verify"));
  }
  return decoded;
}

}  // namespace velkor::testing
