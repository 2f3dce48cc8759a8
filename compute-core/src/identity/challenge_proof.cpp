/*
 * Checks a challenge payload against what this machine expects before its connection epoch is
 * accepted. The payload is a domain text, a zero byte and then length-prefixed fields.
 * check_challenge_proof has split_fields take it apart, compares the fields with the caller's
 * values, and judges the epoch last. The first check that fails decides the error, and success
 * returns the epoch the payload carries.
 */
#include "compute_core/identity/challenge_proof.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "identity_internal.h"

namespace velkor::compute_core {

namespace {

using client_core::MachineIdentityError;

// Fields of the challenge payload: origin, context, compute, session, challenge, nonce, epoch, flag.
constexpr std::size_t kChallengeFieldCount = 8;
constexpr std::size_t kServerNonceBytes = 32;

// The fields after the domain's zero byte, or nothing when the framing is broken.
std::optional<std::vector<common::ByteView>> split_fields(common::ByteView rest) {
  // Each field is a 4-byte big-endian length followed by that many bytes: 00 00 00 03 61 62 63 is
  // the field "abc". The views point into the payload, so they are valid only as long as it is.
  std::vector<common::ByteView> fields;
  while (!rest.empty()) {
    // One to three leftover bytes cannot hold a length, so they break the framing.
    if (rest.size() < 4) return std::nullopt;
    const std::size_t length = (std::size_t{rest[0]} << 24) | (std::size_t{rest[1]} << 16) |
                               (std::size_t{rest[2]} << 8) | std::size_t{rest[3]};
    rest = rest.subspan(4);
    // This must come before first() and subspan(), which require a length within the view. A
    // length of zero passes and gives an empty field.
    if (length > rest.size()) return std::nullopt;
    fields.push_back(rest.first(length));
    rest = rest.subspan(length);
  }
  return fields;
}

bool equals(common::ByteView field, std::string_view text) {
  return common::as_text(field) == text;
}

}  // namespace

std::expected<std::int64_t, MachineIdentityError> check_challenge_proof(
    common::ByteView payload, std::string_view api_origin, std::string_view compute_id,
    std::string_view session_id, std::string_view challenge_id, std::int64_t persisted_epoch, bool rotate) {
  // Framing comes before the domain, so a broken payload is reported as such whatever it opens with.
  const auto zero = std::find(payload.begin(), payload.end(), std::uint8_t{0});
  if (zero == payload.end()) return protocol_error("malformed challenge proof payload");
  const auto domain_length = static_cast<std::size_t>(zero - payload.begin());
  // A payload that ends at the zero byte yields no fields here and is turned down later by the
  // field count.
  auto fields = split_fields(payload.subspan(domain_length + 1));
  if (!fields) return protocol_error("malformed challenge proof payload");

  if (!equals(payload.first(domain_length), kSessionRefreshDomain)) {
    return protocol_error("challenge proof payload has an unexpected domain");
  }
  // The indexing of f[0] to f[7] below relies on this check.
  if (fields->size() != kChallengeFieldCount) {
    return protocol_error("challenge proof payload has an unexpected field count");
  }
  const auto& f = *fields;
  if (!equals(f[0], api_origin) || !equals(f[1], kSessionRefreshContext) || !equals(f[2], compute_id) ||
      !equals(f[3], session_id) || !equals(f[4], challenge_id)) {
    return protocol_error("challenge proof payload does not match this machine identity");
  }
  if (f[5].size() != kServerNonceBytes)
    return protocol_error("challenge proof payload has an invalid server nonce");
  // The flag must agree in both directions: 1 when the caller rotates, 0 when it does not.
  if (f[7].size() != 1 || f[7][0] != (rotate ? 1 : 0)) {
    return protocol_error("challenge proof payload asserts a rotation we did not request");
  }
  if (f[6].size() != 8) return protocol_error("challenge proof payload has an invalid connection epoch");

  std::uint64_t raw = 0;
  // The epoch is big-endian, and exactly eight bytes fill raw without losing any: a field ending
  // in 01 02 after six zero bytes is 258.
  for (const std::uint8_t byte : f[6]) raw = (raw << 8) | byte;
  const auto observed = static_cast<std::int64_t>(raw);  // two's complement
  if (observed < persisted_epoch) {
    return protocol_error("challenge proof payload names connection epoch " + std::to_string(observed) +
                          ", behind this machine's " + std::to_string(persisted_epoch) +
                          ": the API does not know this machine session");
  }
  // With a persisted epoch of 5, an observed 4 was refused above and 5 is accepted; 6 is accepted
  // only with rotate, and otherwise returns both numbers as an EpochMismatch.
  if (observed > persisted_epoch && !rotate) {
    return std::unexpected(MachineIdentityError(MachineIdentityError::EpochMismatch{
        static_cast<std::uint64_t>(persisted_epoch), static_cast<std::uint64_t>(observed)}));
  }
  return observed;
}

}  // namespace velkor::compute_core
