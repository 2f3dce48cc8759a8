#pragma once

// The machine's credentials as the platform returns them (enrolment, recovery, session refresh).

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "client_core/persisted_state.h"

namespace velkor::compute_core {

// Decodes an answer strictly: all thirteen camelCase members are required and any other key fails
// the whole answer with "unknown field `{}`, expected {}". Expiry times are signed 64-bit integers; a
// fraction or a value beyond the range is refused.
std::expected<client_core::CredentialBundle, std::string> decode_credential_bundle(
    const nlohmann::json& json);

}  // namespace velkor::compute_core
