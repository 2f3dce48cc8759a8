/*
 * Builds the signed proof that accompanies a grant token, and holds the base64url and signing
 * helpers that session refresh also uses. The proof binds origin, context, grant, public key, a
 * fresh nonce and an optional owner digest into one byte string signed by the machine key. Inputs
 * are decoded and the total size is checked before the payload is assembled, so the 32-bit length
 * prefixes cannot be truncated.
 */
#include "compute_core/identity/grant_proof.h"

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "identity_internal.h"

namespace velkor::compute_core {

namespace {

using client_core::MachineIdentityError;

constexpr std::string_view kGrantTokenName = "grant token";
constexpr std::string_view kClientNonceName = "client nonce";
constexpr std::size_t kNonceBytes = 32;
// Every length prefix of the payload is an unsigned 32-bit big-endian number.
constexpr std::size_t kLengthPrefix = 4;
// The largest length a four-byte prefix can hold; build_grant_proof tests against it because
// append_field narrows without checking.
constexpr std::uint64_t kMaxFieldLength = std::numeric_limits<std::uint32_t>::max();

// Adds to `total` unless the sum would overflow.
bool add_checked(std::size_t& total, std::size_t amount) {
  // Subtracting from the maximum cannot wrap, whereas testing `total + amount` afterwards could
  // already have wrapped. On refusal `total` keeps its old value.
  if (amount > std::numeric_limits<std::size_t>::max() - total) return false;
  total += amount;
  return true;
}

// Writes the length, most significant byte first, then the bytes. A 300-byte field starts 00 00 01
// 2C; an empty one is just four zero bytes. The caller must have limited the size to
// kMaxFieldLength.
void append_field(std::vector<std::uint8_t>& out, common::ByteView bytes) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  out.push_back(static_cast<std::uint8_t>(length >> 24));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The cast matters where char is signed: byte 0xC3 would otherwise be negative and pass the
// comparison.
bool is_nonempty_ascii(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string encode_base64url(common::ByteView bytes) {
  return common::encode_base64url(bytes);
}

// Accepts exactly one spelling for each byte string, so text and decoded bytes stand for each
// other. Each refusal gives the same message, which carries the display name but never the input.
std::expected<common::Bytes, MachineIdentityError> decode_base64url(std::string_view text,
                                                                    std::string_view display_name) {
  auto refused = [&] {
    return protocol_error(std::string(display_name) + " must use unpadded canonical base64url");
  };
  // Bounding the text first keeps oversized input away from the decoder and its allocation.
  if (text.empty() || text.size() > kMaxBase64UrlText) return refused();
  if (text.find('=') != std::string_view::npos) return refused();
  if (!is_nonempty_ascii(text)) return refused();
  auto decoded = common::decode_base64url(text);
  if (!decoded) return refused();
  // The decoder already refuses non-zero trailing bits; the round trip pins the canonical form
  // whatever the decoder's rules are.
  if (common::encode_base64url(*decoded) != text) return refused();
  return std::move(*decoded);
}

// The size is tested on the decoded bytes: 32 bytes take 43 characters of unpadded base64url, but
// 43 is never compared here.
std::expected<std::array<std::uint8_t, 32>, MachineIdentityError> decode_fixed32_field(
    std::string_view text, std::string_view display_name) {
  auto decoded = decode_base64url(text, display_name);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (decoded->size() != 32) {
    return protocol_error(std::string(display_name) + " must be 32 bytes of unpadded canonical base64url");
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  // The array now holds the value, so the heap copy is wiped before it is freed.
  common::secure_zero(*decoded);
  return out;
}

std::expected<std::string, MachineIdentityError> sign_proof(const common::NKeyPair& machine_key,
                                                            common::ByteView payload) {
  auto signature = machine_key.sign(payload);
  if (!signature) return protocol_error("signing failed: " + signature.error().message());
  return encode_base64url(*signature);
}

// Returns the public key, nonce and signature but not the payload, so a verifier has to rebuild
// the same bytes from its own inputs. Field order and prefixes are therefore part of the contract,
// and changing either one invalidates signatures.
std::expected<GrantProof, MachineIdentityError> build_grant_proof(
    std::string_view api_origin, const common::NKeyPair& machine_key, const ProofProfile& profile,
    std::string_view grant_token, std::optional<std::string_view> owner_token) {
  std::array<std::uint8_t, kNonceBytes> nonce_bytes{};
  if (auto drawn = common::random_bytes(nonce_bytes); !drawn) {
    return protocol_error("cannot draw a client nonce: " + drawn.error().message);
  }
  std::string client_nonce = encode_base64url(nonce_bytes);
  std::string public_nkey = machine_key.public_key();

  auto grant = decode_fixed32_field(grant_token, kGrantTokenName);
  if (!grant) return std::unexpected(std::move(grant.error()));
  // Decoding the freshly encoded nonce means the signed bytes are those the returned text stands
  // for.
  auto nonce = decode_fixed32_field(client_nonce, kClientNonceName);
  if (!nonce) return std::unexpected(std::move(nonce.error()));

  std::optional<common::Sha256Digest> owner_digest;
  // An absent owner token and an empty one are treated alike: no digest is made.
  if (owner_token && !owner_token->empty()) {
    auto digest = common::sha256(common::as_bytes(*owner_token));
    if (!digest) return protocol_error("cannot digest the owner token: " + digest.error().message);
    owner_digest = *digest;
  }
  // Without an owner the field is still appended with length zero, so the payload keeps its six
  // fields. The view points into owner_digest, which must outlive it.
  const common::ByteView owner_field = owner_digest ? common::ByteView(*owner_digest) : common::ByteView();

  if (!is_nonempty_ascii(profile.domain)) return protocol_error("proof domain must be nonempty ASCII");

  // Only fields of varying length are listed; the grant and nonce are always 32 bytes and are
  // added below.
  const std::size_t variable_fields[] = {api_origin.size(), profile.context.size(), public_nkey.size(),
                                         owner_field.size()};
  std::size_t total = 0;
  bool fits = add_checked(total, profile.domain.size()) && add_checked(total, 1);
  for (const std::size_t length : variable_fields) {
    fits =
        fits && length <= kMaxFieldLength && add_checked(total, kLengthPrefix) && add_checked(total, length);
  }
  // Two fixed fields with their prefixes add 72 bytes. With a 10-byte domain, 20-byte origin,
  // empty context, 56-byte key and no owner, the total is 10 + 1 + 24 + 4 + 60 + 4 + 72 = 175.
  fits = fits && add_checked(total, 2 * (kLengthPrefix + 32));
  if (!fits) return protocol_error("proof payload is too large");

  std::vector<std::uint8_t> payload;
  payload.reserve(total);
  const auto domain = common::as_bytes(profile.domain);
  payload.insert(payload.end(), domain.begin(), domain.end());
  // The domain carries no length prefix, so this zero byte marks its end.
  payload.push_back(0x00);
  append_field(payload, common::as_bytes(api_origin));
  append_field(payload, common::as_bytes(profile.context));
  append_field(payload, *grant);
  append_field(payload, common::as_bytes(public_nkey));
  append_field(payload, *nonce);
  append_field(payload, owner_field);

  auto signature = sign_proof(machine_key, payload);
  // Wiping comes before the signature is tested, so a failed signing clears the payload and the
  // grant too.
  common::secure_zero(payload);
  common::secure_zero(*grant);
  if (!signature) return std::unexpected(std::move(signature.error()));
  return GrantProof{std::move(public_nkey), std::move(client_nonce), std::move(*signature)};
}

}  // namespace velkor::compute_core
