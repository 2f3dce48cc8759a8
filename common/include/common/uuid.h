#pragma once

// Version 7 UUIDs (time-ordered, RFC 9562): report ids, presence message ids, temporary file names;
// version 4 UUIDs (random): ids that must not reveal when they were made.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::common {

// A new UUID of version 7 in its canonical lower-case hyphenated form. The first 48 bits are the Unix
// milliseconds of `now`; the rest is random (the variant and version bits aside).
std::string uuid_v7(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A new random UUID of version 4 in its canonical lower-case hyphenated form.
std::string uuid_v4();

// True for the canonical lower-case hyphenated form (8-4-4-4-12 hex digits) of any version.
bool is_canonical_uuid(std::string_view text);

}  // namespace velkor::common
