// Small pieces shared by the simulated platform's route areas.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "testing/platform_simulator.h"

namespace velkor::testing::sim_support {

// The machine path reads the platform's error code at the top level of the body.
SimResponse error_answer(int status, std::string_view code, std::string_view message);

// `bytes` random bytes as lower-case hex: ids that look like the platform's.
std::string random_hex(std::size_t bytes);

// 32 random bytes as unpadded base64url: grants and tokens.
std::string random_token();

// One length-prefixed proof field: a big-endian u32 length, then the bytes.
void append_proof_field(std::string& out, std::string_view bytes);

}  // namespace velkor::testing::sim_support
