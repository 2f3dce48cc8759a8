#pragma once

#include <concepts>
#include <type_traits>
#include <variant>

namespace velkor::client_core::detail {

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

}  // namespace velkor::client_core::detail
