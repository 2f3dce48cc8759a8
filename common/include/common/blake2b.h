#pragma once

// BLAKE2b-512 on OpenSSL 3: the digest minisign signs in its prehashed form.

#include <array>
#include <cstdint>
#include <expected>

#include "common/base64.h"
#include "common/crypto.h"

namespace velkor::common {

using Blake2b512Digest = std::array<std::uint8_t, 64>;

std::expected<Blake2b512Digest, CryptoError> blake2b_512(ByteView data);

}  // namespace velkor::common
