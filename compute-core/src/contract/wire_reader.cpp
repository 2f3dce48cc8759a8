/*
 * Holds the parts of the wire reader that need no templates: opening a record, reading single
 * values and building error paths. A value reader reports a fault with an empty path, and each
 * enclosing member or list element then puts its own step in front as the error travels outward.
 * Messages about strings name the type or the accepted texts, while those about integers out of
 * range include the number.
 */
#include "contract/wire_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.h"

namespace velkor::compute_core::wire {

std::string ReadError::text() const {
  if (path.empty()) return message;
  return fmt::format("{} at `{}`", message, path);
}

// A dot goes only between two names. For a bad port, "port" becomes "[0].port" in the list,
// "hostPorts[0].port" in the entry, then "[2].hostPorts[0].port" and last
// "instances[2].hostPorts[0].port".
ReadError in_member(ReadError error, std::string_view key) {
  if (error.path.empty() || error.path.front() == '[') {
    error.path = std::string(key) + error.path;
  } else {
    error.path = fmt::format("{}.{}", key, error.path);
  }
  return error;
}

ReadError in_element(ReadError error, std::size_t index) {
  if (error.path.empty() || error.path.front() == '[') {
    error.path = fmt::format("[{}]{}", index, error.path);
  } else {
    error.path = fmt::format("[{}].{}", index, error.path);
  }
  return error;
}

ReadError invalid_type(const Json& value, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", common::json_type_name(value), expected), {}};
}

// Stores pointers into the given JSON, not copies, so that JSON must outlive the Members and stay
// unchanged. A null pointer marks an absent member; a JSON null has a pointer of its own.
Read<Members> Members::open(const Json& value, const Shape& shape) {
  std::vector<const Json*> values(shape.members.size(), nullptr);
  if (value.is_object()) {
    // Keys are unique here (the strict reader refuses a repeated one); unnamed ones are skipped.
    for (std::size_t i = 0; i < shape.members.size(); ++i) {
      if (auto it = value.find(shape.members[i]); it != value.end()) values[i] = &*it;
    }
    return Members(shape, std::move(values));
  }
  if (value.is_array() && shape.array_minimum) {
    // A short array leaves its trailing members absent. Extra values are refused, unlike unknown
    // object keys, because they have no name to skip them by.
    if (value.size() < *shape.array_minimum || value.size() > shape.members.size()) {
      return std::unexpected(ReadError{fmt::format("invalid length {}, expected {} with {} elements",
                                                   value.size(), shape.name, shape.members.size()),
                                       {}});
    }
    for (std::size_t i = 0; i < value.size(); ++i) values[i] = &value[i];
    return Members(shape, std::move(values));
  }
  return std::unexpected(invalid_type(value, shape.name));
}

Read<std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Read<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view type_name) {
  // nlohmann::json stores a parsed non-negative integer as unsigned, and is_number_integer is true
  // for it too, so this test must come first. A number such as 1.0 is stored as a float and falls
  // through to the type error.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > max) {
      return std::unexpected(
          ReadError{fmt::format("invalid value: integer `{}`, expected {}", number, type_name), {}});
    }
    return number;
  }
  if (value.is_number_integer()) {
    // Stored signed: a negative number, or "-0".
    const auto number = value.get<std::int64_t>();
    if (number == 0) return std::uint64_t{0};
    return std::unexpected(
        ReadError{fmt::format("invalid value: integer `{}`, expected {}", number, type_name), {}});
  }
  return std::unexpected(invalid_type(value, type_name));
}

Read<std::int64_t> read_i64(const Json& value) {
  // Values above the signed maximum are refused before the cast, which would turn them negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected i64", number), {}});
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

Read<std::size_t> read_variant_index(const Json& value, std::span<const std::string_view> texts) {
  std::string accepted;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Two texts give "`tcp` or `udp`"; three give "`a`, `b`, or `c`". The list is built before the
    // type check because both faults below quote it.
    if (i > 0) accepted += i + 1 == texts.size() ? (texts.size() == 2 ? " or " : ", or ") : ", ";
    accepted += fmt::format("`{}`", texts[i]);
  }
  if (!value.is_string()) return std::unexpected(invalid_type(value, accepted));
  const auto& text = value.get_ref<const std::string&>();
  if (const auto found = std::find(texts.begin(), texts.end(), text); found != texts.end()) {
    return static_cast<std::size_t>(found - texts.begin());
  }
  // The text itself is not repeated: answers are not echoed into logs.
  return std::unexpected(ReadError{fmt::format("unknown variant, expected {}", accepted), {}});
}

}  // namespace velkor::compute_core::wire
