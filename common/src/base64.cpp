/*
 * Converts bytes to and from Base64, URL-safe Base64 and Base32 text through one shared encoder
 * and decoder, which regroup bits according to an alphabet and a symbol width. Padding stays
 * outside that core: the standard Base64 pair adds or strips "=" around it, and the other two
 * formats neither write nor accept it. Decoding is strict, so a text is accepted only when
 * encoding its bytes would give the same text back.
 */
#include "common/base64.h"

#include <array>

namespace velkor::common {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr std::int8_t kInvalid = -1;

// Reverse lookup table for an alphabet: character -> value, or kInvalid.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  // Zero is the value of "A", so unused slots need a marker that no symbol can have.
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // Where char is signed, a byte above 0x7F would be a negative index without the cast.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kBase64Reverse = reverse_table(kBase64Alphabet);
constexpr auto kBase64UrlReverse = reverse_table(kBase64UrlAlphabet);
constexpr auto kBase32Reverse = reverse_table(kBase32Alphabet);

// Generic radix-2^bits encoder: emits ceil(8n / bits) symbols, no padding.
std::string encode_bits(ByteView bytes, std::string_view alphabet, unsigned bits) {
  std::string out;
  out.reserve((bytes.size() * 8 + bits - 1) / bits);
  std::uint32_t buffer = 0;
  unsigned held = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::uint8_t byte : bytes) {
    // Bits already emitted stay in the buffer until they shift out at the top. At most 13 bits are
    // pending (5 left over plus 8 new), so 32 are enough, and the mask hides the old ones.
    buffer = (buffer << 8) | byte;
    held += 8;
    while (held >= bits) {
      held -= bits;
      out.push_back(alphabet[(buffer >> held) & mask]);
    }
  }
  // The last bits are moved to the top of their symbol and filled up with zeros. The byte 0xFF in
  // Base64 gives 63, then the remaining 11 becomes 110000 = 48: "/w".
  if (held > 0) out.push_back(alphabet[(buffer << (bits - held)) & mask]);
  return out;
}

// Decodes unpadded symbols; refuses lengths no encoder produces and non-zero trailing bits.
std::expected<Bytes, DecodeError> decode_bits(std::string_view text,
                                              const std::array<std::int8_t, 256>& reverse, unsigned bits) {
  // A final group must carry at least one whole byte, and fewer than `bits` spare bits.
  const std::size_t total_bits = text.size() * bits;
  const std::size_t spare = total_bits % 8;
  // Three Base32 symbols carry 15 bits, one byte and 7 spare; a whole symbol would be superfluous,
  // so the length is refused.
  if (spare >= bits) return std::unexpected(DecodeError::kInvalidLength);
  Bytes out;
  out.reserve(total_bits / 8);
  std::uint32_t buffer = 0;
  unsigned held = 0;
  for (char c : text) {
    const std::int8_t value = reverse[static_cast<unsigned char>(c)];
    if (value == kInvalid) return std::unexpected(DecodeError::kInvalidCharacter);
    buffer = (buffer << bits) | static_cast<std::uint32_t>(value);
    held += bits;
    // One test per symbol is enough: fewer than 8 bits are held before it and it adds at most 6,
    // so two bytes are never ready at once.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> held));
    }
    // Dropping the delivered bits leaves just the spare ones after the loop, which the check below
    // relies on.
    buffer &= (1u << held) - 1;
  }
  // "/x" decodes to 0xFF with 0001 left over; accepting it would give that byte a second spelling
  // beside "/w".
  if (buffer != 0) return std::unexpected(DecodeError::kNonCanonical);
  return out;
}

}  // namespace

std::string_view to_string(DecodeError error) {
  switch (error) {
    case DecodeError::kInvalidCharacter:
      return "invalid character";
    case DecodeError::kInvalidLength:
      return "invalid length";
    case DecodeError::kInvalidPadding:
      return "invalid padding";
    case DecodeError::kNonCanonical:
      return "non-zero trailing bits";
  }
  return "unknown decode error";
}

std::string encode_base64(ByteView bytes) {
  std::string out = encode_bits(bytes, kBase64Alphabet, 6);
  // The outer modulo turns 4 into 0 for complete groups: two symbols get "==", three get "=", four
  // get nothing.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::expected<Bytes, DecodeError> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(DecodeError::kInvalidLength);
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  // A third "=" or one in the middle is no valid padding.
  if (body.find('=') != std::string_view::npos) return std::unexpected(DecodeError::kInvalidPadding);
  // The padding must be exactly what the encoder adds for the body's final group.
  const std::size_t expected_padding = (4 - body.size() % 4) % 4;
  if (body.size() % 4 == 1) return std::unexpected(DecodeError::kInvalidLength);
  if (padding != expected_padding) return std::unexpected(DecodeError::kInvalidPadding);
  return decode_bits(body, kBase64Reverse, 6);
}

std::string encode_base64url(ByteView bytes) {
  return encode_bits(bytes, kBase64UrlAlphabet, 6);
}

// "=" is not in this alphabet, so padded text such as "AA==" fails as an invalid character.
std::expected<Bytes, DecodeError> decode_base64url(std::string_view text) {
  return decode_bits(text, kBase64UrlReverse, 6);
}

std::string encode_base32(ByteView bytes) {
  return encode_bits(bytes, kBase32Alphabet, 5);
}

// Lower-case letters and the digits 0, 1, 8 and 9 are refused; case is not folded here.
std::expected<Bytes, DecodeError> decode_base32(std::string_view text) {
  return decode_bits(text, kBase32Reverse, 5);
}

}  // namespace velkor::common
