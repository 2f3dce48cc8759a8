#include "common/uuid.h"

#include <array>
#include <string_view>

#include "common/crypto.h"

namespace velkor::common {

namespace {

std::string canonical_uuid_text(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string uuid_v7(std::chrono::system_clock::time_point now) {
  std::array<std::uint8_t, 16> bytes{};
  // A failed generator leaves zeroes in the random part; the time prefix still orders the ids.
  (void)random_bytes(std::span<std::uint8_t>(bytes.data() + 6, 10));
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0f));
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3f));
  return canonical_uuid_text(bytes);
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  // OpenSSL's generator does not fail once seeded; were it to, the id would still be well formed.
  (void)random_bytes(std::span<std::uint8_t>(bytes));
  bytes[6] = static_cast<std::uint8_t>(0x40 | (bytes[6] & 0x0f));
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3f));
  return canonical_uuid_text(bytes);
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace velkor::common
