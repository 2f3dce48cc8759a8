// The protocol steps of the device-code sign-in: the OAuth 2.0 device authorization grant
// (RFC 8628) against the OpenID Connect issuer that the platform's sign-in configuration names.
//
// `begin_device_authorization` asks the platform for its configuration, the issuer for its
// endpoints and a device code; `poll_device_token` then polls the token endpoint until the person
// has decided in the browser. Neither sends a bearer token, logs, or puts the device code or the
// access token into an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client_core/http_client.h"
#include "client_core/sign_in_error.h"
#include "runtime/clock.h"

namespace velkor::client_core {

// Whole seconds as the issuer sends them (unsigned 64-bit).
using IssuerSeconds = std::chrono::duration<std::uint64_t>;

// The pause between token requests when the issuer names none (RFC 8628, section 3.2).
inline constexpr IssuerSeconds kDefaultPollInterval{5};
// Used in place of an interval of 0, which would poll the issuer in a tight loop.
inline constexpr IssuerSeconds kMinPollInterval{1};
// Added to the pause by each "slow_down" answer (RFC 8628, section 3.5).
inline constexpr std::chrono::seconds kSlowDownStep{5};
// Failed sends to the token endpoint tolerated in a row; the next one ends the sign-in.
inline constexpr int kMaxConsecutiveSendFailures = 4;
inline constexpr std::string_view kSignInScope = "openid profile email";
inline constexpr std::string_view kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// A started device authorization: what the person is shown and what the token endpoint is polled
// with.
struct DeviceAuthorization {
  std::string user_code;
  // The issuer's `verification_uri`, or its `verification_uri_complete` when it gave only that.
  std::string verification_uri;
  // A secret: whoever holds it can collect the person's access token.
  std::string device_code;
  std::string client_id;
  std::string token_endpoint;
  std::optional<std::string> verification_uri_complete;
  IssuerSeconds expires_in{0};
  IssuerSeconds interval{kDefaultPollInterval};

  // The page shown and opened: the complete URI (which carries the user code) when there is one.
  const std::string& page_uri() const {
    return verification_uri_complete ? *verification_uri_complete : verification_uri;
  }

  bool operator==(const DeviceAuthorization&) const = default;
};

// Whether `uri`, given by the issuer, may be opened in the browser: an https URL, or an http URL
// on a loopback host when the issuer itself is on a loopback host. Anything else (javascript:,
// file:, plain http to another host) is refused.
bool is_openable_verification_uri(std::string_view uri, std::string_view issuer);

// The start of a sign-in against the cleaned API origin `origin`: the sign-in configuration, the
// issuer's discovery document and a device authorization. A verification page that
// `is_openable_verification_uri` refuses ends the start with a protocol error.
boost::asio::awaitable<std::expected<DeviceAuthorization, SignInError>> begin_device_authorization(
    std::shared_ptr<const HttpClient> http, std::string origin);

// Polls the token endpoint until the person approves (the access token) or refuses, the device code
// expires, or the endpoint fails in a way that ends the sign-in. The first request goes out one
// interval after the call; pauses and the deadline are measured on `clock`.
boost::asio::awaitable<std::expected<std::string, SignInError>> poll_device_token(
    std::shared_ptr<const HttpClient> http, DeviceAuthorization authorization,
    std::shared_ptr<runtime::Clock> clock);

}  // namespace velkor::client_core
