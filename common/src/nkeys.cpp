/*
 * Converts Ed25519 keys to and from the NKeys text forms and holds key pairs that sign and verify.
 * Both text forms decode through one path that checks the character count, base32, byte count and
 * checksum before the type prefix is judged. Pairs made from a random seed, a seed text or a raw
 * seed meet in one function that derives the public key, while a pair made from a public key text
 * gets only that half. Signing and seed export ask for the seed first, and a pair's seed is
 * overwritten when it is moved from or destroyed.
 */
#include "common/nkeys.h"

#include <algorithm>
#include <array>
#include <optional>

namespace velkor::common {
namespace {

// Prefix bytes of the NKeys text forms: the first base32 character of the byte 8*k is the k-th letter of
// the alphabet, so these give "S", "U", "A" and "O".
constexpr std::uint8_t kSeedPrefix = 18 << 3;
// 20 << 3 is 0xA0, bits 10100 000. The top five bits are 20, the letter "U"; the low three flow
// into the second character.
constexpr std::uint8_t kUserPrefix = 20 << 3;
constexpr std::uint8_t kAccountPrefix = 0;
constexpr std::uint8_t kOperatorPrefix = 14 << 3;

// Two prefix bytes, 32 seed bytes and two checksum bytes make 36; a public key has one prefix byte
// and so makes 35.
constexpr std::size_t kSeedRawSize = 2 + kEd25519SeedSize + 2;
constexpr std::size_t kPublicRawSize = 1 + kEd25519PublicKeySize + 2;
// Each base32 character carries 5 bits and there is no padding: 36 bytes are 288 bits and need 58
// characters, 35 bytes are 280 bits and fill exactly 56.
constexpr std::size_t kSeedTextSize = 58;
constexpr std::size_t kPublicTextSize = 56;

std::uint8_t prefix_of(NKeyType type) {
  switch (type) {
    case NKeyType::kUser:
      return kUserPrefix;
    case NKeyType::kAccount:
      return kAccountPrefix;
    case NKeyType::kOperator:
      return kOperatorPrefix;
  }
  // Reached only by a value outside the enumerators.
  return kUserPrefix;
}

std::optional<NKeyType> type_of(std::uint8_t prefix) {
  switch (prefix) {
    case kUserPrefix:
      return NKeyType::kUser;
    case kAccountPrefix:
      return NKeyType::kAccount;
    case kOperatorPrefix:
      return NKeyType::kOperator;
    default:
      return std::nullopt;
  }
}

// The checksum covers everything already in `raw`, prefix included, so this must be the last
// append. The low byte goes first: 0x1234 is stored as 34 12, the order decode_checked reads.
void append_crc(Bytes& raw) {
  const std::uint16_t crc = crc16_xmodem(raw);
  raw.push_back(static_cast<std::uint8_t>(crc & 0xff));
  raw.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// Base32-decodes `text`, checks its size and checksum, and returns the bytes without the checksum.
std::expected<Bytes, NKeyError> decode_checked(std::string_view text, std::size_t text_size,
                                               std::size_t raw_size) {
  if (text.size() != text_size) {
    return std::unexpected(
        NKeyError{NKeyErrorKind::kInvalidEncoding, "expected " + std::to_string(text_size) + " characters"});
  }
  auto raw = decode_base32(text);
  if (!raw)
    return std::unexpected(NKeyError{NKeyErrorKind::kInvalidEncoding, std::string(to_string(raw.error()))});
  if (raw->size() != raw_size) {
    // The bytes may be those of a seed, so the failure paths overwrite them before the buffer is
    // released.
    secure_zero(*raw);
    return std::unexpected(NKeyError{NKeyErrorKind::kInvalidEncoding, "wrong decoded length"});
  }
  // Must be read before the resize below cuts these two bytes off.
  const std::uint16_t stored = static_cast<std::uint16_t>((*raw)[raw_size - 2] | ((*raw)[raw_size - 1] << 8));
  raw->resize(raw_size - 2);
  if (crc16_xmodem(*raw) != stored) {
    secure_zero(*raw);
    return std::unexpected(NKeyError{NKeyErrorKind::kInvalidChecksum, "checksum does not match"});
  }
  return std::move(*raw);
}

NKeyError from_crypto(const CryptoError& error) {
  return NKeyError{NKeyErrorKind::kCrypto, error.message};
}

NKeyError no_seed() {
  return NKeyError{NKeyErrorKind::kIncorrectKeyType, "the key pair has no seed"};
}

}  // namespace

std::string_view to_string(NKeyType type) {
  switch (type) {
    case NKeyType::kUser:
      return "user";
    case NKeyType::kAccount:
      return "account";
    case NKeyType::kOperator:
      return "operator";
  }
  return "unknown";
}

std::string_view to_string(NKeyErrorKind kind) {
  switch (kind) {
    case NKeyErrorKind::kInvalidEncoding:
      return "Invalid encoding";
    case NKeyErrorKind::kInvalidChecksum:
      return "Invalid checksum";
    case NKeyErrorKind::kInvalidPrefix:
      return "Invalid prefix";
    case NKeyErrorKind::kIncorrectKeyType:
      return "Incorrect key type";
    case NKeyErrorKind::kCrypto:
      return "Crypto failure";
  }
  return "Unknown error";
}

std::string NKeyError::message() const {
  return std::string(to_string(kind)) + ": " + detail;
}

// Bitwise CRC with polynomial 0x1021, start value 0, highest bit first and no final inversion. The
// single byte 0x01 enters as 0x0100, reaches 0x8000 after seven shifts, and the eighth shifts that
// bit out and leaves 0x1021. Empty data gives 0.
std::uint16_t crc16_xmodem(ByteView data) {
  std::uint16_t crc = 0;
  for (std::uint8_t byte : data) {
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string encode_seed_text(NKeyType type, std::span<const std::uint8_t, 32> seed) {
  const std::uint8_t prefix = prefix_of(type);
  Bytes raw;
  // Reserving the full size keeps the appends from reallocating, which would leave seed bytes in a
  // released buffer that secure_zero below cannot reach.
  raw.reserve(kSeedRawSize);
  // The seed prefix's 5 bits and the type prefix's 5 bits share the first two bytes.
  raw.push_back(static_cast<std::uint8_t>(kSeedPrefix | (prefix >> 5)));
  // For an operator the prefix is 112, which gives the bytes 0x93 and 0x80. Their first ten bits,
  // 10010 01110, are 18 and 14, so the text starts with "SO".
  raw.push_back(static_cast<std::uint8_t>((prefix & 31) << 3));
  raw.insert(raw.end(), seed.begin(), seed.end());
  append_crc(raw);
  std::string text = encode_base32(raw);
  secure_zero(raw);
  return text;
}

std::expected<DecodedSeed, NKeyError> decode_seed_text(std::string_view text) {
  auto raw = decode_checked(text, kSeedTextSize, kSeedRawSize);
  if (!raw) return std::unexpected(raw.error());
  const std::uint8_t first = (*raw)[0];
  const std::uint8_t second = (*raw)[1];
  // Joins the split type prefix again: 0x93 and 0x80 give (3 << 5) | 16 = 112, the operator
  // prefix.
  const std::uint8_t type_prefix = static_cast<std::uint8_t>(((first & 7) << 5) | (second >> 3));
  const auto type = type_of(type_prefix);
  // The low three bits of the second byte belong to neither prefix and type_of never sees them, so
  // they are required to be zero here.
  const bool seed_prefixed = (first & 0xf8) == kSeedPrefix && (second & 7) == 0;
  if (!seed_prefixed || !type) {
    secure_zero(*raw);
    return std::unexpected(NKeyError{NKeyErrorKind::kInvalidPrefix, "not a user, account or operator seed"});
  }
  DecodedSeed decoded{*type, {}};
  // decode_checked has left exactly 34 bytes, so what follows the two prefix bytes fills the
  // 32-byte seed.
  std::copy(raw->begin() + 2, raw->end(), decoded.seed.begin());
  secure_zero(*raw);
  return decoded;
}

std::string encode_public_key_text(NKeyType type, std::span<const std::uint8_t, 32> public_key) {
  Bytes raw;
  raw.reserve(kPublicRawSize);
  raw.push_back(prefix_of(type));
  raw.insert(raw.end(), public_key.begin(), public_key.end());
  append_crc(raw);
  return encode_base32(raw);
}

std::expected<DecodedPublicKey, NKeyError> decode_public_key_text(std::string_view text) {
  auto raw = decode_checked(text, kPublicTextSize, kPublicRawSize);
  if (!raw) return std::unexpected(raw.error());
  // A seed text handed in by mistake does not get this far: its 58 characters already fail the
  // length check.
  const auto type = type_of((*raw)[0]);
  if (!type) {
    return std::unexpected(
        NKeyError{NKeyErrorKind::kInvalidPrefix, "not a user, account or operator public key"});
  }
  DecodedPublicKey decoded{*type, {}};
  std::copy(raw->begin() + 1, raw->end(), decoded.key.begin());
  return decoded;
}

std::expected<NKeyPair, NKeyError> NKeyPair::create(NKeyType type) {
  Ed25519Seed seed{};
  if (auto filled = random_bytes(seed); !filled) return std::unexpected(from_crypto(filled.error()));
  auto pair = from_raw_seed(type, seed);
  // from_raw_seed has put its own copy into the pair, so the local one is cleared whether or not
  // that call succeeded.
  secure_zero(seed);
  return pair;
}

std::expected<NKeyPair, NKeyError> NKeyPair::from_seed_text(std::string_view seed_text) {
  auto decoded = decode_seed_text(seed_text);
  if (!decoded) return std::unexpected(decoded.error());
  auto pair = from_raw_seed(decoded->type, decoded->seed);
  secure_zero(decoded->seed);
  return pair;
}

// The public key is derived from the seed rather than taken from the caller, so the two halves
// belong together. Creation from random bytes and from seed text both end here.
std::expected<NKeyPair, NKeyError> NKeyPair::from_raw_seed(NKeyType type,
                                                           std::span<const std::uint8_t, 32> seed) {
  auto public_key = ed25519_public_key(seed);
  if (!public_key) return std::unexpected(from_crypto(public_key.error()));
  NKeyPair pair;
  pair.type_ = type;
  pair.has_seed_ = true;
  std::copy(seed.begin(), seed.end(), pair.seed_.begin());
  pair.public_key_ = *public_key;
  return pair;
}

std::expected<NKeyPair, NKeyError> NKeyPair::from_public_key(std::string_view public_key_text) {
  auto decoded = decode_public_key_text(public_key_text);
  if (!decoded) return std::unexpected(decoded.error());
  NKeyPair pair;
  pair.type_ = decoded->type;
  pair.public_key_ = decoded->key;
  return pair;
}

// A copy holds the seed a second time, and each object wipes its own on destruction.
NKeyPair::NKeyPair(const NKeyPair& other) = default;

NKeyPair& NKeyPair::operator=(const NKeyPair& other) = default;

// The seed lies inside the object, so a move can only copy it and must then wipe the source. The
// source keeps its type and public key and can still verify.
NKeyPair::NKeyPair(NKeyPair&& other) noexcept
    : type_(other.type_), has_seed_(other.has_seed_), seed_(other.seed_), public_key_(other.public_key_) {
  other.wipe();
}

NKeyPair& NKeyPair::operator=(NKeyPair&& other) noexcept {
  // Without this test, a self-move would wipe the pair's only seed.
  if (this != &other) {
    type_ = other.type_;
    has_seed_ = other.has_seed_;
    seed_ = other.seed_;
    public_key_ = other.public_key_;
    other.wipe();
  }
  return *this;
}

NKeyPair::~NKeyPair() {
  wipe();
}

// Clearing the flag along with the bytes makes sign() and the seed getters report a missing seed
// instead of working with zeros.
void NKeyPair::wipe() noexcept {
  secure_zero(seed_);
  has_seed_ = false;
}

std::string NKeyPair::public_key() const {
  return encode_public_key_text(type_, public_key_);
}

std::expected<std::string, NKeyError> NKeyPair::seed_text() const {
  if (!has_seed_) return std::unexpected(no_seed());
  return encode_seed_text(type_, seed_);
}

// The caller gets a copy that wipe() does not reach and has to clear it itself.
std::expected<Ed25519Seed, NKeyError> NKeyPair::raw_seed() const {
  if (!has_seed_) return std::unexpected(no_seed());
  return seed_;
}

std::expected<Ed25519Signature, NKeyError> NKeyPair::sign(ByteView message) const {
  if (!has_seed_) return std::unexpected(no_seed());
  auto signature = ed25519_sign(seed_, message);
  if (!signature) return std::unexpected(from_crypto(signature.error()));
  return *signature;
}

// Needs only the public half, so it works on pairs without a seed.
bool NKeyPair::verify(ByteView message, ByteView signature) const {
  return ed25519_verify(public_key_, message, signature);
}

}  // namespace velkor::common
