// How answers' bodies and headers are read into error values, without a network.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_core/api_origin.h"
#include "client_core/platform_request.h"

namespace velkor::client_core {
namespace {

// Leaves body_state at its default; tests of broken or oversized bodies set it afterwards.
HttpResponse answer(std::uint16_t status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a four-byte emoji counts
// once. This is right only for well-formed UTF-8.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The limit counts characters, not bytes, so 2048 emoji take 8192 bytes and still fit.
TEST(BodyExcerptTest, CutsTo2048CharactersThenDropsControlCharacters) {
  struct Case {
    std::string name;
    std::string body;
    std::string excerpt;
  };
  std::string ten_line_feeds = repeat("a", 2038);
  // Ten line feeds at positions 0, 100 and so on up to 900 bring the body to exactly 2048
  // characters; the cut takes nothing, and dropping them leaves 2038.
  for (std::size_t i = 0; i < 10; ++i) ten_line_feeds.insert(i * 100, "\n");
  // Some literals are split in two because a hex escape takes every hex digit after it: "\xffb"
  // would be read as one escape. The invalid inputs show how many replacements appear: a sequence
  // cut short gives one, while an encoded surrogate gives one for each of its three bytes, since
  // 0xED cannot be followed by 0xA0.
  const std::vector<Case> cases = {
      {"long body", repeat("a", 3000), repeat("a", 2048)},
      {"line feeds vanish after the cut", ten_line_feeds, repeat("a", 2038)},
      {"two-byte characters count once", repeat("\u00e9", 3000), repeat("\u00e9", 2048)},
      {"four-byte characters count once", repeat("\U0001F600", 3000), repeat("\U0001F600", 2048)},
      {"invalid byte",
       "a\xff"
       "b",
       "a\uFFFDb"},
      {"truncated sequence is one replacement", "a\xe2\x82", "a\uFFFD"},
      {"bad continuation keeps the next character", "\xf0(x", "\uFFFD(x"},
      {"surrogate encoding", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"C0, DEL and C1 controls",
       "a\tb\r\nc\x7f"
       "d\u0085e\u009f",
       "abcde"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_body_excerpt(answer(500, c.body)), c.excerpt);
  }
  EXPECT_EQ(scalar_count(read_body_excerpt(answer(500, repeat("\U0001F600", 3000)))), 2048u);
}

// A body that failed midway is dropped even though "partial" had arrived. One that is too large
// still gives its first 2048 characters.
TEST(BodyExcerptTest, UnreadableBodyGivesEmptyExcerptButOversizedGivesItsStart) {
  auto broken = answer(502, "partial");
  broken.body_state = HttpResponse::Body::kFailed;
  EXPECT_EQ(read_body_excerpt(broken), "");

  auto oversized = answer(502, repeat("b", 9000));
  oversized.body_state = HttpResponse::Body::kTooLarge;
  EXPECT_EQ(read_body_excerpt(oversized), repeat("b", 2048));
}

TEST(RetryAfterTest, ReadsOnlyPlainSecondCounts) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  };
  // Accepted is a decimal count with at most one plus sign and blanks around it. The largest
  // 64-bit value passes, and one more gives no value instead of wrapping round. An HTTP date gives
  // no value either.
  const std::vector<Case> cases = {
      {"30", 30},
      {"  30 ", 30},
      {"\t+30\t", 30},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"30s", std::nullopt},
      {"3 0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++3", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"30\x80", std::nullopt},
      {"30\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retry_after_seconds({{"Retry-After", c.value}}), c.seconds);
  }
  EXPECT_EQ(retry_after_seconds({}), std::nullopt);
  // Header names match in any letter case and the first match wins, so 7 is taken and not 9.
  EXPECT_EQ(retry_after_seconds({{"Date", "5"}, {"retry-after", "7"}, {"Retry-After", "9"}}), 7u);
  // An unreadable first header ends the search; the valid 9 after it is not used.
  EXPECT_EQ(retry_after_seconds({{"Retry-After", "soon"}, {"Retry-After", "9"}}), std::nullopt);
}

// The status is looked at before the code: a 401 means an expired session even when its body says
// plan_limit. A known code with its message matters only under its own status, 409 or 403 here;
// other answers keep the status line and excerpt as text.
TEST(ClassifyApiErrorTest, ChoosesTheSignInFailureByStatusAndCode) {
  using PR = PlatformRequestError;
  // The origin ends with a slash here, and the expected link still has a single one before
  // billing.
  const std::optional<PlansContext> plans = PlansContext{"https://console.velkor.io/", "org_1"};
  const std::string plan_limit =
      R"({"error":{"code":"plan_limit","message":"Your plan is full.","raised_by":"team"}})";
  // The message alone is longer than the 2048-character excerpt, so the JSON loses its closing
  // quote and braces and no code can be read. The expected result is NotAllowed with the cut text.
  const std::string long_terms =
      R"({"error":{"code":"terms_not_accepted","message":")" + repeat("m", 3000) + R"("}})";
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    std::optional<PlansContext> plans;
    PR expected;
  };
  // A plan link needs both the context and a non-empty raised_by, whose value becomes the plan
  // parameter; without either, the message stands alone. A repeated key makes the body unreadable
  // as an error, so neither of the two messages is chosen. Expected excerpts have lost their line
  // feeds: "no\nway" becomes "noway".
  const std::vector<Case> cases = {
      {"plan limit with context", 409, plan_limit, plans,
       PR::PlanLimit{"See plans: https://console.velkor.io/billing/org_1/plans?plan=team",
                     "Your plan is full."}},
      {"plan limit without context", 409, plan_limit, std::nullopt,
       PR::PlanLimit{std::nullopt, "Your plan is full."}},
      {"plan limit with empty raised_by", 409,
       R"({"error":{"code":"plan_limit","message":"Full.","raised_by":""}})", plans,
       PR::PlanLimit{std::nullopt, "Full."}},
      {"plan limit without raised_by", 409, R"({"error":{"code":"plan_limit","message":"Full."}})", plans,
       PR::PlanLimit{std::nullopt, "Full."}},
      {"other conflict", 409, R"({"error":{"code":"taken","message":"m"}})", plans,
       PR::Protocol{R"(HTTP 409 Conflict: {"error":{"code":"taken","message":"m"}})"}},
      {"detail without message", 409, R"({"error":{"code":"plan_limit"}})", plans,
       PR::Protocol{R"(HTTP 409 Conflict: {"error":{"code":"plan_limit"}})"}},
      {"terms with accept url", 403,
       R"({"error":{"code":"terms_not_accepted","message":"Accept the terms.","accept_url":"https://t.example/a"}})",
       std::nullopt, PR::TermsNotAccepted{"https://t.example/a", "Accept the terms."}},
      {"terms without accept url", 403,
       R"({"error":{"code":"terms_not_accepted","message":"Accept.","x":1}})", std::nullopt,
       PR::TermsNotAccepted{std::nullopt, "Accept."}},
      {"terms cut off by the excerpt", 403, long_terms, std::nullopt,
       PR::NotAllowed{long_terms.substr(0, 2048)}},
      {"terms with a duplicate key", 403,
       R"({"error":{"code":"terms_not_accepted","message":"a","message":"b"}})", std::nullopt,
       PR::NotAllowed{R"({"error":{"code":"terms_not_accepted","message":"a","message":"b"}})"}},
      {"other forbidden", 403, "no\nway", std::nullopt, PR::NotAllowed{"noway"}},
      {"unauthorized", 401, R"({"error":{"code":"plan_limit","message":"m"}})", std::nullopt,
       PR::SessionExpired{}},
      {"not found", 404, "<html>\n</html>", std::nullopt, PR::Protocol{"HTTP 404 Not Found: <html></html>"}},
      {"rate limited", 429, "slow", std::nullopt, PR::Protocol{"HTTP 429 Too Many Requests: slow"}},
      {"unavailable", 503, "", std::nullopt, PR::Protocol{"HTTP 503 Service Unavailable: "}},
      {"unknown status", 599, "x", std::nullopt, PR::Protocol{"HTTP 599 <unknown status code>: x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_api_error(read_error_body(answer(c.status, c.body)), c.plans), c.expected);
  }
}

// Ties two rules together: the link built for a plan limit must be one that is_console_billing_url
// accepts. The address is written out twice, so both lines have to change together.
TEST(ClassifyApiErrorTest, PlanLinkPassesTheConsoleBillingCheck) {
  const auto error = classify_api_error(
      read_error_body(answer(409, R"({"error":{"code":"plan_limit","message":"Full.","raised_by":"team"}})")),
      PlansContext{"https://console.velkor.io", "org_1"});
  EXPECT_EQ(error.text(), "Full. See plans: https://console.velkor.io/billing/org_1/plans?plan=team");
  EXPECT_TRUE(is_console_billing_url("https://console.velkor.io/billing/org_1/plans?plan=team"));
}

TEST(EncodePathSegmentTest, IdentifiersStayOneSegment) {
  struct Case {
    std::string id;
    std::string encoded;
  };
  // Dots stay as they are inside a longer name but are encoded when the id consists only of dots,
  // because "." and ".." have a special meaning in a path. Encoding works on UTF-8 bytes, so one
  // accented letter becomes %C3%A9. A percent sign becomes %25, so text that is already encoded
  // would be encoded again.
  const std::vector<Case> cases = {
      {"org_01H-x.y~z", "org_01H-x.y~z"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "%2E%2E%2E"},
      {"a b?#%", "a%20b%3F%23%25"},
      {"\u00e9", "%C3%A9"},
      {"a\\b", "a%5Cb"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(encode_path_segment(c.id), c.encoded);
  }
}

TEST(StatusReasonTest, StandardPhrasesAndTheUnknownPlaceholder) {
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  // A status without a standard phrase gets a placeholder, so the text still has two parts.
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace velkor::client_core
