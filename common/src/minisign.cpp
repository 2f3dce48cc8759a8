/*
 * Reads minisign public key and signature documents and checks a message against them. Parsing
 * splits the text into lines, decodes base64 to an exact size and slices the bytes into fixed
 * arrays. Verification takes the parsed values, runs the Ed25519 check over the message's
 * BLAKE2b-512 digest, then checks a second signature that covers the first one and the trusted
 * comment. The internal helpers return plain error texts, which the public functions wrap as
 * malformed or not verified.
 */
#include "common/minisign.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/blake2b.h"

namespace velkor::common::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyIdSize = 8;

// The document's lines without their "\n" or "\r\n"; one final line end is allowed.
std::vector<std::string_view> split_lines(std::string_view document) {
  // Only one "\n" goes, so an extra blank line at the end still counts: "a\nb\n" gives 2 lines,
  // "a\nb\n\n" gives 3, and the callers' exact line counts then refuse it.
  if (document.ends_with('\n')) document.remove_suffix(1);
  if (document.ends_with('\r')) document.remove_suffix(1);
  // The views point into the caller's text and must not outlive it. An empty document gives one
  // empty line, not zero lines.
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = document.find('\n');
    std::string_view line = document.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    document.remove_prefix(end + 1);
  }
}

// `what` only names the line in error texts. The exact size demanded here is what lets the callers
// slice the result at fixed offsets afterwards.
std::expected<common::Bytes, std::string> decode_line(std::string_view line, std::size_t size,
                                                      std::string_view what) {
  auto bytes = common::decode_base64(line);
  if (!bytes)
    return std::unexpected(
        fmt::format("the {} line is not base64 ({})", what, common::to_string(bytes.error())));
  if (bytes->size() != size) {
    return std::unexpected(
        fmt::format("the {} line holds {} bytes instead of {}", what, bytes->size(), size));
  }
  return std::move(*bytes);
}

// Minisign shows key ids as one little-endian number in upper-case hex.
std::string key_id_text(const KeyId& id) {
  std::string text;
  // Goes from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 show as
  // 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

// N comes from the target array. `from` must hold at least offset + N bytes; nothing is checked
// here, because decode_line has already fixed the size.
template <std::size_t N>
void copy_out(const common::Bytes& from, std::size_t offset, std::array<std::uint8_t, N>& to) {
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, to.begin());
}

std::expected<PublicKey, std::string> read_public_key(std::string_view document) {
  const auto lines = split_lines(document);
  if (lines.size() != 2) return std::unexpected(fmt::format("expected 2 lines, found {}", lines.size()));
  if (!lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected("the first line is not an untrusted comment");
  // The decoded line is algorithm, key id and key without gaps: 2 + 8 + 32 = 42 bytes.
  auto bytes = decode_line(lines[1], kAlgorithmSize + kKeyIdSize + common::kEd25519PublicKeySize, "key");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A key carries "Ed" with a small d, even though check() wants "ED" with a capital D in the
  // signature made with it.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected("the key is not an Ed25519 key");
  PublicKey key;
  copy_out(*bytes, kAlgorithmSize, key.key_id);
  copy_out(*bytes, kAlgorithmSize + kKeyIdSize, key.key);
  return key;
}

std::expected<Signature, std::string> read_signature(std::string_view document) {
  const auto lines = split_lines(document);
  if (lines.size() != 4) return std::unexpected(fmt::format("expected 4 lines, found {}", lines.size()));
  if (!lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix))
    return std::unexpected("the third line is not a trusted comment");
  auto bytes =
      decode_line(lines[1], kAlgorithmSize + kKeyIdSize + common::kEd25519SignatureSize, "signature");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto global = decode_line(lines[3], common::kEd25519SignatureSize, "global signature");
  if (!global) return std::unexpected(std::move(global.error()));
  Signature signature;
  // The algorithm is stored as read and judged later in check(), so a legacy signature still
  // parses and gets its own error on verification.
  copy_out(*bytes, 0, signature.algorithm);
  copy_out(*bytes, kAlgorithmSize, signature.key_id);
  copy_out(*bytes, kAlgorithmSize + kKeyIdSize, signature.signature);
  // The prefix is cut off because the global signature covers only the comment's text after it.
  // Keeping the prefix would make the second check fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_out(*global, 0, signature.global_signature);
  return signature;
}

std::expected<void, std::string> check(const PublicKey& key, const Signature& signature,
                                       common::ByteView message) {
  // "Ed" marks a signature over the message itself, "ED" one over its hash. The two differ only in
  // the case of the second letter, so the comparison must stay exact.
  if (signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd') {
    return std::unexpected("legacy minisign signatures are not accepted; the file must be signed prehashed");
  }
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') {
    return std::unexpected("the signature algorithm is not supported");
  }
  // The key id is a label, not proof of anything. Comparing it first turns the use of a wrong key
  // into an error that names both ids, instead of a bare mismatch further down.
  if (signature.key_id != key.key_id) {
    return std::unexpected(fmt::format("the signature was made with key {}, not with the trusted key {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  auto digest = common::blake2b_512(message);
  if (!digest) return std::unexpected(std::move(digest.error().message));
  if (!common::ed25519_verify(key.key, *digest, signature.signature)) {
    return std::unexpected("the signature does not match the file");
  }
  // The global signature covers the 64 signature bytes followed directly by the comment's text.
  // This ties the comment to this one signature, so a comment taken from another signature file
  // fails here.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  const auto comment = common::as_bytes(signature.trusted_comment);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!common::ed25519_verify(key.key, signed_comment, signature.global_signature)) {
    return std::unexpected("the trusted comment's signature does not match");
  }
  return {};
}

}  // namespace

std::string_view kind_text(MinisignErrorKind) {
  return "";
}

std::expected<PublicKey, MinisignError> parse_public_key(std::string_view document) {
  auto key = read_public_key(document);
  if (!key) return fail(MinisignErrorKind::kMalformed, std::move(key.error()));
  return *key;
}

std::expected<Signature, MinisignError> parse_signature(std::string_view document) {
  auto signature = read_signature(document);
  if (!signature) return fail(MinisignErrorKind::kMalformed, std::move(signature.error()));
  return std::move(*signature);
}

// A Signature that has merely been parsed proves nothing. Its trusted comment may be relied on
// only after this has returned without an error for the same key and message.
std::expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                          common::ByteView message) {
  if (auto checked = check(key, signature, message); !checked)
    return fail(MinisignErrorKind::kNotVerified, std::move(checked.error()));
  return {};
}

}  // namespace velkor::common::minisign
