#pragma once

#include <concepts>
#include <type_traits>

namespace velkor::client_core::detail {

// True when V, stripped of references and qualifiers, is one of the listed variant types; the error
// families use it so that `Family e = Family::Variant{...}` works without an ambiguous conversion.
template <class V, class... Alternatives>
concept OneOf = (std::same_as<std::remove_cvref_t<V>, Alternatives> || ...);

}  // namespace velkor::client_core::detail
