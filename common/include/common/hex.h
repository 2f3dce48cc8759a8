#pragma once

// Hexadecimal text of binary data, as digests are written.

#include <string>

#include "common/base64.h"

namespace velkor::common {

// Two lower-case hex digits per byte.
std::string lower_hex(ByteView bytes);

}  // namespace velkor::common
