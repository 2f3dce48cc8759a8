// Where platform calls go: resolving and judging the API origin, the client built for one origin,
// and the check that a link is a billing page of the platform's console.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client_core/http_client.h"
#include "client_core/machine_identity_error.h"
#include "client_core/sign_in_error.h"
#include "common/error.h"

namespace velkor::client_core {

// The explicit origin when it is not blank, else VELKOR_API_ORIGIN when it is set, valid UTF-8 and
// not blank, else the built-in API origin. The chosen text is returned unchanged, untrimmed; it is
// not validated here.
std::string resolve_api_origin(std::optional<std::string_view> explicit_origin);

// Why a text is not an API origin; the detail is the reason, worded for the person who typed it.
enum class ApiOriginErrorKind { kUnusable };
std::string_view kind_text(ApiOriginErrorKind kind);
using ApiOriginError = common::Error<ApiOriginErrorKind>;

// Success when `text` is an http or https origin of an ASCII host and optional port with nothing
// after it; otherwise the reason.
std::expected<void, ApiOriginError> validate_api_origin(std::string_view text);

// Strips trailing "/" and validates the rest; returns the stripped text, which the caller uses as
// the origin. The error names the text as passed in.
std::expected<std::string, SignInError> normalize_api_origin(std::string_view text);

// `url` itself when it is an https page under "/billing/" of the built-in console origin, with no
// port, no credentials, no empty or ".." segment and no white space; nothing otherwise.
std::optional<std::string> is_console_billing_url(std::string_view url);

// An API origin (exactly as given) with the HTTP client built for it. One per enrolment, recovery
// and daemon run; copies share the client.
struct ApiClient {
  std::string origin;
  std::shared_ptr<const HttpClient> http;
};

// Refuses an origin that `validate_api_origin` refuses (no stripping here) with a protocol error,
// and a client that cannot be built with a transport error. `options` exists for tests; platform
// calls use the defaults.
std::expected<ApiClient, MachineIdentityError> build_api_client(std::string origin,
                                                                HttpClientOptions options = {});

}  // namespace velkor::client_core
