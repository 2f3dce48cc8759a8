#pragma once

// NKeys: Ed25519 keys in the NATS text forms.
//   public key: base32(prefix byte, 32 public key bytes, CRC-16/XMODEM little-endian), 56 characters,
//               first character "U" (user), "A" (account) or "O" (operator);
//   seed:       base32(seed prefix combined with the type prefix (2 bytes), 32 seed bytes, CRC), 58
//               characters beginning "SU", "SA" or "SO".
// Base32 is RFC 4648 without padding.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/crypto.h"

namespace velkor::common {

enum class NKeyType { kUser, kAccount, kOperator };

std::string_view to_string(NKeyType type);  // "user", "account", "operator"

enum class NKeyErrorKind {
  kInvalidEncoding,   // "Invalid encoding": not base32 or the wrong length
  kInvalidChecksum,   // "Invalid checksum"
  kInvalidPrefix,     // "Invalid prefix": not a seed / public key of a supported type
  kIncorrectKeyType,  // "Incorrect key type": e.g. asking a public-only key pair for its seed
  kCrypto,            // "Crypto failure": the Ed25519 library failed
};

struct NKeyError {
  NKeyErrorKind kind;
  std::string detail;

  // "<kind text>: <detail>", e.g. "Incorrect key type: the key pair has no seed".
  std::string message() const;
};

std::string_view to_string(NKeyErrorKind kind);

// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final xor).
std::uint16_t crc16_xmodem(ByteView data);

struct DecodedSeed {
  NKeyType type;
  Ed25519Seed seed;
};
struct DecodedPublicKey {
  NKeyType type;
  Ed25519PublicKey key;
};

std::string encode_seed_text(NKeyType type, std::span<const std::uint8_t, 32> seed);
std::expected<DecodedSeed, NKeyError> decode_seed_text(std::string_view text);
std::string encode_public_key_text(NKeyType type, std::span<const std::uint8_t, 32> public_key);
std::expected<DecodedPublicKey, NKeyError> decode_public_key_text(std::string_view text);

// An NKey: a seed with its public key, or a public key alone (verify only).
// Copies hold their own seed; the seed is zeroed when a key pair is destroyed or moved from.
class NKeyPair {
 public:
  static std::expected<NKeyPair, NKeyError> create(NKeyType type);  // fresh random seed
  static std::expected<NKeyPair, NKeyError> create_user() { return create(NKeyType::kUser); }
  static std::expected<NKeyPair, NKeyError> create_account() { return create(NKeyType::kAccount); }
  static std::expected<NKeyPair, NKeyError> create_operator() { return create(NKeyType::kOperator); }

  static std::expected<NKeyPair, NKeyError> from_seed_text(std::string_view seed_text);
  static std::expected<NKeyPair, NKeyError> from_raw_seed(NKeyType type,
                                                          std::span<const std::uint8_t, 32> seed);
  static std::expected<NKeyPair, NKeyError> from_public_key(std::string_view public_key_text);

  NKeyPair(const NKeyPair& other);
  NKeyPair& operator=(const NKeyPair& other);
  NKeyPair(NKeyPair&& other) noexcept;
  NKeyPair& operator=(NKeyPair&& other) noexcept;
  ~NKeyPair();

  NKeyType type() const { return type_; }
  bool has_seed() const { return has_seed_; }
  const Ed25519PublicKey& public_key_bytes() const { return public_key_; }
  std::string public_key() const;  // "U..." / "A..." / "O...", 56 characters

  // Fail with kIncorrectKeyType on a key pair built from a public key alone.
  std::expected<std::string, NKeyError> seed_text() const;
  std::expected<Ed25519Seed, NKeyError> raw_seed() const;
  std::expected<Ed25519Signature, NKeyError> sign(ByteView message) const;

  bool verify(ByteView message, ByteView signature) const;

 private:
  NKeyPair() = default;
  void wipe() noexcept;

  NKeyType type_ = NKeyType::kUser;
  bool has_seed_ = false;
  Ed25519Seed seed_{};
  Ed25519PublicKey public_key_{};
};

}  // namespace velkor::common
