#pragma once

// Strict JSON reading and deterministic JSON writing over nlohmann::json.
//
// Everything the agent reads from outside (platform answers, NATS payloads, files of the data
// directory) goes through parse_json_strict and the typed field helpers, so that a malformed or
// ambiguous document is refused with a clear message instead of being half-understood.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace velkor::common {

// Deepest nesting of arrays and objects the reader accepts; deeper documents are refused rather
// than walked (a small document of brackets would otherwise cost memory and time).
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonError {
  std::string message;
  // 1-based position of the fault when the reader knows it.
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;

  // "message at line L column C", or the message alone without a position.
  std::string to_string() const;
};

// Parses one JSON value. Refuses: a text longer than max_bytes, duplicate keys in any object at
// any depth, anything but JSON white space after the value, nesting deeper than kMaxJsonDepth,
// invalid UTF-8 and numbers that overflow a double. Never throws.
std::expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text, std::size_t max_bytes);

// ---- Typed decoding of records -------------------------------------------------------------------
//
// Messages follow one style: "missing field `computeId`", "invalid type: string, expected u64",
// "invalid value: integer, expected u32", "unknown field `x`, expected one of `a`, `b`". They name
// the kind of a value that was read, never the value (see json_type_name).
// Supported T: std::string, bool, std::int64_t, std::uint64_t, std::uint32_t,
// std::vector<std::string>. Integers refuse floating-point numbers (even 1.0), negatives for the
// unsigned types and values outside the type's range.

// A field fails to decode in one way as far as callers care; the detail is the whole message.
enum class JsonFieldErrorKind { kUndecodable };
std::string_view kind_text(JsonFieldErrorKind kind);
using JsonFieldError = Error<JsonFieldErrorKind>;

template <class T>
std::expected<T, JsonFieldError> decode_json_value(const nlohmann::json& value);

// `value` must be a JSON object: "invalid type: sequence, expected a map" otherwise.
std::expected<void, JsonFieldError> expect_json_object(const nlohmann::json& value);

// The kind of a value as error messages name it ("string", "integer", "map", ...), never the value
// itself: an answer's members may be secrets.
std::string_view json_type_name(const nlohmann::json& value);

// Refuses any key of `object` not in `expected` with "unknown field `{}`, expected {}", the list
// written "`a`", "`a` or `b`" or "one of `a`, `b`, `c`" ("there are no fields" when empty).
// Also refuses a non-object like expect_json_object.
std::expected<void, JsonFieldError> reject_unknown_fields(const nlohmann::json& object,
                                                          std::initializer_list<std::string_view> expected);
std::expected<void, JsonFieldError> reject_unknown_fields(const nlohmann::json& object,
                                                          const std::vector<std::string_view>& expected);

// A member that must be present (null is a wrong type, not absence).
template <class T>
std::expected<T, JsonFieldError> required_field(const nlohmann::json& object, std::string_view key);

// A member that may be absent; an explicit null counts as absent.
template <class T>
std::expected<std::optional<T>, JsonFieldError> optional_field(const nlohmann::json& object,
                                                               std::string_view key);

// ---- Writers -------------------------------------------------------------------------------------
//
// UTF-8 text is written as is (no \u escapes for non-ASCII); control characters are escaped;
// invalid UTF-8 inside a string is replaced by U+FFFD instead of failing. Never throws.

// No white space at all, members in insertion order (what the platform receives).
std::string to_compact_json(const nlohmann::ordered_json& value);
std::string to_compact_json(const nlohmann::json& value);

// Two-space indentation, "key": value, no final newline (the state files).
std::string to_pretty_json(const nlohmann::ordered_json& value);
std::string to_pretty_json(const nlohmann::json& value);

// ---- template definitions ------------------------------------------------------------------------

template <>
std::expected<std::string, JsonFieldError> decode_json_value<std::string>(const nlohmann::json& value);
template <>
std::expected<bool, JsonFieldError> decode_json_value<bool>(const nlohmann::json& value);
template <>
std::expected<std::int64_t, JsonFieldError> decode_json_value<std::int64_t>(const nlohmann::json& value);
template <>
std::expected<std::uint64_t, JsonFieldError> decode_json_value<std::uint64_t>(const nlohmann::json& value);
template <>
std::expected<std::uint32_t, JsonFieldError> decode_json_value<std::uint32_t>(const nlohmann::json& value);
template <>
std::expected<std::vector<std::string>, JsonFieldError> decode_json_value<std::vector<std::string>>(
    const nlohmann::json& value);

namespace json_detail {
// The member named key, nullptr when absent; an error when `object` is not an object.
std::expected<const nlohmann::json*, JsonFieldError> find_member(const nlohmann::json& object,
                                                                 std::string_view key);
JsonFieldError missing_field(std::string_view key);
}  // namespace json_detail

template <class T>
std::expected<T, JsonFieldError> required_field(const nlohmann::json& object, std::string_view key) {
  auto member = json_detail::find_member(object, key);
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr) return std::unexpected(json_detail::missing_field(key));
  return decode_json_value<T>(**member);
}

template <class T>
std::expected<std::optional<T>, JsonFieldError> optional_field(const nlohmann::json& object,
                                                               std::string_view key) {
  auto member = json_detail::find_member(object, key);
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr || (*member)->is_null()) return std::optional<T>{};
  auto decoded = decode_json_value<T>(**member);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<T>{std::move(*decoded)};
}

}  // namespace velkor::common
