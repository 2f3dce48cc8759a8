/*
 * Checks hashing, message authentication, Ed25519 signatures, random bytes and memory clearing.
 * Known answers are kept as hex text, which the helpers turn into byte vectors, or into fixed-size
 * arrays where a seed or public key is needed. Fixed-size results are copied into vectors before
 * they are compared with decoded hex.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::common {
namespace {

// Reads two digits per byte, so "72" becomes the single byte 0x72. Testing i + 1 against the size
// keeps empty input from wrapping below zero, and an odd last digit is dropped.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The text must decode to at most N bytes, because the copy does not check the array's bound; 64
// digits fill an array of 32. Shorter text leaves zeroes at the end.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  const Bytes bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// An array and a vector have no common equality operator, hence the copy.
template <std::size_t N>
Bytes to_vector(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

TEST(Crypto, Sha256AndHmacMatchKnownAnswerVectors) {
  // FIPS 180-2 examples for SHA-256.
  EXPECT_EQ(to_vector(*sha256(as_bytes(""))),
            from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(to_vector(*sha256(as_bytes("abc"))),
            from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(
      to_vector(*hmac_sha256(from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), as_bytes("Hi There"))),
      from_hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(to_vector(*hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            from_hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // An empty key is valid HMAC input.
  EXPECT_EQ(to_vector(*hmac_sha256({}, {})),
            from_hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

// RFC 8032 section 7.1, tests 1 and 2.
struct Ed25519Vector {
  std::string_view seed, public_key, message, signature;
};
// The first vector signs an empty message and the second a single byte. Adjacent literals join
// into one signature of 128 digits, or 64 bytes.
constexpr Ed25519Vector kEd25519Vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595b"
     "be24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb430"
     "2aeeb00d291612bb0c00"},
};

// Ed25519 signing is deterministic, so the signature can be compared byte for byte with the vector
// before it is used for the verification checks.
TEST(Crypto, Ed25519MatchesRfc8032AndVerifiesOnlyExactSignatures) {
  for (const auto& v : kEd25519Vectors) {
    const auto seed = array_from_hex<32>(v.seed);
    const auto public_key = array_from_hex<32>(v.public_key);
    const Bytes message = from_hex(v.message);
    auto derived = ed25519_public_key(seed);
    ASSERT_TRUE(derived.has_value()) << derived.error().message;
    EXPECT_EQ(*derived, public_key);
    auto signature = ed25519_sign(seed, message);
    ASSERT_TRUE(signature.has_value()) << signature.error().message;
    EXPECT_EQ(to_vector(*signature), from_hex(v.signature));

    EXPECT_TRUE(ed25519_verify(public_key, message, *signature));
    Bytes tampered_message = message;
    // For the first vector this turns an empty message into one zero byte, so a change of length
    // alone must break verification.
    tampered_message.push_back(0);
    EXPECT_FALSE(ed25519_verify(public_key, tampered_message, *signature));
    auto tampered_signature = *signature;
    // Flips one bit in the first 32 bytes, the half that holds the encoded point.
    tampered_signature[10] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(public_key, message, tampered_signature));
    // The view drops the last byte; a signature of the wrong length is refused with false.
    EXPECT_FALSE(ed25519_verify(public_key, message, ByteView(signature->data(), 63)));
  }
  // A signature of one key does not verify under the other.
  const auto seed1 = array_from_hex<32>(kEd25519Vectors[0].seed);
  const auto other_key = array_from_hex<32>(kEd25519Vectors[1].public_key);
  EXPECT_FALSE(ed25519_verify(other_key, {}, *ed25519_sign(seed1, {})));
}

TEST(Crypto, RandomBytesAreFreshAndSecureZeroClears) {
  auto first = random_bytes(32);
  auto second = random_bytes(32);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so equality means the
  // generator repeats itself.
  EXPECT_NE(*first, *second);
  // Asking for no bytes is a success with an empty result, not an error.
  EXPECT_TRUE(random_bytes(0)->empty());

  Bytes secret = *first;
  secure_zero(secret);
  // A byte vector keeps its 32 elements, now zero, whereas the string overload below also leaves
  // its argument with length zero.
  EXPECT_EQ(secret, Bytes(32, 0));
  std::string text = "SUAJ2YNRTXX72WTAXKCEV5ES5QWMIRCJYVUXWMTJDFYDXLADDSXH6YALCA";
  secure_zero(text);
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace velkor::common
