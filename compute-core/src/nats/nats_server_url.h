// The server addresses a NATS connection may be given: checked before any connection is attempted, so
// that a bundle listing a malformed address is refused as a whole instead of failing one attempt at a
// time.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velkor::compute_core {

// Checks `text` as a NATS server URL: an optional "nats://" or "tls://" scheme (any letter case), an
// optional "user[:password]@", a host (a name, an IPv4 address or a bracketed IPv6 address), an optional
// port from 1 to 65535 and at most a final "/". Anything else is refused with a short reason that never
// repeats the credentials part.
std::expected<void, std::string> check_nats_server_url(std::string_view text);

}  // namespace velkor::compute_core
