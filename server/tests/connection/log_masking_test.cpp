#include "connection/log_masking.h"

#include <gtest/gtest.h>

namespace velkor::server {
namespace {

TEST(MaskIcePasswords, HidesOnlyThePasswordValuesInSdpAndInJsonThatCarriesIt) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"v=0\r\na=ice-ufrag:abc\r\na=ice-pwd:s3cret\r\nm=video\r\na=ice-pwd:other\r\n",
       "v=0\r\na=ice-ufrag:abc\r\na=ice-pwd:***\r\nm=video\r\na=ice-pwd:***\r\n"},
      {"a=ice-pwd:last-line-without-break", "a=ice-pwd:***"},
      {"a=ice-pwd:unix\nv=0\n", "a=ice-pwd:***\nv=0\n"},
      {"v=0\r\nb=x a=ice-pwd:not-an-attribute\r\n", "v=0\r\nb=x a=ice-pwd:not-an-attribute\r\n"},
      // An RTCSessionDescription: the SDP's line breaks are JSON escapes.
      {R"({"type":"offer","sdp":"v=0\r\na=ice-pwd:s3cret+/x\r\na=ice-ufrag:u\r\n"})",
       R"({"type":"offer","sdp":"v=0\r\na=ice-pwd:***\r\na=ice-ufrag:u\r\n"})"},
      {R"({"sdp":"v=0\na=ice-pwd:unix\n","type":"offer"})",
       R"({"sdp":"v=0\na=ice-pwd:***\n","type":"offer"})"},
      // The last line without a break ends at the string's closing quote.
      {R"({"sdp":"v=0\r\na=ice-pwd:tail"})", R"({"sdp":"v=0\r\na=ice-pwd:***"})"},
      // Escapes inside the value are part of it.
      {R"({"sdp":"v=0\r\na=ice-pwd:ab\"c\u0064\\d\r\nm=x"})", R"({"sdp":"v=0\r\na=ice-pwd:***\r\nm=x"})"},
      // An escaped backslash before an n is no line break.
      {R"({"sdp":"b=\\na=ice-pwd:kept"})", R"({"sdp":"b=\\na=ice-pwd:kept"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_ice_passwords(c.text), c.masked) << c.text;
}

TEST(QuotedForLog, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(quoted_for_log("a\"b\\c\r\n\t\x01"), R"("a\"b\\c\r\n\t\u{1}")");
}

}  // namespace
}  // namespace velkor::server
