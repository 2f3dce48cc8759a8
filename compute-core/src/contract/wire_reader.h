// Reading the records of the runtime API (contract, report answer, placement answer) from JSON that
// the strict reader has already parsed (duplicate keys and trailing text are refused there).
//
// A record may come as an object keyed by its members' names or, where its shape allows it, as an
// array of its members' values in declaration order. Members nobody names are skipped at every
// level. Error messages name the fault, the expected shape and where it lies, never the text read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::compute_core::wire {

using Json = nlohmann::json;

// A fault and the path to it ("instances[2].hostPorts[0].port"), built from the inside out.
struct ReadError {
  std::string message;
  std::string path;

  // "message at `path`", or the message alone at the top level.
  std::string text() const;
};

template <class T>
using Read = std::expected<T, ReadError>;

ReadError in_member(ReadError error, std::string_view key);
ReadError in_element(ReadError error, std::size_t index);

// How a record looks on the wire.
struct Shape {
  // As messages name it: "struct HostPort".
  std::string_view name;
  // Keys in declaration order (the order of the array form).
  std::span<const std::string_view> members;
  // Values the array form must carry at least; nullopt when only the object form is accepted.
  std::optional<std::size_t> array_minimum;
};

// The members of one record, by declaration index, from whichever form it came in.
class Members {
 public:
  static Read<Members> open(const Json& value, const Shape& shape);

  // The value of member `index`, nullptr when the record leaves it out.
  const Json* at(std::size_t index) const { return values_[index]; }
  std::string_view key(std::size_t index) const { return shape_.members[index]; }

 private:
  Members(const Shape& shape, std::vector<const Json*> values) : shape_(shape), values_(std::move(values)) {}
  Shape shape_;
  std::vector<const Json*> values_;
};

// ---- values ---------------------------------------------------------------------------------------

// "invalid type: string, expected u16": names the kind of the value, never the value.
ReadError invalid_type(const Json& value, std::string_view expected);

Read<std::string> read_string(const Json& value);
Read<bool> read_bool(const Json& value);
Read<std::int64_t> read_i64(const Json& value);

// Any whole number that fits T; fractions and exponents are refused even when the value is whole.
Read<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view type_name);
template <class T>
Read<T> read_uint(const Json& value) {
  static_assert(std::is_unsigned_v<T>);
  constexpr std::string_view kName = sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  auto number = read_unsigned(value, std::numeric_limits<T>::max(), kName);
  if (!number) return std::unexpected(std::move(number.error()));
  return static_cast<T>(*number);
}

// One of the texts of an enumeration; `texts[i]` reads as `values[i]`.
template <class E>
Read<E> read_variant(const Json& value, std::span<const std::string_view> texts, std::span<const E> values);
// The common part of read_variant: the index of the text, or the fault naming the accepted texts.
Read<std::size_t> read_variant_index(const Json& value, std::span<const std::string_view> texts);

template <class E>
Read<E> read_variant(const Json& value, std::span<const std::string_view> texts, std::span<const E> values) {
  auto index = read_variant_index(value, texts);
  if (!index) return std::unexpected(std::move(index.error()));
  return values[*index];
}

// A JSON array whose every element `read` accepts.
template <class F>
auto read_list(const Json& value, F read)
    -> Read<std::vector<typename std::invoke_result_t<F, const Json&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Json&>::value_type;
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = read(value[i]);
    if (!item) return std::unexpected(in_element(std::move(item.error()), i));
    items.push_back(std::move(*item));
  }
  return items;
}

// ---- members --------------------------------------------------------------------------------------

// A member that must be there; null is a wrong type, not absence.
template <class F>
auto required(const Members& members, std::size_t index, F read) -> std::invoke_result_t<F, const Json&> {
  const Json* value = members.at(index);
  if (value == nullptr) {
    return std::unexpected(ReadError{"missing field `" + std::string(members.key(index)) + "`", {}});
  }
  auto decoded = read(*value);
  if (!decoded) return std::unexpected(in_member(std::move(decoded.error()), members.key(index)));
  return decoded;
}

// A member that may be left out or null, both reading as none.
template <class F>
auto nullable(const Members& members, std::size_t index, F read)
    -> Read<std::optional<typename std::invoke_result_t<F, const Json&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Json&>::value_type;
  const Json* value = members.at(index);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto decoded = read(*value);
  if (!decoded) return std::unexpected(in_member(std::move(decoded.error()), members.key(index)));
  return std::optional<T>(std::move(*decoded));
}

// ---- records -------------------------------------------------------------------------------------

// Stores each member into the record as it is read, stopping at the first fault.
class Filler {
 public:
  explicit Filler(const Members& members) : members_(members) {}

  // A member that must be there; null is a wrong type, not absence.
  template <class T, class F>
  void required(std::size_t index, T& into, F read) {
    if (error_) return;
    if (auto v = wire::required(members_, index, read)) {
      into = std::move(*v);
    } else {
      error_ = std::move(v.error());
    }
  }
  // A member that may be left out (keeping what `into` holds); null is a wrong type.
  template <class T, class F>
  void defaulted(std::size_t index, T& into, F read) {
    if (members_.at(index) != nullptr) required(index, into, read);
  }
  // A member that may be left out or null, both reading as none.
  template <class T, class F>
  void nullable(std::size_t index, std::optional<T>& into, F read) {
    if (error_) return;
    if (auto v = wire::nullable(members_, index, read)) {
      into = std::move(*v);
    } else {
      error_ = std::move(v.error());
    }
  }

  std::optional<ReadError> take_error() { return std::move(error_); }

 private:
  const Members& members_;
  std::optional<ReadError> error_;
};

// Opens `value` as `shape` and lets `fill` read its members into a fresh T.
template <class T, class F>
Read<T> read_record(const Json& value, const Shape& shape, F fill_members) {
  auto m = Members::open(value, shape);
  if (!m) return std::unexpected(std::move(m.error()));
  T out;
  Filler fill(*m);
  fill_members(fill, out);
  if (auto error = fill.take_error()) return std::unexpected(std::move(*error));
  return out;
}

}  // namespace velkor::compute_core::wire
