/*
 * Checks a strict JSON reader, typed decoding of its values, helpers for the members of a record,
 * and two JSON writers. Text goes through `parse_json_strict`, which yields either a value or an
 * error with a message and, where one applies, a line and column. Values then go to
 * `decode_json_value` or the field helpers, whose errors are compared as full text. The writers
 * turn values back into text, and one test feeds that text to the strict reader again. The tests
 * share constants and small helpers but no mutable state, so they can run in any order.
 */
#include "common/json.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::common {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// 1048576 bytes, so the text of 200000 brackets reaches the parser and is refused for its depth,
// not its size.
constexpr std::size_t kLimit = 1 << 20;

// Gives an empty string when the text is accepted. A search for a non-empty expected part then
// finds nothing, so a wrongly accepted document fails its row.
std::string parse_error_of(std::string_view text, std::size_t limit = kLimit) {
  auto parsed = parse_json_strict(text, limit);
  return parsed ? std::string() : parsed.error().message;
}

TEST(ParseJsonStrict, RefusesAmbiguousAndMalformedDocuments) {
  struct Case {
    std::string text;
    std::string expected;  // a part of the error message
  };
  // The second row repeats `a` after a nested object has closed, so the outer object's names must
  // outlive the inner one, and an equal value does not excuse the repeat. The depth rows show that
  // objects count as levels too: `kMaxJsonDepth` arrays around one object are one level too many.
  // The 200000 brackets are never closed, yet the expected error is the depth one, so the limit
  // has to act on the way down, before the end of input is seen.
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1,"b":{"c":true},"a":1})", "duplicate field `a`"},
      {R"({"x":[{"b":1,"c":{"d":1,"d":2}}]})", "duplicate field `d`"},
      {R"([[{"k":null,"k":null}]])", "duplicate field `k`"},
      {"{} x", "expected end of input"},
      {"1 2", "expected end of input"},
      {"{}}", "expected end of input"},
      {"\"a\"\n,", "expected end of input"},
      {"{}\v", "expected end of input"},  // not JSON white space
      {"", "unexpected end of input"},
      {"{\"a\":1,}", "syntax error"},
      {"[1e400]", "number overflow"},
      {"\"\xff\"", "ill-formed UTF-8"},
      {"\"\x01\"", "control character"},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), "recursion limit exceeded"},
      {std::string(kMaxJsonDepth, '[') + "{\"a\":1}" + std::string(kMaxJsonDepth, ']'),
       "recursion limit exceeded"},
      {std::string(200000, '['), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    // The streamed part is evaluated only when the check fails, so the second parse costs nothing
    // in a passing run.
    EXPECT_NE(parse_error_of(c.text).find(c.expected), std::string::npos)
        << "text: " << c.text.substr(0, 60) << "\nerror: " << parse_error_of(c.text);
  }
}

TEST(ParseJsonStrict, AcceptsWhatOnlyLooksSuspicious) {
  // Names must be unique within one object only, not across siblings or levels. The bracket row
  // sits exactly at `kMaxJsonDepth`, one level below the refused row in the test above, and
  // together they pin the limit as inclusive.
  const std::vector<std::string> accepted = {
      R"([{"a":1},{"a":2}])",    // the same key in sibling objects
      R"({"a":{"a":{"a":1}}})",  // the same key at different depths
      R"({"a":{"b":1},"b":{"a":1}})",
      " \t\r\n{}\n\t \r",
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
      "\"h\\u00e9 \xe2\x9c\x93\"",
  };
  for (const auto& text : accepted) {
    auto parsed = parse_json_strict(text, kLimit);
    // `error()` is reached only on failure, when there is an error to read; on an accepted text it
    // must not be called.
    EXPECT_TRUE(parsed.has_value()) << text.substr(0, 60) << ": " << parsed.error().to_string();
  }
  // Looks inside the result, to show that tracking repeated names does not disturb the values or
  // their nesting.
  auto nested = parse_json_strict(R"({"a":{"a":[1,{"a":"x"}]},"b":-3})", kLimit);
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)["a"]["a"][1]["a"], "x");
  EXPECT_EQ((*nested)["b"], -3);
}

TEST(ParseJsonStrict, EnforcesTheSizeLimitBeforeParsing) {
  // The limit is inclusive: five bytes pass a limit of 5. The second text is still valid JSON with
  // one trailing space, so its sixth byte is the only reason to refuse it.
  EXPECT_TRUE(parse_json_strict("[1,2]", 5));
  auto refused = parse_json_strict("[1,2] ", 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "json text of 6 bytes exceeds the limit of 5 bytes");
  // A size refusal has no position, so `to_string` adds nothing to the message.
  EXPECT_EQ(refused.error().to_string(), refused.error().message);
}

TEST(ParseJsonStrict, ReportsWhereTheFaultIs) {
  // Lines and columns count from 1. On the third line two spaces come first, then the quote in
  // column 3, `a` in column 4 and the closing quote in column 5, so a repeated name is reported at
  // its last character.
  auto duplicate = parse_json_strict("{\n  \"a\": 1,\n  \"a\": 2\n}", kLimit);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().line, 3u);
  EXPECT_EQ(duplicate.error().column, 5u);
  EXPECT_EQ(duplicate.error().to_string(), "duplicate field `a` at line 3 column 5");

  auto syntax = parse_json_strict("{\n  \"a\": tru\n}", kLimit);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().line, 2u);
  // nlohmann starts its exception texts with this marker; it must not show through in the message.
  EXPECT_EQ(syntax.error().message.find("[json.exception"), std::string::npos) << syntax.error().message;

  auto trailing = parse_json_strict("{}\n\n  x", kLimit);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().line, 3u);
  EXPECT_EQ(trailing.error().column, 3u);
}

// The error text of decoding `text` as T, or "ok".
template <class T>
std::string decode(const char* text) {
  // Uses the library's own parser, so only decoding is under test. It throws on malformed text, so
  // each table text must be valid JSON.
  auto value = json::parse(text);
  auto decoded = decode_json_value<T>(value);
  return decoded ? "ok" : decoded.error().text();
}

// nlohmann's parse errors quote the last token read, so passing them on whole would fail here. The
// three texts break in different ways: a bare word where a value belongs, a string that never
// closes, and a stray word after a complete string.
TEST(ParseJsonStrict, NeverQuotesWhatItReadInItsMessage) {
  // A malformed answer may carry a token: the message says what is wrong, not what was there.
  for (std::string_view text : {R"({"apiAccessToken": secret-token-123})", R"({"t": "secret-token-123)",
                                R"({"t": "secret-token-123" x})"}) {
    auto parsed = parse_json_strict(text, kLimit);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message.find("secret-token"), std::string::npos) << parsed.error().message;
    // Without this, an empty message would pass the check above.
    EXPECT_FALSE(parsed.error().message.empty());
  }
}

TEST(DecodeJsonValue, AcceptsExactTypesAndRefusesTheRest) {
  struct Case {
    // A plain function pointer lets one table mix different target types.
    std::string (*decode)(const char*);
    const char* text;
    const char* expected;
  };
  // The wording separates two failures: "invalid value" is an integer outside the range of the
  // target, "invalid type" is another kind of JSON value. 18446744073709551616 is 2^64, one past
  // the largest u64; the parser can hold it only as a double, so it is refused as floating point.
  // 1.0 and 1e2 are refused although they are whole numbers. A bad element of a list gives the
  // element's own error.
  const std::vector<Case> cases = {
      {decode<std::uint64_t>, "18446744073709551615", "ok"},
      {decode<std::uint64_t>, "0", "ok"},
      {decode<std::uint64_t>, "-1", "invalid value: integer, expected u64"},
      {decode<std::uint64_t>, "1.0", "invalid type: floating point, expected u64"},
      {decode<std::uint64_t>, "1e2", "invalid type: floating point, expected u64"},
      {decode<std::uint64_t>, "18446744073709551616", "invalid type: floating point, expected u64"},
      {decode<std::uint64_t>, "\"5\"", "invalid type: string, expected u64"},
      {decode<std::uint32_t>, "4294967295", "ok"},
      {decode<std::uint32_t>, "4294967296", "invalid value: integer, expected u32"},
      {decode<std::uint32_t>, "-1", "invalid value: integer, expected u32"},
      {decode<std::uint32_t>, "true", "invalid type: boolean, expected u32"},
      {decode<std::int64_t>, "-9223372036854775808", "ok"},
      {decode<std::int64_t>, "9223372036854775807", "ok"},
      {decode<std::int64_t>, "9223372036854775808", "invalid value: integer, expected i64"},
      {decode<std::int64_t>, "-1.5", "invalid type: floating point, expected i64"},
      {decode<std::int64_t>, "null", "invalid type: null, expected i64"},
      {decode<bool>, "false", "ok"},
      {decode<bool>, "1", "invalid type: integer, expected a boolean"},
      {decode<bool>, "\"true\"", "invalid type: string, expected a boolean"},
      {decode<std::string>, "\"\"", "ok"},
      {decode<std::string>, "null", "invalid type: null, expected a string"},
      {decode<std::string>, "{}", "invalid type: map, expected a string"},
      {decode<std::string>, "[]", "invalid type: sequence, expected a string"},
      {decode<std::vector<std::string>>, "[\"a\",\"b\"]", "ok"},
      {decode<std::vector<std::string>>, "[]", "ok"},
      {decode<std::vector<std::string>>, "[\"a\",1]", "invalid type: integer, expected a string"},
      {decode<std::vector<std::string>>, "\"a\"", "invalid type: string, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.text), c.expected) << c.text;

  // The table sees only "ok"; these lines check that the extremes keep their exact values.
  EXPECT_EQ(decode_json_value<std::uint64_t>(json::parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(decode_json_value<std::int64_t>(json::parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(decode_json_value<std::int64_t>(json::parse("42")), 42);
  EXPECT_EQ(decode_json_value<std::uint32_t>(json::parse("4294967295")), UINT32_MAX);
  EXPECT_EQ(decode_json_value<std::vector<std::string>>(json::parse("[\"a\",\"b\"]")),
            (std::vector<std::string>{"a", "b"}));
}

TEST(RecordFields, RequiredAndOptionalMembers) {
  const json record = json::parse(R"({"computeId":"c-1","port":7,"note":null})");

  EXPECT_EQ(required_field<std::string>(record, "computeId"), "c-1");
  EXPECT_EQ(required_field<std::string>(record, "workspaceId").error().text(), "missing field `workspaceId`");
  // A member that is present but null is a type error when required, not a missing field.
  EXPECT_EQ(required_field<std::string>(record, "note").error().text(),
            "invalid type: null, expected a string");
  EXPECT_EQ(required_field<std::uint32_t>(record, "computeId").error().text(),
            "invalid type: string, expected u32");

  // The outer result says whether decoding worked, the inner optional whether there was a value.
  // Absent and null both give an empty optional, while a value of the wrong type is still an
  // error.
  EXPECT_EQ(optional_field<std::uint64_t>(record, "port").value(), std::optional<std::uint64_t>{7});
  EXPECT_EQ(optional_field<std::uint64_t>(record, "absent").value(), std::nullopt);
  EXPECT_EQ(optional_field<std::string>(record, "note").value(), std::nullopt);
  EXPECT_EQ(optional_field<bool>(record, "port").error().text(), "invalid type: integer, expected a boolean");

  EXPECT_EQ(required_field<std::string>(json::array(), "computeId").error().text(),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(optional_field<std::string>(json("x"), "a").error().text(),
            "invalid type: string, expected a map");
}

TEST(RecordFields, UnknownFieldNamesTheExpectedOnes) {
  const json record = json::parse(R"({"a":1,"zz":2})");
  // Both members are unknown here, but only one is named: `json` keeps its keys sorted, so `a`
  // comes before `zz`.
  EXPECT_EQ(reject_unknown_fields(record, {}).error().text(), "unknown field `a`, there are no fields");
  EXPECT_EQ(reject_unknown_fields(record, {"a"}).error().text(), "unknown field `zz`, expected `a`");
  EXPECT_EQ(reject_unknown_fields(record, {"a", "b"}).error().text(),
            "unknown field `zz`, expected `a` or `b`");
  EXPECT_EQ(reject_unknown_fields(record, {"a", "b", "c"}).error().text(),
            "unknown field `zz`, expected one of `a`, `b`, `c`");
  // The allowed names are listed in the order given, not sorted.
  EXPECT_EQ(reject_unknown_fields(record, std::vector<std::string_view>{"b", "a"}).error().text(),
            "unknown field `zz`, expected `b` or `a`");
  // Allowed names need not be present: `b` is not in the record.
  EXPECT_TRUE(reject_unknown_fields(record, {"zz", "b", "a"}));
  EXPECT_TRUE(reject_unknown_fields(json::object(), {}));
  EXPECT_EQ(reject_unknown_fields(json(3), {"a"}).error().text(), "invalid type: integer, expected a map");
}

TEST(JsonWriters, CompactKeepsKeyOrderAndHasNoWhiteSpace) {
  ordered_json body;
  // `ordered_json` keeps the order of insertion, so `zeta` stays ahead of `alpha`. Plain `json`
  // sorts its keys, which is why the last check expects `a` before `b`.
  body["protocolVersion"] = 1;
  body["zeta"] = ordered_json::array({1, "two", nullptr, true});
  body["alpha"] = {{"y", 1.5}, {"x", ordered_json::object()}};
  EXPECT_EQ(to_compact_json(body),
            R"({"protocolVersion":1,"zeta":[1,"two",null,true],"alpha":{"y":1.5,"x":{}}})");
  EXPECT_EQ(to_compact_json(json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
}

TEST(JsonWriters, PrettyUsesTwoSpacesAndNoFinalNewline) {
  ordered_json state;
  state["version"] = 2;
  state["items"] = ordered_json::array({"a"});
  // Empty containers stay on one line even in the indented form.
  state["empty"] = ordered_json::object();
  EXPECT_EQ(to_pretty_json(state),
            "{\n  \"version\": 2,\n  \"items\": [\n    \"a\"\n  ],\n  \"empty\": {}\n}");
  EXPECT_EQ(to_pretty_json(json::array()), "[]");
}

TEST(JsonWriters, TextIsWrittenFaithfully) {
  struct Case {
    std::string input;
    std::string written;
  };
  // The default error handling of nlohmann's `dump` throws on invalid UTF-8, but here bad bytes
  // become U+FFFD. The two bytes of a cut three-byte sequence give one replacement character, not
  // two. The row with a NUL passes its length, since the literal would otherwise end at that byte.
  const std::vector<Case> cases = {
      {"h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},  // UTF-8 kept
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"\x01\x1f\b\f\n\r\t", "\"\\u0001\\u001f\\b\\f\\n\\r\\t\""},
      {"quote\" back\\ slash/", "\"quote\\\" back\\\\ slash/\""},
      {"bad \xff end", "\"bad \xef\xbf\xbd end\""},  // invalid UTF-8 replaced, not thrown
      {"cut \xe2\x9c", "\"cut \xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    // A lone string has nothing to indent, so both writers must give the same text.
    EXPECT_EQ(to_compact_json(ordered_json(c.input)), c.written);
    EXPECT_EQ(to_pretty_json(json(c.input)), c.written);
  }
  // What the writer produces from valid text reads back unchanged.
  json original = {{"k", std::string("\x01 h\xc3\xa9\n", 5)}, {"n", -12}, {"list", {"x", "y"}}};
  // The control character must leave the writer escaped, because the strict reader refuses a raw
  // one.
  auto reread = parse_json_strict(to_pretty_json(original), kLimit);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, original);
}

}  // namespace
}  // namespace velkor::common
