// Small pieces shared by the simulated platform's route areas.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace velkor::testing::sim_support {

// The machine path reads the platform's error code at the top level of the body.
SimResponse error_answer(int status, std::string_view code, std::string_view message);

// `bytes` random bytes as lower-case hex: ids that look like the platform's.
std::string random_hex(std::size_t bytes);

// 32 random bytes as unpadded base64url: grants and tokens.
std::string random_token();

// One length-prefixed proof field: a big-endian u32 length, then the bytes.
void append_proof_field(std::string& out, std::string_view bytes);

// Milliseconds since the Unix epoch, as the platform writes times.
std::int64_t unix_ms(std::chrono::system_clock::time_point at);

// The protocol version of the machine API's bodies.
inline constexpr std::uint32_t kProtocolVersion = 1;

// A string member of a JSON object; none when it is missing or of another type.
std::optional<std::string> string_member(const nlohmann::ordered_json& body, const char* key);

// How long handed-out tokens and JWTs live; long enough for any test or demo run.
inline constexpr auto kTokenLifetime = std::chrono::hours(1);

// The compute whose current API token the request carries as its bearer, or the 401 answer that
// refuses the request. The caller holds state.mutex; the pointer lives as long as that lock.
std::expected<SimCompute*, SimResponse> compute_for_bearer(SimPlatformState& state,
                                                           const SimRequest& request);

// A fresh CredentialBundle for `compute`, with a NATS user JWT for its public key when a nats-server
// runs. The caller holds state.mutex.
nlohmann::ordered_json credential_bundle(const SimPlatformState& state, const SimCompute& compute);

}  // namespace velkor::testing::sim_support
