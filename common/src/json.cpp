/*
 * Parses JSON text under stricter rules than nlohmann's plain parser, decodes parsed values into
 * C++ types and writes JSON back out. parse_json_strict reads the text through TrackingIterator,
 * which keeps a count of bytes read, into StrictHandler, which passes events on to nlohmann's DOM
 * builder and stops at a repeated key or too deep a nesting. The count turns such a stop into a
 * line and column. Decoding works on the finished DOM and returns failures as JsonFieldError
 * values.
 */
#include "common/json.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace velkor::common {
namespace {

using nlohmann::json;

// Input iterator over the text that records how far the lexer has read, so that faults found by
// our own checks (duplicates, depth) can name a position like the lexer's own errors do.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  // Copies share one counter through the pointer, since the parser takes its iterators by value.
  // With a null `consumed` nothing is counted, as for the end of the range.
  TrackingIterator(const char* at, const char* base, std::size_t* consumed)
      : at_(at), base_(base), consumed_(consumed) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    if (consumed_ != nullptr) *consumed_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Line and column (1-based, columns counted in bytes) of the last byte read after `consumed`
// bytes.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    // A newline that was the last byte read still belongs to the line it ends.
    if (text[i] == '\n' && i + 1 < consumed) {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, consumed - line_start};
}

// The lexer's own text without its exception prefix and position
// ("[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ...").
std::string lexer_message(const std::string& what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  if (text.starts_with("parse error")) {
    if (auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  // The lexer quotes the text it read last, which may be part of a token or a key: never repeat it,
  // but keep what it says it expected instead.
  std::string message(text);
  if (auto quote = message.find("; last read: "); quote != std::string::npos) {
    // Searches from the end, since the quoted text may itself contain this separator. The `+ 1`
    // drops the closing quote, so `...; last read: 'x'; expected string literal` ends up as `...;
    // expected string literal`.
    auto expected = message.rfind("'; expected ");
    message = message.substr(0, quote) +
              (expected != std::string::npos && expected > quote ? message.substr(expected + 1) : "");
  }
  return message;
}

// Builds the DOM through nlohmann's own builder and adds the checks the plain parser lacks.
class StrictHandler {
 public:
  // The text and the counter are not copied and must outlive the handler. The `false` tells dom_
  // not to throw on parse errors.
  StrictHandler(json& result, std::string_view text, const std::size_t& consumed)
      : dom_(result, false), text_(text), consumed_(consumed) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& raw) {
    return dom_.number_float(value, raw);
  }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }

  // The depth is checked before scopes_ and dom_ change, and returning false makes sax_parse stop
  // at once.
  bool start_object(std::size_t size) {
    if (!enter()) return false;
    scopes_.emplace_back(std::set<std::string>{});
    return dom_.start_object(size);
  }
  bool key(json::string_t& key) {
    auto& keys = scopes_.back();
    if (keys && !keys->insert(key).second) return fail(fmt::format("duplicate field `{}`", key));
    return dom_.key(key);
  }
  bool end_object() {
    scopes_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    if (!enter()) return false;
    scopes_.emplace_back(std::nullopt);
    return dom_.start_array(size);
  }
  bool end_array() {
    scopes_.pop_back();
    return dom_.end_array();
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const json::exception& error) {
    if (!error_) {
      auto [line, column] = position_of(text_, position);
      error_ = JsonError{lexer_message(error.what()), line, column};
    }
    return false;
  }

  // Moves the error out, so call it once, after the parse has ended.
  std::optional<JsonError> take_error() { return std::move(error_); }

 private:
  // Exactly kMaxJsonDepth containers may be open at a time; the next one fails. Siblings don't add
  // up, since closed containers leave scopes_.
  bool enter() {
    if (scopes_.size() >= kMaxJsonDepth) return fail("recursion limit exceeded");
    return true;
  }
  // Our own checks get no position from the lexer, so this uses the running count: the place named
  // is the last byte read, such as the closing quote of a repeated key.
  bool fail(std::string message) {
    auto [line, column] = position_of(text_, consumed_);
    error_ = JsonError{std::move(message), line, column};
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::string_view text_;
  const std::size_t& consumed_;
  // One entry per open container: the keys seen so far for an object, nothing for an array.
  std::vector<std::optional<std::set<std::string>>> scopes_;
  std::optional<JsonError> error_;
};

}  // namespace

std::string_view json_type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "sequence";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  return "value";
}

namespace {

std::unexpected<JsonFieldError> undecodable(std::string detail) {
  return fail(JsonFieldErrorKind::kUndecodable, std::move(detail));
}

std::unexpected<JsonFieldError> invalid_type(const json& value, std::string_view expected) {
  return undecodable(fmt::format("invalid type: {}, expected {}", json_type_name(value), expected));
}

// For a value of the right kind but out of range, where invalid_type is for the wrong kind. Only
// the type is named, not the value itself, as in "invalid value: integer, expected u32".
std::unexpected<JsonFieldError> invalid_value(const json& value, std::string_view expected) {
  return undecodable(fmt::format("invalid value: {}, expected {}", json_type_name(value), expected));
}

// Any integer that fits T; floating-point numbers are refused even when whole.
template <class T>
std::expected<T, JsonFieldError> decode_integer(const json& value, std::string_view name) {
  // Must come first, because is_number_integer() is also true for unsigned numbers, and one above
  // the int64_t maximum wouldn't survive that branch. For u32, 4294967295 passes and 4294967296 is
  // an invalid value.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(value, name);
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    // Negative numbers from the parser land here, so an unsigned T needs both bounds. The only
    // signed T used is int64_t itself, which needs none.
    if constexpr (std::is_unsigned_v<T>) {
      if (number < 0) return invalid_value(value, name);
      if (static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max())
        return invalid_value(value, name);
    }
    return static_cast<T>(number);
  }
  return invalid_type(value, name);
}

std::expected<void, JsonFieldError> check_fields(const json& object, const std::string_view* begin,
                                                 const std::string_view* end) {
  if (auto is_object = expect_json_object(object); !is_object) return is_object;
  // Stops at the first unknown key in nlohmann's sorted order, whatever the order in the text.
  // Expected fields that are absent pass here.
  for (const auto& [key, member] : object.items()) {
    if (std::find(begin, end, std::string_view{key}) != end) continue;
    auto count = end - begin;
    std::string expected;
    if (count == 0) {
      return undecodable(fmt::format("unknown field `{}`, there are no fields", key));
    } else if (count == 1) {
      expected = fmt::format("`{}`", begin[0]);
    } else if (count == 2) {
      expected = fmt::format("`{}` or `{}`", begin[0], begin[1]);
    } else {
      expected = "one of ";
      for (auto it = begin; it != end; ++it) {
        if (it != begin) expected += ", ";
        expected += fmt::format("`{}`", *it);
      }
    }
    return undecodable(fmt::format("unknown field `{}`, expected {}", key, expected));
  }
  return {};
}

template <class Json>
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string_view kind_text(JsonFieldErrorKind) {
  return "";
}

std::string JsonError::to_string() const {
  if (line && column) return fmt::format("{} at line {} column {}", message, *line, *column);
  return message;
}

std::expected<json, JsonError> parse_json_strict(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return std::unexpected(JsonError{
        fmt::format("json text of {} bytes exceeds the limit of {} bytes", text.size(), max_bytes), {}, {}});
  }
  try {
    json result;
    std::size_t consumed = 0;
    StrictHandler handler(result, text, consumed);
    TrackingIterator first(text.data(), text.data(), &consumed);
    TrackingIterator last(text.data() + text.size(), text.data(), nullptr);
    // Strict mode demands the end of the text after the value, so `1 2` is refused.
    bool ok = json::sax_parse(first, last, &handler, json::input_format_t::json, /*strict=*/true);
    // The handler's error is taken before `ok` is looked at, because it holds the message and
    // position while `ok` only says that the parse stopped.
    if (auto error = handler.take_error()) return std::unexpected(std::move(*error));
    if (!ok) return std::unexpected(JsonError{"invalid json", {}, {}});
    return result;
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{lexer_message(e.what()), {}, {}});
  }
}

template <>
std::expected<std::string, JsonFieldError> decode_json_value<std::string>(const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

template <>
std::expected<bool, JsonFieldError> decode_json_value<bool>(const json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

template <>
std::expected<std::int64_t, JsonFieldError> decode_json_value<std::int64_t>(const json& value) {
  return decode_integer<std::int64_t>(value, "i64");
}

template <>
std::expected<std::uint64_t, JsonFieldError> decode_json_value<std::uint64_t>(const json& value) {
  return decode_integer<std::uint64_t>(value, "u64");
}

template <>
std::expected<std::uint32_t, JsonFieldError> decode_json_value<std::uint32_t>(const json& value) {
  return decode_integer<std::uint32_t>(value, "u32");
}

template <>
std::expected<std::vector<std::string>, JsonFieldError> decode_json_value<std::vector<std::string>>(
    const json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    auto text = decode_json_value<std::string>(item);
    if (!text) return std::unexpected(std::move(text.error()));
    items.push_back(std::move(*text));
  }
  return items;
}

std::expected<void, JsonFieldError> expect_json_object(const json& value) {
  if (!value.is_object()) return invalid_type(value, "a map");
  return {};
}

std::expected<void, JsonFieldError> reject_unknown_fields(const json& object,
                                                          std::initializer_list<std::string_view> expected) {
  return check_fields(object, expected.begin(), expected.end());
}

std::expected<void, JsonFieldError> reject_unknown_fields(const json& object,
                                                          const std::vector<std::string_view>& expected) {
  return check_fields(object, expected.data(), expected.data() + expected.size());
}

namespace json_detail {

// A null pointer means the key is absent, while a member holding JSON null gives a pointer to it.
// The pointer refers into `object`, so it must not outlive it or be kept across changes.
std::expected<const json*, JsonFieldError> find_member(const json& object, std::string_view key) {
  if (auto is_object = expect_json_object(object); !is_object) return std::unexpected(is_object.error());
  auto it = object.find(std::string(key));
  if (it == object.end()) return nullptr;
  return &*it;
}

JsonFieldError missing_field(std::string_view key) {
  return JsonFieldError{JsonFieldErrorKind::kUndecodable, fmt::format("missing field `{}`", key)};
}

}  // namespace json_detail

// An indent of -1 puts everything on one line. ordered_json keeps the order in which members were
// added, whereas the json overload writes them sorted by key.
std::string to_compact_json(const nlohmann::ordered_json& value) {
  return dump(value, -1);
}
std::string to_compact_json(const json& value) {
  return dump(value, -1);
}
std::string to_pretty_json(const nlohmann::ordered_json& value) {
  return dump(value, 2);
}
std::string to_pretty_json(const json& value) {
  return dump(value, 2);
}

}  // namespace velkor::common
