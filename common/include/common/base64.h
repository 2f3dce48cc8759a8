#pragma once

// Text encodings of binary data: standard base64 (padded), unpadded base64url and unpadded base32.
// Every decoder is strict: it refuses characters outside its alphabet, misplaced or missing padding,
// impossible lengths and non-zero trailing bits, so one byte string has exactly one accepted text.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::common {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

enum class DecodeError {
  kInvalidCharacter,  // a character outside the alphabet (including "=" where no padding is allowed)
  kInvalidLength,     // a length no encoder produces
  kInvalidPadding,    // padding missing, misplaced or of the wrong size
  kNonCanonical,      // non-zero trailing bits: another text encodes the same bytes
};

std::string_view to_string(DecodeError error);

// RFC 4648 section 4, with "=" padding.
std::string encode_base64(ByteView bytes);
std::expected<Bytes, DecodeError> decode_base64(std::string_view text);

// RFC 4648 section 5 (URL-safe alphabet), without padding.
std::string encode_base64url(ByteView bytes);
std::expected<Bytes, DecodeError> decode_base64url(std::string_view text);

// RFC 4648 section 6 (A-Z, 2-7), without padding; the NKeys text form uses it.
std::string encode_base32(ByteView bytes);
std::expected<Bytes, DecodeError> decode_base32(std::string_view text);

}  // namespace velkor::common
