#pragma once

// The element after the screen source that turns its frames into the encoders' format (the screen
// source's make_converter).

#include <expected>
#include <string>
#include <string_view>

struct _GstElement;

namespace velkor::platform {

// A new converter named `name` (a floating reference).
std::expected<_GstElement*, std::string> make_screen_converter(std::string_view name);

}  // namespace velkor::platform
