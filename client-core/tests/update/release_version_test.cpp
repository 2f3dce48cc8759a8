/*
 * Checks how versions are read and compared and how update failures are worded.
 * parse_semantic_version accepts a whole string or nothing, and precedence orders two parsed
 * versions. reported_version takes a word from a program's output without checking that it is a
 * version, so its result still has to be parsed. UpdateError joins its causes into one text, which
 * failure_report_text cuts to a fixed number of characters.
 */
#include "client_core/update/release_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_core/update/update_error.h"
#include "client_core/update/update_report.h"

namespace velkor::client_core {
namespace {

TEST(SemanticVersion, ParsesOnlyWholeVersions) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Numbers may fill 64 unsigned bits: 18446744073709551615 passes, and one more is refused rather
  // than wrapped. A leading zero is refused in "01.2.3" and in the numeric pre-release part "01",
  // but allowed in build data such as "007".
  const std::vector<Case> cases = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"1.2.3-rc.1", true},
      {"1.2.3-0.3.7", true},
      {"1.2.3-x-y.z--", true},
      {"1.2.3+build.007", true},
      {"1.2.3-beta+exp.sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3\n", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"1.2.3+", false},
      {"1.2.3-a_b", false},
      {"18446744073709551616.0.0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.valid) << c.text;
  }
  const auto parsed = parse_semantic_version("1.2.3-rc.1+b.2");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (SemanticVersion{1, 2, 3, {"rc", "1"}, {"b", "2"}}));
  EXPECT_FALSE(parsed->is_plain());
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each is lower than the next.
  const std::vector<const char*> ascending = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0",
      "10.0.0",
  };
  // Each neighbouring pair is compared both ways round, so a comparison that favours one side is
  // caught.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto lower = parse_semantic_version(ascending[i]);
    const auto higher = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(lower && higher);
    EXPECT_TRUE(precedence(*lower, *higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(precedence(*higher, *lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build data takes no part in the ordering.
  EXPECT_TRUE(precedence(*parse_semantic_version("1.2.3+a"), *parse_semantic_version("1.2.3+b")) == 0);
}

TEST(ReportedVersion, TakesTheSecondWordOfTheOutput) {
  EXPECT_EQ(reported_version("velkor 1.2.3\n"), "1.2.3");
  EXPECT_EQ(reported_version("  velkor\t1.2.3 (build 7)\n"), "1.2.3");
  // Unicode white space separates words too.
  EXPECT_EQ(reported_version("velkor\u00a01.2.3"), "1.2.3");
  // Invalid UTF-8 is replaced, not refused.
  EXPECT_EQ(reported_version("velkor 1.2.3\xff"), "1.2.3\uFFFD");
  // A single word is not enough, even if it looks like a version; the error quotes the output with
  // its outer white space removed.
  EXPECT_EQ(reported_version(" 1.2.3 \n").error().text(), "cannot parse version from: 1.2.3");
  EXPECT_EQ(reported_version("").error().text(), "cannot parse version from: ");
}

TEST(UpdateError, JoinsCausesAndCutsReportsByCharacters) {
  // The text runs from the outermost context to the root cause.
  const UpdateError error = UpdateError::because("inner", "root").wrapped("outer");
  EXPECT_EQ(error.text(), "outer: inner: root");

  // 300 two-byte characters: the report keeps the first 240 characters (480 bytes).
  std::string long_text;
  // Each of these characters takes two bytes, so a cut at 240 bytes would keep only 120 of them.
  for (int i = 0; i < 300; ++i) long_text += "\u00e9";
  const std::string cut = failure_report_text(UpdateError{long_text, {}});
  EXPECT_EQ(cut.size(), 480u);
  EXPECT_EQ(cut, long_text.substr(0, 480));
  EXPECT_EQ(failure_report_text(UpdateError{"short", {"cause"}}), "short: cause");
}

}  // namespace
}  // namespace velkor::client_core
