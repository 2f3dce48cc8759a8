/*
 * Tests reading a setting from an environment variable through a parser the caller passes in, then
 * the unsigned integer and port range parsers alone. A read yields the parsed value or the
 * caller's default, and the captured log tells the quiet fallback from the one that warns. The
 * environment tests set or unset the variable through a ScopedEnv before they read it; the parser
 * tests touch neither the environment nor the log.
 */
#include "common/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "testing/scoped_env.h"

namespace velkor::common {
namespace {

using velkor::testing::ScopedEnv;

constexpr const char* kVariable = "VELKOR_TEST_SETTING";

TEST(ReadSetting, UnsetOrNotUtf8GivesTheDefaultSilently) {
  // Opened before both blocks, so the check at the end covers both reads.
  LogCapture capture;
  {
    ScopedEnv env(kVariable, std::nullopt);
    EXPECT_EQ(read_setting<std::uint64_t>(kVariable, 9, parse_u64_setting), 9u);
  }
  {
    // The byte 0xff never occurs in UTF-8, so the variable is set but env_text gives nothing, and
    // the read ends in the default without the warning that a readable but malformed value gets.
    ScopedEnv env(kVariable, std::string("12\xff"));
    EXPECT_EQ(read_setting<std::uint64_t>(kVariable, 9, parse_u64_setting), 9u);
    EXPECT_EQ(env_text(kVariable), std::nullopt);
  }
  EXPECT_TRUE(capture.lines().empty());
}

TEST(ReadSetting, ParsesAWellFormedValue) {
  ScopedEnv env(kVariable, "+42");
  LogCapture capture;
  EXPECT_EQ(read_setting<std::uint64_t>(kVariable, 9, parse_u64_setting), 42u);
  EXPECT_TRUE(capture.lines().empty());
  // Any parser of the caller's making works, and the value reaches it untouched.
  ScopedEnv spaced(kVariable, " auto ");
  auto mode = read_setting<std::string>(kVariable, "none", [](std::string_view text) {
    return std::expected<std::string, std::string>(std::string(text));
  });
  EXPECT_EQ(mode, " auto ");
}

TEST(ReadSetting, MalformedValueIsLoggedAndTheDefaultUsed) {
  struct Case {
    std::string value;
    std::string error;
  };
  // An empty value counts as set and is therefore malformed, unlike an unset variable. The last
  // row is 2^64, one above the largest value: its digits are well formed, so it gets the range
  // message instead of the syntax one.
  const std::vector<Case> cases = {
      {"4x", "expected an unsigned integer, got `4x`"},
      {"", "expected an unsigned integer, got ``"},
      {" 4", "expected an unsigned integer, got ` 4`"},
      {"-4", "expected an unsigned integer, got `-4`"},
      {"18446744073709551616", "`18446744073709551616` is too large for an unsigned 64-bit integer"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVariable, c.value);
    LogCapture capture;
    EXPECT_EQ(read_setting<std::uint64_t>(kVariable, 9, parse_u64_setting), 9u) << c.value;
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.value;
    EXPECT_EQ(lines[0].level, LogLevel::kWarn);
    // The target of a warning when the caller passes no fourth argument.
    EXPECT_EQ(lines[0].target, "velkor_desktop_core::supervisor");
    EXPECT_TRUE(lines[0].text.starts_with("unreadable compute setting; using the default "));
    EXPECT_EQ(lines[0].text,
              log_fields(kUnreadableSettingMessage, {{"error", c.error}, {"variable", kVariable}}));
  }
  ScopedEnv env(kVariable, "x");
  LogCapture capture;
  read_setting<std::uint64_t>(kVariable, 9, parse_u64_setting, "velkor_compute_core::daemon");
  // Spelled out instead of built with log_fields, which pins the layout itself: the error, which
  // has spaces, is quoted and the variable name is not.
  EXPECT_EQ(capture.lines().at(0).text,
            "unreadable compute setting; using the default error=\"expected an unsigned integer, got `x`\" "
            "variable=VELKOR_TEST_SETTING");
  EXPECT_EQ(capture.lines().at(0).target, "velkor_compute_core::daemon");
}

TEST(ParseU64Setting, Bounds) {
  EXPECT_EQ(parse_u64_setting("0"), 0u);
  EXPECT_EQ(parse_u64_setting("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64_setting("+007"), 7u);
  EXPECT_FALSE(parse_u64_setting("+"));
  EXPECT_FALSE(parse_u64_setting("1 "));
  EXPECT_FALSE(parse_u64_setting("0x10"));
}

TEST(ParsePortRange, SplitsAtTheFirstDashAndChecksEachSide) {
  // The first field is the example quoted in the error message; the flag lets whitespace surround
  // each port.
  const PortRangeSyntax strict{"23900-23999", false};
  const PortRangeSyntax lenient{"24000-26999", true};
  struct Case {
    const PortRangeSyntax* syntax;
    std::string text;
    std::optional<PortRange> range;
    std::string error;
  };
  // Only the first dash splits: "1-2-3" gives "1" and "2-3", so the end port is at fault, and "-5"
  // has an empty start. Each side must fit 16 bits, but their order is not checked, so 9-3 parses.
  // Under the lenient syntax an error still quotes the side untrimmed.
  const std::vector<Case> cases = {
      {&strict, "23900-23999", PortRange{23900, 23999}, ""},
      {&strict, "+1-+65535", PortRange{1, 65535}, ""},
      {&strict, "0-0", PortRange{0, 0}, ""},  // usability is the caller's rule
      {&strict, "9-3", PortRange{9, 3}, ""},
      {&strict, "23900", std::nullopt, "expected a port range like 23900-23999, got `23900`"},
      {&lenient, "", std::nullopt, "expected a port range like 24000-26999, got ``"},
      {&strict, "-5", std::nullopt, "`` is not a valid start port"},
      {&strict, "5-", std::nullopt, "`` is not a valid end port"},
      {&strict, "65536-1", std::nullopt, "`65536` is not a valid start port"},
      {&strict, "1-65536", std::nullopt, "`65536` is not a valid end port"},
      {&strict, "1-99999999999999999999", std::nullopt, "`99999999999999999999` is not a valid end port"},
      {&strict, "x-y", std::nullopt, "`x` is not a valid start port"},
      {&strict, "1-2-3", std::nullopt, "`2-3` is not a valid end port"},
      {&strict, "+-1", std::nullopt, "`+` is not a valid start port"},
      {&strict, " 1-2", std::nullopt, "` 1` is not a valid start port"},
      {&strict, "1- 2", std::nullopt, "` 2` is not a valid end port"},
      {&lenient, " 24000 - +26999\t", PortRange{24000, 26999}, ""},
      {&lenient, " x -1", std::nullopt, "` x ` is not a valid start port"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_port_range(c.text, *c.syntax);
    if (c.range) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
      EXPECT_EQ(*parsed, *c.range) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().text(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace velkor::common
