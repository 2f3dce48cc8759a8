// A container setting's parser in the form the settings reader takes: the refusal as its text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "compute_core/container/container_settings.h"

namespace velkor::compute_core::container {

template <class Parse>
auto setting_reader(Parse parse) {
  return [parse](std::string_view text) {
    auto parsed = parse(text);
    using Value = typename decltype(parsed)::value_type;
    if (!parsed) return std::expected<Value, std::string>(std::unexpected(parsed.error().text()));
    return std::expected<Value, std::string>(std::move(*parsed));
  };
}

}  // namespace velkor::compute_core::container
