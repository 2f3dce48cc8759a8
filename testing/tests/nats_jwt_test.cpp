/*
 * Mints NATS tokens with freshly made key pairs and decodes them again. The first test follows a
 * user token through its header, claims and signature; the second checks that keys in the wrong
 * role are refused.
 */
#include "testing/nats_jwt.h"

#include <gtest/gtest.h>

namespace velkor::testing {
namespace {

TEST(NatsJwt, UserJwtCarriesV2ClaimsSignedByTheAccount) {
  auto account = common::NKeyPair::create_account();
  auto user = common::NKeyPair::create_user();
  ASSERT_TRUE(account && user);
  // A fixed issue time makes the claims exact: one hour later is 1700000000 + 3600 = 1700003600.
  const auto issued = std::chrono::sys_seconds{std::chrono::seconds{1700000000}};
  NatsPermissions permissions;
  permissions.publish_allow = {"a.>"};
  permissions.subscribe_deny = {"b.*"};
  auto jwt = mint_user_jwt(*account, user->public_key(), "machine",
                           {.issued_at = issued, .expires = issued + std::chrono::hours{1}}, permissions);
  ASSERT_TRUE(jwt.has_value()) << jwt.error();

  auto decoded = decode_nats_jwt(*jwt);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->header, nlohmann::json({{"typ", "JWT"}, {"alg", "ed25519-nkey"}}));
  const auto& claims = decoded->claims;
  EXPECT_EQ(claims["iss"], account->public_key());
  EXPECT_EQ(claims["sub"], user->public_key());
  EXPECT_EQ(claims["name"], "machine");
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_EQ(claims["exp"], 1700003600);
  EXPECT_EQ(claims["nats"]["type"], "user");
  EXPECT_EQ(claims["nats"]["version"], 2);
  EXPECT_EQ(claims["nats"]["pub"]["allow"], nlohmann::json({"a.>"}));
  EXPECT_EQ(claims["nats"]["sub"]["deny"], nlohmann::json({"b.*"}));
  // The id is the unpadded base32 SHA-256 of the claims without it: 52 characters.
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 52u);

  // Any change to the signed part breaks the signature.
  std::string tampered = *jwt;
  // The first dot ends the header, so this is the fifth symbol of the encoded claims.
  char& symbol = tampered[tampered.find('.') + 5];
  // The symbol is sure to change, and both letters are valid base64url, so the alphabet cannot be
  // what makes decoding fail.
  symbol = symbol == 'A' ? 'B' : 'A';
  EXPECT_FALSE(decode_nats_jwt(tampered).has_value());
}

TEST(NatsJwt, IssuersAndSubjectsMustHaveTheirRoles) {
  auto op = common::NKeyPair::create_operator();
  auto account = common::NKeyPair::create_account();
  auto user = common::NKeyPair::create_user();
  ASSERT_TRUE(op && account && user);
  // In turn: an operator may not issue a user token, an account key cannot be its subject, an
  // account may not issue an account token, and a user key cannot be the system account.
  EXPECT_FALSE(mint_user_jwt(*op, user->public_key(), "u").has_value());
  EXPECT_FALSE(mint_user_jwt(*account, account->public_key(), "u").has_value());
  EXPECT_FALSE(mint_account_jwt(*account, account->public_key(), "a").has_value());
  EXPECT_FALSE(mint_operator_jwt(*op, "o", user->public_key()).has_value());
  auto operator_jwt = mint_operator_jwt(*op, "o", account->public_key());
  ASSERT_TRUE(operator_jwt.has_value());
  auto decoded = decode_nats_jwt(*operator_jwt);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // An operator token names its own signer as the subject.
  EXPECT_EQ(decoded->claims["sub"], op->public_key());
  EXPECT_EQ(decoded->claims["nats"]["system_account"], account->public_key());
}

}  // namespace
}  // namespace velkor::testing
