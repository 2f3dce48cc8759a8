#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::client_core {

// Decodes UTF-8, replacing each maximal invalid subpart by U+FFFD (the WHATWG/Unicode practice).
// Stops after `max_scalars` scalar values.
std::vector<char32_t> decode_utf8_lossy(std::string_view bytes, std::size_t max_scalars = std::string::npos);

bool is_valid_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t scalar);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

}  // namespace velkor::client_core
