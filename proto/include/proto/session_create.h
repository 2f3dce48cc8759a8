#pragma once

// Helpers beside the session create messages: the names of a request's credentials for log lines,
// the refusal texts of the reply, a refusal that carries nothing but its text and code, and the
// display modes the host offers for a monitor.

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/messages.h"

namespace velkor::proto {

// Texts of `error`, by `error_code`.
// Rejected: the grant was refused, or (bad_request_text) the request was malformed.
inline constexpr std::string_view kInvalidCredentialsText = "invalid credentials";
std::string bad_request_text(std::string_view reason);
// Unavailable: conditions that pass; the second asks the viewer to try again.
inline constexpr std::string_view kAuthenticationUnavailableText = "authentication service unavailable";
inline constexpr std::string_view kEncoderChangePendingText = "an encoder change has not finished; try again";
// Declined: the person at the machine refused.
inline constexpr std::string_view kHostDeclinedText = "the host declined the session";
// NoResponse: the consent prompt expired.
inline constexpr std::string_view kHostDidNotRespondText = "the host did not respond";

// "AccessCode", "BearerToken" or "SessionGrant": the member of `credentials` that the request holds,
// never its value; empty when it holds none.
std::string_view credentials_name(const session::v1::SessionCreateRequest& request);

// A refusal: `accepted` false, `error` and `error_code` set and every other field empty, so it
// encodes as those two fields alone.
session::v1::SessionCreateResponse refusal(session::v1::SessionCreateError code, std::string_view text);

// A monitor's entry in `displays`, with the frame rates the host offers for every monitor:
// rate 0 is 30 frames per second, rate 1 is 60.
session::v1::DisplayModes display_modes(std::uint32_t width, std::uint32_t height);

}  // namespace velkor::proto
