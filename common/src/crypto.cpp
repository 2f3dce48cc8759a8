/*
 * Wraps OpenSSL's hashing, HMAC, random and Ed25519 calls behind fixed-size results and
 * std::expected errors. Key objects and contexts are made afresh for each call and freed on every
 * return path, so callers have no setup order to keep. What does outlast a call is OpenSSL's
 * per-thread error queue: failing operations drain it into their message, while verification
 * clears it and answers only true or false.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace velkor::common {
namespace {

// The newest OpenSSL error text (the queue is emptied), or `fallback` when OpenSSL left none.
CryptoError openssl_error(std::string_view fallback) {
  // ERR_get_error removes the oldest entry first and returns 0 once the queue is empty, so the
  // loop below ends with the newest code.
  unsigned long code = ERR_get_error();
  unsigned long newer = 0;
  while ((newer = ERR_get_error()) != 0) code = newer;
  if (code == 0) return CryptoError{std::string(fallback)};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return CryptoError{std::string(fallback) + ": " + text};
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The input is the 32-byte seed, from which OpenSSL derives the public half itself. The caller
// owns the returned key.
std::expected<PkeyPtr, CryptoError> private_key(std::span<const std::uint8_t, 32> seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(openssl_error("cannot load Ed25519 private key"));
  return key;
}

}  // namespace

std::expected<Sha256Digest, CryptoError> sha256(ByteView data) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return std::unexpected(openssl_error("SHA-256 failed"));
  }
  return digest;
}

std::expected<Sha256Digest, CryptoError> hmac_sha256(ByteView key, ByteView data) {
  // HMAC() takes the key length as an int, so a longer key would be misstated by the cast below.
  // No OpenSSL call has been made yet, hence the plain error without queue text.
  if (key.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(CryptoError{"HMAC key too long"});
  Sha256Digest digest{};
  unsigned int size = 0;
  // HMAC() accepts a null key pointer only with length 0; give it a valid address either way.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), data.data(), data.size(), digest.data(),
           &size) == nullptr ||
      size != digest.size()) {
    return std::unexpected(openssl_error("HMAC-SHA256 failed"));
  }
  return digest;
}

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count: fill in chunks.
  constexpr std::size_t kChunk = 1 << 20;
  // A request of 2.5 MiB is filled as 1, 1 and 0.5 MiB. An empty span makes no call and succeeds.
  for (std::size_t offset = 0; offset < out.size(); offset += kChunk) {
    const std::size_t count = std::min(kChunk, out.size() - offset);
    if (RAND_bytes(out.data() + offset, static_cast<int>(count)) != 1) {
      // Earlier chunks may already be written at this point, so after an error the contents of
      // `out` must not be used.
      return std::unexpected(openssl_error("random generator failed"));
    }
  }
  return {};
}

std::expected<Bytes, CryptoError> random_bytes(std::size_t count) {
  Bytes out(count);
  // The explicit span selects the filling overload. On failure the local buffer is dropped, so the
  // caller never receives partly random bytes.
  if (auto filled = random_bytes(std::span<std::uint8_t>(out)); !filled)
    return std::unexpected(filled.error());
  return out;
}

std::expected<Ed25519PublicKey, CryptoError> ed25519_public_key(std::span<const std::uint8_t, 32> seed) {
  auto key = private_key(seed);
  if (!key) return std::unexpected(key.error());
  Ed25519PublicKey public_key{};
  // `size` goes in as the room available and comes back as the length written; the check below
  // needs both meanings.
  std::size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), public_key.data(), &size) != 1 || size != public_key.size()) {
    return std::unexpected(openssl_error("cannot derive Ed25519 public key"));
  }
  return public_key;
}

std::expected<Ed25519Signature, CryptoError> ed25519_sign(std::span<const std::uint8_t, 32> seed,
                                                          ByteView message) {
  auto key = private_key(seed);
  if (!key) return std::unexpected(key.error());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return std::unexpected(openssl_error("cannot start Ed25519 signing"));
  }
  Ed25519Signature signature{};
  std::size_t size = signature.size();
  // Ed25519 needs the whole message at once, so this is the one-shot call, not an update and final
  // sequence. The same seed and message give the same signature.
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != signature.size()) {
    return std::unexpected(openssl_error("Ed25519 signing failed"));
  }
  return signature;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message, ByteView signature) {
  // A wrong length is simply an invalid signature and is answered before OpenSSL is involved.
  if (signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The chain stops at its first failure, so an unusable key, a failed allocation and a mismatch
  // all give false. Comparing with 1 matters because OpenSSL may also report errors as negative
  // values, which would count as true.
  const bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A refused signature leaves an entry in OpenSSL's thread-local error queue; drop it so it does
  // not show up in the text of a later, unrelated error.
  if (!ok) ERR_clear_error();
  return ok;
}

void secure_zero(std::span<std::uint8_t> buffer) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not
  // read again.
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
}

void secure_zero(std::string& text) {
  // The wipe has to come before clear(), which sets the size to 0 and would leave nothing to
  // overwrite.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace velkor::common
