#pragma once

// SHA-256, HMAC-SHA256, Ed25519 and secure random bytes on OpenSSL 3.
// Failures come back as values carrying OpenSSL's own error text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/base64.h"

namespace velkor::common {

struct CryptoError {
  std::string message;  // OpenSSL's text, or ours when OpenSSL gives none
};

using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;  // the 32-byte private key of RFC 8032
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

std::expected<Sha256Digest, CryptoError> sha256(ByteView data);
std::expected<Sha256Digest, CryptoError> hmac_sha256(ByteView key, ByteView data);

// Fills the buffer from OpenSSL's cryptographically secure generator.
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);
std::expected<Bytes, CryptoError> random_bytes(std::size_t count);

std::expected<Ed25519PublicKey, CryptoError> ed25519_public_key(std::span<const std::uint8_t, 32> seed);
std::expected<Ed25519Signature, CryptoError> ed25519_sign(std::span<const std::uint8_t, 32> seed,
                                                          ByteView message);
// False for a wrong signature, a signature of the wrong size or a public key that is not a curve point.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message, ByteView signature);

// Overwrites secret material in a way the compiler does not optimise away.
void secure_zero(std::span<std::uint8_t> buffer);
void secure_zero(std::string& text);  // zeroes the characters, then empties the text

}  // namespace velkor::common
