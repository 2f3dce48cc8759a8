/*
 * Exercises the base64, base64url and base32 codecs in both directions. One table of known answers
 * feeds all six functions, a second test sends longer runs of bytes out and back, and a third
 * gives the decoders malformed text and expects one exact error for each string. The decoders
 * return either bytes or an error, so the expected plain text is first turned into bytes for
 * comparison.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::common {
namespace {

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// RFC 4648 section 10 vectors (base32 and base64url without their padding).
struct Vector {
  std::string_view plain, base64, base64url, base32;
};
// The rows grow by one byte so that short final groups of different sizes are covered. For "fo"
// the bits are 01100110 01101111: base64 cuts them into 25, 38 and 60 (zero-filled), giving "Zm8"
// and one pad, while base32 cuts them into 12, 25, 23 and 16, giving "MZXQ".
constexpr Vector kRfcVectors[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "MY"},
    {"fo", "Zm8=", "Zm8", "MZXQ"},
    {"foo", "Zm9v", "Zm9v", "MZXW6"},
    {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI"},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  for (const auto& v : kRfcVectors) {
    SCOPED_TRACE(std::string(v.plain));
    EXPECT_EQ(encode_base64(as_bytes(v.plain)), v.base64);
    EXPECT_EQ(encode_base64url(as_bytes(v.plain)), v.base64url);
    EXPECT_EQ(encode_base32(as_bytes(v.plain)), v.base32);
    EXPECT_EQ(decode_base64(v.base64), bytes_of(v.plain));
    EXPECT_EQ(decode_base64url(v.base64url), bytes_of(v.plain));
    EXPECT_EQ(decode_base32(v.base32), bytes_of(v.plain));
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryGroupOffset) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Lengths 256..260 cover every remainder of both the 3-byte and the 5-byte groups.
  for (std::size_t extra = 0; extra < 5; ++extra) {
    Bytes data = all;
    // The appended prefix sets the length: 256 leaves 1 over in groups of 3 and of 5, while 258
    // fills the 3-byte groups and 260 the 5-byte ones.
    data.insert(data.end(), all.begin(), all.begin() + static_cast<std::ptrdiff_t>(extra));
    EXPECT_EQ(decode_base64(encode_base64(data)), data);
    EXPECT_EQ(decode_base64url(encode_base64url(data)), data);
    EXPECT_EQ(decode_base32(encode_base32(data)), data);
  }
  // The URL-safe alphabet's last two symbols replace "+" and "/".
  const Bytes high = {0xfb, 0xff};
  // 0xfb 0xff splits into 62, 63 and 60, so both symbols that differ between the alphabets appear.
  EXPECT_EQ(encode_base64(high), "+/8=");
  EXPECT_EQ(encode_base64url(high), "-_8");
}

TEST(Base64, StrictDecodersRefuseMalformedText) {
  struct Case {
    const char* name;
    std::expected<Bytes, DecodeError> (*decode)(std::string_view);
    std::string_view text;
    DecodeError error;
  };
  // Where text has two faults, the length is reported first: the newline case has five characters,
  // so it is a length error. "Zh==" is non-canonical because h is 33 (100001), whose low four bits
  // belong to no byte and must be zero. "MZX" carries 15 bits, one byte and seven spare, which no
  // encoder emits.
  const Case cases[] = {
      {"base64 without padding", decode_base64, "Zg", DecodeError::kInvalidLength},
      {"base64 short padding", decode_base64, "Zg=", DecodeError::kInvalidLength},
      {"base64 three pads", decode_base64, "Z===", DecodeError::kInvalidPadding},
      {"base64 pad in the middle", decode_base64, "Zg==Zm8=", DecodeError::kInvalidPadding},
      {"base64 extra pad", decode_base64, "Zm8==", DecodeError::kInvalidLength},
      {"base64 url alphabet", decode_base64, "-_8=", DecodeError::kInvalidCharacter},
      {"base64 white space", decode_base64, "Zm9v\n", DecodeError::kInvalidLength},
      {"base64 trailing bits", decode_base64, "Zh==", DecodeError::kNonCanonical},
      {"base64url padded", decode_base64url, "Zg==", DecodeError::kInvalidCharacter},
      {"base64url standard alphabet", decode_base64url, "+/8", DecodeError::kInvalidCharacter},
      {"base64url lone symbol", decode_base64url, "Zm9vY", DecodeError::kInvalidLength},
      {"base64url trailing bits", decode_base64url, "Zh", DecodeError::kNonCanonical},
      {"base64url non-ascii", decode_base64url, "Zm\xc3\xa9", DecodeError::kInvalidCharacter},
      {"base32 padded", decode_base32, "MY======", DecodeError::kInvalidCharacter},
      {"base32 lower case", decode_base32, "my", DecodeError::kInvalidCharacter},
      {"base32 digit outside alphabet", decode_base32, "M1", DecodeError::kInvalidCharacter},
      {"base32 impossible length", decode_base32, "MZX", DecodeError::kInvalidLength},
      {"base32 trailing bits", decode_base32, "MZ", DecodeError::kNonCanonical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = c.decode(c.text);
    // Must stop here on success, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error) << to_string(decoded.error());
  }
}

}  // namespace
}  // namespace velkor::common
