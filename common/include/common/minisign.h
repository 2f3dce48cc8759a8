// Minisign documents (public keys and signatures) and the check of a file against them.
//
// Only the prehashed form is accepted: Ed25519 over the file's BLAKE2b-512 digest, plus the global
// signature over the signature and the trusted comment, both under the same key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/error.h"

namespace velkor::common::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  Ed25519PublicKey key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" legacy
  KeyId key_id{};
  Ed25519Signature signature{};
  std::string trusted_comment;  // after "trusted comment: "
  Ed25519Signature global_signature{};
};

// A document that is not a minisign key or signature, or a signature that does not verify; the detail
// is the whole sentence ("the signature does not match the file").
enum class MinisignErrorKind { kMalformed, kNotVerified };
std::string_view kind_text(MinisignErrorKind kind);
using MinisignError = Error<MinisignErrorKind>;

// "untrusted comment: ..." and the base64 key line ("Ed", key id, key); a final newline and CRLF line
// ends are allowed, nothing else.
std::expected<PublicKey, MinisignError> parse_public_key(std::string_view document);

// "untrusted comment: ...", the base64 signature line, "trusted comment: ..." and the base64 global
// signature line.
std::expected<Signature, MinisignError> parse_signature(std::string_view document);

// Success when `signature` is a prehashed signature of `message` by `key` and its trusted comment is
// signed too; otherwise why not.
std::expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                          common::ByteView message);

}  // namespace velkor::common::minisign
