// Signed proofs of the machine key: the grant proof that enrolment and recovery present with their
// single-use grant, and the helpers the session refresh shares with it (strict base64url, 32-byte
// fields, Ed25519 signing with the machine NKey).
//
// Every failure is the `Protocol` variant of `MachineIdentityError` with one of the texts below;
// nothing here writes anything or keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client_core/machine_identity_error.h"
#include "common/base64.h"
#include "common/nkeys.h"

namespace velkor::compute_core {

// One kind of signed request: what separates its payload from every other signed payload, and the
// protocol version its body carries.
struct ProofProfile {
  std::string_view name;     // used in error messages
  std::string_view domain;   // ASCII, opens the payload
  std::string_view context;  // the second length-prefixed field
  std::uint32_t protocol_version = 0;
};

inline constexpr ProofProfile kEnrollmentProofProfile{"enrollment", "velkor-compute-enrollment-v2",
                                                      "velkor-compute-enrollment", 1};
inline constexpr ProofProfile kRecoveryProofProfile{"recovery", "velkor-compute-recovery-v2",
                                                    "velkor-compute-recovery", 1};

// What a request carries of its proof; the payload itself is never sent.
struct GrantProof {
  std::string public_nkey;   // the machine's public NKey, "U..." (56 characters)
  std::string client_nonce;  // 32 random bytes, unpadded base64url (43 characters)
  std::string signature;     // Ed25519 over the payload, unpadded base64url (86 characters)

  bool operator==(const GrantProof&) const = default;
};

// Longest base64url text any field of these requests may hold.
inline constexpr std::size_t kMaxBase64UrlText = 4096;

// Draws a fresh client nonce, lays out the proof payload (domain, 0x00, then origin, context, grant,
// public NKey, client nonce and owner-token digest, each behind a big-endian u32 length) and signs
// it with `machine_key`. An absent and an empty owner token both give an empty digest field.
std::expected<GrantProof, client_core::MachineIdentityError> build_grant_proof(
    std::string_view api_origin, const common::NKeyPair& machine_key, const ProofProfile& profile,
    std::string_view grant_token, std::optional<std::string_view> owner_token);

// Unpadded base64url (RFC 4648 URL-safe alphabet, no "="). Never fails.
std::string encode_base64url(common::ByteView bytes);

// Accepts only 1 to 4096 ASCII characters of canonical unpadded base64url; anything else fails with
// "{display_name} must use unpadded canonical base64url".
std::expected<common::Bytes, client_core::MachineIdentityError> decode_base64url(
    std::string_view text, std::string_view display_name);

// decode_base64url, then exactly 32 bytes: "{display_name} must be 32 bytes of unpadded canonical
// base64url" otherwise.
std::expected<std::array<std::uint8_t, 32>, client_core::MachineIdentityError> decode_fixed32_field(
    std::string_view text, std::string_view display_name);

// The Ed25519 signature of `payload` by the key's seed as unpadded base64url, or "signing failed: {}"
// around the key library's text (a key pair without a seed, for one).
std::expected<std::string, client_core::MachineIdentityError> sign_proof(const common::NKeyPair& machine_key,
                                                                         common::ByteView payload);

}  // namespace velkor::compute_core
