// The two ways a call reaches the platform, and how an answer becomes a record or an error:
//
// - the machine path (`platform_request`): every call made on behalf of the machine; failures are
//   `MachineIdentityError`s;
// - the sign-in path (`sign_in_request`): calls made with the person's sign-in token; failures are
//   `PlatformRequestError`s.
//
// Both read error bodies through the same bounded excerpt. Nothing here retries, waits or logs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client_core/api_origin.h"
#include "client_core/http_client.h"
#include "client_core/machine_identity_error.h"
#include "client_core/platform_request_error.h"

namespace velkor::client_core {

// Longest excerpt of an answer body that goes into an error text, in characters.
inline constexpr std::size_t kMaxBodyExcerptChars = 2048;

// One platform call as the calling code describes it.
struct PlatformCall {
  std::string method = "GET";
  // Begins with "/", may carry a query; appended to the origin as is. Identifiers inside it must
  // have gone through `encode_path_segment`.
  std::string path;
  // Sent as "Authorization: Bearer <token>"; never logged or put into an error text.
  std::optional<std::string> bearer_token;
  // Sent as compact JSON in member order (`protocolVersion` first where the record has one).
  std::optional<nlohmann::ordered_json> body;
  // When it fires the request is abandoned ("request cancelled").
  std::optional<runtime::CancellationToken> abandon;
};

// The platform's error body as the sign-in path reads it: {"error": {"code", "message"}}.
struct ErrorDetail {
  std::string code;
  std::string message;
  bool operator==(const ErrorDetail&) const = default;
};

struct ErrorAnswer {
  std::string excerpt;
  std::optional<ErrorDetail> detail;
  std::uint16_t status = 0;
};

// Where a plan-limit failure links to: the console origin and the organization concerned.
struct PlansContext {
  std::string console_origin;
  std::string organization_id;
};

// Percent-encodes `segment` as exactly one path segment: everything but ASCII letters, digits and
// "-", ".", "_", "~" is encoded, and a segment of only dots ("." or "..") has its dots encoded too,
// so no identifier can add, remove or climb path segments.
std::string encode_path_segment(std::string_view segment);

// The body decoded as UTF-8 with replacement, cut to its first 2048 characters, control characters
// (U+0000-U+001F, U+007F-U+009F) removed. A body that could not be read gives the empty text.
std::string read_body_excerpt(const HttpResponse& response);

// The first Retry-After header as a count of seconds: visible ASCII only, white space around it
// ignored, an optional "+"; anything else (dates, units, negatives, overflow) gives nothing.
std::optional<std::uint64_t> retry_after_seconds(const std::vector<HttpHeader>& headers);

// "404 Not Found"; "<unknown status code>" in place of the phrase for a code without one.
std::string status_with_reason(std::uint16_t status);

// The excerpt, the error detail when the excerpt decodes as the error body, and the status.
ErrorAnswer read_error_body(const HttpResponse& response);

// The sign-in path's failure for a non-2xx answer.
PlatformRequestError classify_api_error(const ErrorAnswer& answer, const std::optional<PlansContext>& plans);

// The request that `call` makes against `origin`.
HttpRequest build_platform_request(std::string_view origin, const PlatformCall& call);

// The machine path's reading of an answer: the 2xx body as JSON, or the failure.
std::expected<nlohmann::json, MachineIdentityError> read_machine_answer(
    std::expected<HttpResponse, HttpError> sent, std::size_t max_body_bytes);

// The sign-in path's reading of an answer.
std::expected<nlohmann::json, PlatformRequestError> read_sign_in_answer(
    std::expected<HttpResponse, HttpError> sent, std::size_t max_body_bytes,
    const std::optional<PlansContext>& plans);

namespace detail {

template <class Decode>
using DecodedRecord = typename std::invoke_result_t<Decode&, const nlohmann::json&>::value_type;

// A decoder's failure as text: decoders private to a .cpp fail with a plain string, public ones with
// an error of their module.
inline const std::string& decode_error_text(const std::string& error) {
  return error;
}
template <class E>
requires requires(const E& e) {
  e.text();
}
std::string decode_error_text(const E& error) {
  return error.text();
}

}  // namespace detail

// The machine path. `decode` turns the answer's JSON into the call's record
// (json -> std::expected<Record, E>, E a string or an error with `text()`); its text becomes
// "invalid response body: ...".
// Checks on the decoded record (protocol versions and the like) belong to the caller.
template <class Decode>
boost::asio::awaitable<std::expected<detail::DecodedRecord<Decode>, MachineIdentityError>> platform_request(
    ApiClient client, PlatformCall call, Decode decode) {
  auto sent = co_await client.http->send(build_platform_request(client.origin, call));
  auto json = read_machine_answer(std::move(sent), client.http->options().max_body_bytes);
  if (!json) co_return std::unexpected(std::move(json.error()));
  auto record = decode(*json);
  if (!record)
    co_return std::unexpected(MachineIdentityError::Protocol{"invalid response body: " +
                                                             detail::decode_error_text(record.error())});
  co_return std::move(*record);
}

// The sign-in path: `client` carries the origin and the sign-in's HTTP client, `call` the person's
// access token. A non-2xx answer is classified with `plans` as its plans context.
template <class Decode>
boost::asio::awaitable<std::expected<detail::DecodedRecord<Decode>, PlatformRequestError>> sign_in_request(
    ApiClient client, PlatformCall call, Decode decode, std::optional<PlansContext> plans = std::nullopt) {
  auto sent = co_await client.http->send(build_platform_request(client.origin, call));
  auto json = read_sign_in_answer(std::move(sent), client.http->options().max_body_bytes, plans);
  if (!json) co_return std::unexpected(std::move(json.error()));
  auto record = decode(*json);
  if (!record)
    co_return std::unexpected(PlatformRequestError::Protocol{"invalid response body: " +
                                                             detail::decode_error_text(record.error())});
  co_return std::move(*record);
}

}  // namespace velkor::client_core
