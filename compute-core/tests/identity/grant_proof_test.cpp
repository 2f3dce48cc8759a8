// Grant proofs: the payload is rebuilt here byte by byte (domain, a zero byte, then u32-length-prefixed
// fields in their fixed order) and the returned signature must verify over it with the machine's
// public key, so any drift in field order, length prefixes or digest handling fails the check.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "compute_core/identity/grant_proof.h"

namespace velkor::compute_core {
namespace {

using client_core::MachineIdentityError;

// The key is new on every run, so the tests can't compare against stored signatures. They check
// lengths and verify instead.
common::NKeyPair user_key() {
  auto key = common::NKeyPair::create_user();
  EXPECT_TRUE(key);
  return *key;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  auto view = common::as_bytes(text);
  return {view.begin(), view.end()};
}

// Most significant byte first, whatever the machine's own order: 300 is appended as 00 00 01 2C.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// An empty field still adds its length, four zero bytes, so the number of fields in a payload
// never varies.
void append_field(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& field) {
  append_u32(out, static_cast<std::uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

// The proof payload as the platform lays it out again from the request.
std::vector<std::uint8_t> expected_payload(const ProofProfile& profile, std::string_view origin,
                                           const std::vector<std::uint8_t>& grant, const GrantProof& proof,
                                           std::optional<std::string_view> owner_token) {
  // The domain is the one part without a length prefix; the zero byte after it marks its end,
  // which works because a domain has to be nonempty ASCII.
  std::vector<std::uint8_t> out = bytes_of(profile.domain);
  out.push_back(0);
  append_field(out, bytes_of(origin));
  append_field(out, bytes_of(profile.context));
  append_field(out, grant);
  // The public key goes in as its text form, whereas the grant and the nonce go in as decoded
  // bytes. Mixing the two forms up would change the lengths and break the signature.
  append_field(out, bytes_of(proof.public_nkey));
  // The nonce is chosen afresh inside build_grant_proof, so it can only be taken from the proof
  // itself.
  auto nonce = common::decode_base64url(proof.client_nonce);
  EXPECT_TRUE(nonce);
  append_field(out, nonce.value_or(common::Bytes{}));
  std::vector<std::uint8_t> digest;
  // An absent token and an empty one are treated alike: both leave the digest empty, which is
  // appended as a zero length. A token is never put into the payload as it is, just its SHA-256.
  if (owner_token && !owner_token->empty()) {
    auto sha = common::sha256(common::as_bytes(*owner_token));
    digest.assign(sha->begin(), sha->end());
  }
  append_field(out, digest);
  return out;
}

// The step of 7 gives 1, 8, 15 and so on, with no value repeated in the first 256, so swapped,
// shifted or missing bytes show up in a comparison.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

// Another kind of error becomes a text that matches no expected message, so the comparison fails
// and prints the real error instead of following a null pointer.
std::string protocol_text(const MachineIdentityError& error) {
  const auto* protocol = error.get_if<MachineIdentityError::Protocol>();
  return protocol ? protocol->message : "not a protocol error: " + error.text();
}

// The extra lengths can be added up. For recovery without an owner: 26 for the domain, 1 for the
// zero byte, 24 for six length prefixes, 32 for the grant, 56 for the key text and 32 for the
// nonce make 171, and the context's 23 bring it to 194. An owner token adds its 32-byte digest,
// giving 226.
TEST(GrantProof, SignatureVerifiesOverTheRebuiltPayloadForEveryProfileAndOwnerCase) {
  const auto key = user_key();
  const std::string origin = "https://api.example.test:8443";
  const auto grant = counting_bytes(32);
  const std::string grant_token = common::encode_base64url(grant);

  struct Case {
    const ProofProfile* profile;
    std::optional<std::string_view> owner;
    std::size_t extra;  // payload length beyond the origin
  };
  const Case cases[] = {
      {&kEnrollmentProofProfile, "owner-access-token", 230},
      {&kEnrollmentProofProfile, std::nullopt, 198},
      {&kEnrollmentProofProfile, "", 198},
      {&kRecoveryProofProfile, "owner-access-token", 226},
      {&kRecoveryProofProfile, std::nullopt, 194},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile->name) +
                 " owner=" + (c.owner ? "'" + std::string(*c.owner) + "'" : "none"));
    auto proof = build_grant_proof(origin, key, *c.profile, grant_token, c.owner);
    ASSERT_TRUE(proof) << proof.error().text();
    EXPECT_EQ(proof->public_nkey, key.public_key());
    // Unpadded base64url turns 32 bytes into 43 characters (ten groups of three, then two bytes as
    // three characters) and the 64-byte signature into 86.
    EXPECT_EQ(proof->client_nonce.size(), 43u);
    EXPECT_EQ(proof->signature.size(), 86u);

    const auto payload = expected_payload(*c.profile, origin, grant, *proof, c.owner);
    EXPECT_EQ(payload.size(), origin.size() + c.extra);
    auto signature = common::decode_base64url(proof->signature);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(common::ed25519_verify(key.public_key_bytes(), payload, *signature));
  }
}

TEST(GrantProof, PayloadOpensWithTheProfileDomainAndKeepsTheOriginUnnormalised) {
  // A trailing slash and upper case are part of what is signed: a proof for one spelling must not
  // verify for another.
  const auto key = user_key();
  const auto grant = counting_bytes(32);
  const std::string origin = "HTTPS://Api.Example.test/";
  auto proof = build_grant_proof(origin, key, kRecoveryProofProfile, common::encode_base64url(grant), {});
  ASSERT_TRUE(proof);
  auto signature = common::decode_base64url(proof->signature);
  ASSERT_TRUE(signature);

  const auto payload = expected_payload(kRecoveryProofProfile, origin, grant, *proof, {});
  // These 31 bytes are the 26-byte domain, the zero byte and the four length bytes of the origin,
  // before any field content.
  const std::vector<std::uint8_t> head(payload.begin(), payload.begin() + 26 + 1 + 4);
  std::vector<std::uint8_t> want = bytes_of("velkor-compute-recovery-v2");
  want.push_back(0);
  append_u32(want, static_cast<std::uint32_t>(origin.size()));
  EXPECT_EQ(head, want);
  EXPECT_TRUE(common::ed25519_verify(key.public_key_bytes(), payload, *signature));

  // Uses the same proof, and with it the same nonce and key, so the origin's spelling is the one
  // difference that can make the verification fail.
  const auto normalised =
      expected_payload(kRecoveryProofProfile, "https://api.example.test", grant, *proof, {});
  EXPECT_FALSE(common::ed25519_verify(key.public_key_bytes(), normalised, *signature));
}

// Ed25519 gives the same signature for the same key and message. The signatures differ here
// because the nonce is part of what is signed.
TEST(GrantProof, EqualInputsGiveFreshNoncesAndSignatures) {
  const auto key = user_key();
  const std::string grant = common::encode_base64url(counting_bytes(32));
  auto first = build_grant_proof("https://a.test", key, kEnrollmentProofProfile, grant, "owner");
  auto second = build_grant_proof("https://a.test", key, kEnrollmentProofProfile, grant, "owner");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->public_nkey, second->public_nkey);
  EXPECT_NE(first->client_nonce, second->client_nonce);
  EXPECT_NE(first->signature, second->signature);
}

// Two messages separate two stages: text that isn't canonical base64url is refused first, and just
// a token that decodes cleanly is judged by its size. The 31 and 33 byte tokens pass the first
// stage and fail the second.
TEST(GrantProof, UnusableGrantTokensAreRefusedWithTheGrantTokenName) {
  const auto key = user_key();
  const std::string good = common::encode_base64url(counting_bytes(32));
  ASSERT_EQ(good.size(), 43u);
  const std::string canonical = "grant token must use unpadded canonical base64url";
  const std::string length = "grant token must be 32 bytes of unpadded canonical base64url";

  std::string with_plus = good;
  std::string with_slash = good;
  with_plus[0] = '+';
  with_slash[0] = '/';
  // The last of 43 characters carries 4 bits of data and 2 spare bits: "B" sets a spare bit.
  std::string trailing_bits = common::encode_base64url(std::vector<std::uint8_t>(32, 0));
  trailing_bits.back() = 'B';

  // Some rows are built so that one rule alone can refuse them: 4100 is a multiple of four, so the
  // text is well formed apart from its length, and the non-ASCII token is 43 bytes long like a
  // good one.
  const struct {
    std::string name;
    std::string token;
    std::string message;
  } cases[] = {
      {"trailing padding", good + "=", canonical},
      {"plus for minus", with_plus, canonical},
      {"slash for underscore", with_slash, canonical},
      {"non-zero trailing bits", trailing_bits, canonical},
      {"empty", "", canonical},
      {"over 4096 characters", std::string(4100, 'A'), canonical},
      {"non-ASCII", good.substr(0, 41) + "\xc3\xa9", canonical},
      {"impossible length", good + "AA", canonical},  // 45 characters: a final group of one
      {"31 bytes", common::encode_base64url(counting_bytes(31)), length},
      {"33 bytes", common::encode_base64url(counting_bytes(33)), length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proof = build_grant_proof("https://a.test", key, kEnrollmentProofProfile, c.token, {});
    ASSERT_FALSE(proof);
    EXPECT_EQ(protocol_text(proof.error()), c.message);
    // The full text puts a fixed prefix before the message; callers that want the bare message
    // have to take it from the Protocol error.
    EXPECT_EQ(proof.error().text(), "machine identity protocol error: " + c.message);
  }
}

TEST(GrantProof, KeyWithoutSeedAndBadDomainFailWithTheirTexts) {
  const auto key = user_key();
  auto public_only = common::NKeyPair::from_public_key(key.public_key());
  ASSERT_TRUE(public_only);
  const std::string grant = common::encode_base64url(counting_bytes(32));

  // A key without a seed isn't caught up front as a bad argument: the failure is reported as a
  // signing error, with the key library's text inside.
  auto unsigned_proof = build_grant_proof("https://a.test", *public_only, kEnrollmentProofProfile, grant, {});
  ASSERT_FALSE(unsigned_proof);
  EXPECT_EQ(protocol_text(unsigned_proof.error()),
            "signing failed: Incorrect key type: the key pair has no seed");

  // One domain is empty, the other holds a two-byte UTF-8 character. Both break the rule that
  // keeps the unprefixed domain and its closing zero byte readable.
  for (const std::string_view domain : {std::string_view{}, std::string_view{"velkor-\xc3\xa9nrollment"}}) {
    const ProofProfile odd{"odd", domain, "ctx", 1};
    auto proof = build_grant_proof("https://a.test", key, odd, grant, {});
    ASSERT_FALSE(proof);
    EXPECT_EQ(protocol_text(proof.error()), "proof domain must be nonempty ASCII");
  }
}

TEST(Base64Url, EncodeLengthsAndCanonicalDecodeTable) {
  EXPECT_EQ(encode_base64url(std::vector<std::uint8_t>(32, 0)), std::string(43, 'A'));
  EXPECT_EQ(encode_base64url(std::vector<std::uint8_t>(64, 0xff)).size(), 86u);
  EXPECT_EQ(encode_base64url({}), "");
  // Lengths 0 to 7 meet each remainder of a division by three at least twice. Seven bytes, for
  // example, are two full groups and one byte over: 8 + 2 = 10 characters.
  for (std::size_t n = 0; n <= 7; ++n) {
    EXPECT_EQ(encode_base64url(counting_bytes(n)).size(), 4 * (n / 3) + (n % 3 == 1   ? 2
                                                                         : n % 3 == 2 ? 3
                                                                                      : 0));
  }

  // "_-8" carries the values 63, 62 and 60, whose bits regroup to 0xff, 0xef and two zero spare
  // bits. The empty text is refused although encoding no bytes produces it, so empty data doesn't
  // survive a round trip. The limit of 4096 characters is inclusive and stands for 3072 bytes.
  const struct {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  } cases[] = {
      {"AA", std::vector<std::uint8_t>{0}},
      {"_-8", std::vector<std::uint8_t>{0xff, 0xef}},
      {"AAA", std::vector<std::uint8_t>{0, 0}},
      {"AB", std::nullopt},     // non-zero trailing bits
      {"A", std::nullopt},      // a final group of one character
      {"AA==", std::nullopt},   // padding
      {"A=A", std::nullopt},    // "=" anywhere
      {"AA AA", std::nullopt},  // outside the alphabet
      {"+/8", std::nullopt},    // standard alphabet
      {"", std::nullopt},       // empty
      {std::string(4096, 'A'), std::vector<std::uint8_t>(3072, 0)},
      {std::string(4097, 'A'), std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is cut to 16 characters in the trace, since two rows are thousands of characters
    // long; the length tells them apart.
    SCOPED_TRACE("'" + c.text.substr(0, 16) + "' length " + std::to_string(c.text.size()));
    auto decoded = decode_base64url(c.text, "field");
    if (c.bytes) {
      ASSERT_TRUE(decoded) << decoded.error().text();
      EXPECT_EQ(*decoded, *c.bytes);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(protocol_text(decoded.error()), "field must use unpadded canonical base64url");
    }
  }
}

// "AB" fails in decoding, and that message comes through as it is. "AA" decodes to a single byte,
// so it gets as far as the size check and its different message. Both carry the field name given
// by the caller.
TEST(Base64Url, Fixed32FieldPassesDecodeErrorsThroughUnchanged) {
  auto bad = decode_fixed32_field("AB", "client nonce");
  ASSERT_FALSE(bad);
  EXPECT_EQ(protocol_text(bad.error()), "client nonce must use unpadded canonical base64url");
  auto short_field = decode_fixed32_field("AA", "client nonce");
  ASSERT_FALSE(short_field);
  EXPECT_EQ(protocol_text(short_field.error()),
            "client nonce must be 32 bytes of unpadded canonical base64url");
  const auto bytes = counting_bytes(32);
  auto good = decode_fixed32_field(common::encode_base64url(bytes), "client nonce");
  ASSERT_TRUE(good);
  EXPECT_TRUE(std::equal(good->begin(), good->end(), bytes.begin()));
}

}  // namespace
}  // namespace velkor::compute_core
