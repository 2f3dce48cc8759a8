#pragma once

// Small text rules shared by the files and labels of the Docker side.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::compute_core::docker {

std::string to_lower_hex(std::span<const std::uint8_t> bytes);
// Hex digits of either case and even count; none otherwise.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Exactly `length` characters, each one of 0-9 a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace velkor::compute_core::docker
