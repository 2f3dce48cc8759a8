#include "common/text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace velkor::common {
namespace {

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF, the last scalar value
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x9c", false},          // cut short at the end
      {"\xe2\x9cz", false},         // cut short before an ASCII byte
      {"\x80", false},              // a lone continuation byte
      {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPartAndRoundTripsTheRest) {
  std::string out;
  for (const char32_t c : decode_utf8_lossy("a\xe2\x9cz\xf0\x9f\x98\x80\xff")) append_utf8(out, c);
  EXPECT_EQ(out, "a\xef\xbf\xbdz\xf0\x9f\x98\x80\xef\xbf\xbd");
  EXPECT_EQ(decode_utf8_lossy("abcdef", 2).size(), 2u);
}

TEST(ParseDecimal, TakesOnlyAWholeRunOfDigitsWithinTheType) {
  EXPECT_EQ(parse_decimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_decimal<std::uint16_t>("0080"), 80);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
  for (const char* text : {"", "+1", "-1", " 1", "1 ", "1.0", "0x1", "1a"}) {
    EXPECT_EQ(parse_decimal<std::uint32_t>(text), std::nullopt) << text;
  }
}

TEST(AsciiIequals, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("Retry-After", "retry-after"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("Retry-After", "Retry-Afte"));
  EXPECT_FALSE(ascii_iequals("@", "`"));                // one bit apart, but not letters
  EXPECT_FALSE(ascii_iequals("\xc3\xa9", "\xc3\x89"));  // no folding beyond ASCII
}

TEST(PercentEncoding, EscapesWhatTheCallerChoosesAndDecodesBack) {
  std::string out = "x=";
  append_percent_encoded(out, "a b/\xff", [](unsigned char c) { return c == ' ' || c == '/' || c > 0x7E; });
  EXPECT_EQ(out, "x=a%20b%2F%FF");
  EXPECT_EQ(percent_decode("a%20b%2f%FF"), "a b/\xff");
  // Malformed escapes stay as written; "+" is a space only where asked for.
  EXPECT_EQ(percent_decode("%zz%4%"), "%zz%4%");
  EXPECT_EQ(percent_decode("a+b%2B"), "a+b+");
  EXPECT_EQ(percent_decode("a+b%2B", /*plus_is_space=*/true), "a b+");
}

}  // namespace
}  // namespace velkor::common
