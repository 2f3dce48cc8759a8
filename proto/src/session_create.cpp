/*
 * Builds the pieces of a session-creation reply: a refusal with its text and code, a display size
 * with its frame rates, and the text for a bad request. It also names the kind of credentials a
 * request carries, without their content.
 */
#include "proto/session_create.h"

namespace velkor::proto {

using session::v1::SessionCreateRequest;

std::string bad_request_text(std::string_view reason) {
  return "bad request: " + std::string(reason);
}

std::string_view credentials_name(const SessionCreateRequest& request) {
  switch (request.credentials_case()) {
    case SessionCreateRequest::kAccessCode:
      return "AccessCode";
    case SessionCreateRequest::kBearerToken:
      return "BearerToken";
    case SessionCreateRequest::kSessionGrant:
      return "SessionGrant";
    case SessionCreateRequest::CREDENTIALS_NOT_SET:
      break;
  }
  return {};
}

session::v1::SessionCreateResponse refusal(session::v1::SessionCreateError code, std::string_view text) {
  session::v1::SessionCreateResponse response;
  response.set_error(std::string(text));
  response.set_error_code(code);
  return response;
}

// The framerates map goes from an index to a rate: 0 to 30 and 1 to 60, whatever the size.
session::v1::DisplayModes display_modes(std::uint32_t width, std::uint32_t height) {
  session::v1::DisplayModes modes;
  modes.set_width(width);
  modes.set_height(height);
  (*modes.mutable_framerates())[0] = 30;
  (*modes.mutable_framerates())[1] = 60;
  return modes;
}

}  // namespace velkor::proto
