/*
 * Writes each byte as two lowercase hex digits, high nibble first, so 0x0f 0xa0 becomes "0fa0".
 */
#include "common/hex.h"

namespace velkor::common {

std::string lower_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

}  // namespace velkor::common
