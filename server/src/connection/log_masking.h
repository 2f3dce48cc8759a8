#pragma once
// How signaling texts appear in log lines: quoted and escaped, and never with an ICE password, which
// would let a reader of the log answer connectivity checks in the viewer's place.

#include <string>
#include <string_view>

namespace velkor::server {

// A text as log lines show it: quoted, with quotes, backslashes and control characters escaped.
std::string quoted_for_log(std::string_view text);

// `text` with the value of every a=ice-pwd line replaced by "***". `text` is an SDP or a JSON text
// that carries one as a string (its line breaks escaped as \r\n), such as an RTCSessionDescription.
std::string mask_ice_passwords(std::string_view text);

}  // namespace velkor::server
