#pragma once

// How a text is written into a log line: each control character (U+0000 to U+001F, U+007F, U+0080
// to U+009F) as an escape (\n, \r, \t, else \u{XX}), so that a logged value can neither end its line
// nor start a forged one, nor drive the terminal that shows it.

#include <string>
#include <string_view>

namespace velkor::common::detail {

std::string escape_log_text(std::string_view text);

}  // namespace velkor::common::detail
