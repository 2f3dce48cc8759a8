// The challenge proof of the machine-session refresh: the payload the platform composes and the
// machine signs, checked field by field before anything is signed. Apart from the refresh so that the
// check, which reads what the platform sent, can be exercised on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "client_core/machine_identity_error.h"
#include "common/base64.h"

namespace velkor::compute_core {

// Separates session-refresh payloads from every other signed payload.
inline constexpr std::string_view kSessionRefreshDomain = "velkor-compute-session-refresh-v1";
inline constexpr std::string_view kSessionRefreshContext = "velkor-compute-session";

// Checks a decoded proof payload: framing (domain, a zero byte, then u32-length-prefixed fields and
// nothing after them), the domain, exactly 8 fields, origin/context/compute/session/challenge equal
// to ours, a 32-byte server nonce, the rotation flag we asked for and the connection epoch against
// the persisted one. Answers the observed epoch. An epoch ahead of ours without rotation is
// `EpochMismatch`; every other fault is `Protocol`.
std::expected<std::int64_t, client_core::MachineIdentityError> check_challenge_proof(
    common::ByteView payload, std::string_view api_origin, std::string_view compute_id,
    std::string_view session_id, std::string_view challenge_id, std::int64_t persisted_epoch, bool rotate);

}  // namespace velkor::compute_core
