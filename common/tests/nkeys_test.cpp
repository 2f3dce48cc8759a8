/*
 * Checks NKey pairs: their text forms, the refusal of damaged texts, and signing and verifying. A
 * pair is made from a raw seed, a seed text or a public key text, or created fresh; the first two
 * and fresh pairs hold a seed, while the third can only verify. Fixed vectors of one raw key pin
 * the exact texts, and fresh keys are checked for form and difference. The tests share only
 * constants, so their order does not matter.
 */
#include "common/nkeys.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::common {
namespace {

// The RFC 8032 test 1 key; the texts below were computed outside this code base (Python's base64 and
// binascii.crc_hqx) from the raw prefix bytes, key bytes and CRC-16/XMODEM.
constexpr Ed25519Seed kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                               0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                               0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

// The rows hold the same raw key; only the type prefix and the checksum that covers it change the
// text.
struct TypeVector {
  NKeyType type;
  std::string_view seed_text;
  std::string_view public_text;
};
constexpr TypeVector kVectors[] = {
    {NKeyType::kUser, "SUAJ2YNRTXX72WTAXKCEV5ES5QWMIRCJYVUXWMTJDFYDXLADDSXH6YALCA",
     "UDLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRUVAL"},
    {NKeyType::kAccount, "SAAJ2YNRTXX72WTAXKCEV5ES5QWMIRCJYVUXWMTJDFYDXLADDSXH6YHY3Q",
     "ADLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRVRTU"},
    {NKeyType::kOperator, "SOAJ2YNRTXX72WTAXKCEV5ES5QWMIRCJYVUXWMTJDFYDXLADDSXH6YFUVY",
     "ODLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRVH7S"},
};
// The same key as a server seed / server public key: well formed, but a type this code does not take.
constexpr std::string_view kServerSeedText = "SNAJ2YNRTXX72WTAXKCEV5ES5QWMIRCJYVUXWMTJDFYDXLADDSXH6YFXBM";
// The checksums of the two server texts are valid, so the type prefix is the only ground for
// refusing them.
constexpr std::string_view kServerPublicText = "NDLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRUM4A";

TEST(NKeys, Crc16XmodemMatchesTheCatalogueCheckValue) {
  EXPECT_EQ(crc16_xmodem(as_bytes("123456789")), 0x31C3);
  // This CRC starts from 0, so empty input leaves it at 0.
  EXPECT_EQ(crc16_xmodem({}), 0);
}

TEST(NKeys, EncodesAndDecodesKnownKeysOfEachType) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(std::string(to_string(v.type)));
    // Each row comes in by three routes, raw seed, seed text and public key text, and all must
    // agree on type and key.
    auto pair = NKeyPair::from_raw_seed(v.type, kSeed);
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    EXPECT_EQ(*pair->seed_text(), v.seed_text);
    EXPECT_EQ(pair->public_key(), v.public_text);
    // A seed text packs 2 prefix bytes, 32 key bytes and 2 checksum bytes: 288 bits at 5 per
    // symbol need 58 symbols. A public key has 1 prefix byte, so 35 bytes or 280 bits fill exactly
    // 56. Neither has padding.
    EXPECT_EQ(v.seed_text.size(), 58u);
    EXPECT_EQ(v.public_text.size(), 56u);

    auto from_text = NKeyPair::from_seed_text(v.seed_text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().message();
    EXPECT_EQ(from_text->type(), v.type);
    EXPECT_EQ(*from_text->raw_seed(), kSeed);
    EXPECT_EQ(from_text->public_key(), v.public_text);

    auto public_only = NKeyPair::from_public_key(v.public_text);
    ASSERT_TRUE(public_only.has_value()) << public_only.error().message();
    EXPECT_EQ(public_only->type(), v.type);
    EXPECT_EQ(public_only->public_key_bytes(), pair->public_key_bytes());
  }
}

TEST(NKeys, FreshUserKeysHaveTheUserTextFormsAndDiffer) {
  auto a = NKeyPair::create_user();
  auto b = NKeyPair::create_user();
  ASSERT_TRUE(a && b);
  const std::string seed = *a->seed_text();
  EXPECT_EQ(seed.size(), 58u);
  // The S marks a seed and the second letter its type; a public key has the type letter alone.
  EXPECT_TRUE(seed.starts_with("SU"));
  EXPECT_TRUE(a->public_key().starts_with("U"));
  EXPECT_NE(a->public_key(), b->public_key());
  // Reading the seed text back must derive the same public key.
  EXPECT_EQ(NKeyPair::from_seed_text(seed)->public_key(), a->public_key());
  EXPECT_TRUE(NKeyPair::create_account()->public_key().starts_with("A"));
  EXPECT_TRUE(NKeyPair::create_operator()->public_key().starts_with("O"));
}

// Replaces one character with another base32 symbol, keeping the text well formed otherwise.
std::string flip(std::string_view text, std::size_t index) {
  // Always changes the symbol and stays within the alphabet, so the checksum has to catch it. The
  // index must lie inside the text.
  std::string out(text);
  out[index] = out[index] == 'A' ? 'B' : 'A';
  return out;
}

TEST(NKeys, DecodingRefusesDamagedOrForeignTexts) {
  const std::string_view seed = kVectors[0].seed_text;
  const std::string_view pub = kVectors[0].public_text;
  struct Case {
    const char* name;
    bool as_seed;
    std::string text;
    NKeyErrorKind kind;
  };
  // The kind of error tells which check refused the text. In a seed the last 16 of 288 bits, 272
  // to 287, are the checksum; symbol 56 carries bits 280 to 284, so that row damages the checksum
  // itself, while symbol 20 damages the key. A wrong length is an encoding error, not a checksum
  // one, and lower case is refused, not folded.
  const Case cases[] = {
      {"seed with one symbol changed", true, flip(seed, 20), NKeyErrorKind::kInvalidChecksum},
      {"seed with its checksum changed", true, flip(seed, 56), NKeyErrorKind::kInvalidChecksum},
      {"public key with one symbol changed", false, flip(pub, 30), NKeyErrorKind::kInvalidChecksum},
      {"seed cut short", true, std::string(seed.substr(0, 57)), NKeyErrorKind::kInvalidEncoding},
      {"public key too long", false, std::string(pub) + "A", NKeyErrorKind::kInvalidEncoding},
      {"lower-case seed", true, "su" + std::string(seed.substr(2)), NKeyErrorKind::kInvalidEncoding},
      {"empty", true, "", NKeyErrorKind::kInvalidEncoding},
      {"server seed", true, std::string(kServerSeedText), NKeyErrorKind::kInvalidPrefix},
      {"server public key", false, std::string(kServerPublicText), NKeyErrorKind::kInvalidPrefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row chooses the decoder, since each accepts only its own text form.
    if (c.as_seed) {
      auto decoded = NKeyPair::from_seed_text(c.text);
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().message();
    } else {
      auto decoded = NKeyPair::from_public_key(c.text);
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().message();
    }
  }
  // A seed is not a public key and a public key is not a seed (their lengths differ).
  EXPECT_FALSE(NKeyPair::from_public_key(seed).has_value());
  EXPECT_FALSE(NKeyPair::from_seed_text(pub).has_value());
}

TEST(NKeys, SignaturesVerifyWithThePublicKeyAlone) {
  auto pair = NKeyPair::from_raw_seed(NKeyType::kUser, kSeed);
  ASSERT_TRUE(pair.has_value());
  const auto message = as_bytes("nonce-from-server");
  auto signature = pair->sign(message);
  ASSERT_TRUE(signature.has_value()) << signature.error().message();

  // Built from the public text alone, so verifying cannot lean on the seed.
  auto verifier = NKeyPair::from_public_key(pair->public_key());
  ASSERT_TRUE(verifier.has_value());
  EXPECT_TRUE(verifier->verify(message, *signature));
  // A signature must fail for another message, and below for another key.
  EXPECT_FALSE(verifier->verify(as_bytes("nonce-from-elsewhere"), *signature));
  auto other = NKeyPair::create_user();
  EXPECT_FALSE(other->verify(message, *signature));
}

TEST(NKeys, PublicOnlyKeyPairRefusesSeedAndSigning) {
  auto pair = NKeyPair::from_public_key(kVectors[0].public_text);
  ASSERT_TRUE(pair.has_value());
  EXPECT_FALSE(pair->has_seed());
  // Asking for the seed or a signature is reported as an error of the result, with the same kind
  // for both.
  auto seed = pair->seed_text();
  ASSERT_FALSE(seed.has_value());
  EXPECT_EQ(seed.error().kind, NKeyErrorKind::kIncorrectKeyType);
  EXPECT_EQ(seed.error().message(), "Incorrect key type: the key pair has no seed");
  EXPECT_FALSE(pair->raw_seed().has_value());
  auto signature = pair->sign(as_bytes("x"));
  ASSERT_FALSE(signature.has_value());
  EXPECT_EQ(signature.error().kind, NKeyErrorKind::kIncorrectKeyType);
}

TEST(NKeys, CopiesKeepTheSeedAndMovedFromPairsLoseIt) {
  auto original = NKeyPair::from_raw_seed(NKeyType::kUser, kSeed);
  ASSERT_TRUE(original.has_value());
  // The copy owns its seed, so it is checked before the original is moved from.
  NKeyPair copy = *original;
  EXPECT_EQ(*copy.raw_seed(), kSeed);
  // Moves the pair out but leaves `original` holding a moved-from one, so it can still be asked
  // about its seed, which must be gone.
  NKeyPair moved = std::move(*original);
  EXPECT_EQ(*moved.raw_seed(), kSeed);
  EXPECT_FALSE(original->has_seed());  // NOLINT(bugprone-use-after-move): the wipe is what is tested
  EXPECT_FALSE(original->seed_text().has_value());
}

}  // namespace
}  // namespace velkor::common
