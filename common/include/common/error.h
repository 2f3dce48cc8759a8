// The two shapes a failure takes where it crosses a module's boundary, each read through `text()`:
// - `Error<Kind>` when the kinds carry nothing of their own: a kind from the module's enum and a
//   detail that says why;
// - a family struct over a `kind` variant (deriving `VariantAccess`) when kinds carry data.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velkor::common {

// True when V, stripped of references and qualifiers, is one of the listed variant types; the error
// families use it so that `Family e = Family::Variant{...}` works without an ambiguous conversion.
template <class V, class... Alternatives>
concept OneOf = (std::same_as<std::remove_cvref_t<V>, Alternatives> || ...);

// What every error family offers over its `kind` variant.
template <class Family>
struct VariantAccess {
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(static_cast<const Family&>(*this).kind);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&static_cast<const Family&>(*this).kind);
  }
  bool operator==(const VariantAccess&) const = default;
};

// One visitor out of several lambdas, for the tables over a family's kinds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16, which the lint runs on).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A module declares `std::string_view kind_text(Kind)` beside its enum (found by argument-dependent
// lookup). The text is the kind's, then ": " and the detail when there is one.
template <class Kind>
requires std::is_enum_v<Kind>
struct Error {
  Kind kind{};
  std::string detail;

  std::string text() const {
    std::string out(kind_text(kind));
    if (!detail.empty()) {
      if (!out.empty()) out += ": ";
      out += detail;
    }
    return out;
  }

  bool operator==(const Error&) const = default;
};

template <class Kind>
requires std::is_enum_v<Kind> std::unexpected<Error<Kind>> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(Error<Kind>{kind, std::move(detail)});
}

}  // namespace velkor::common
