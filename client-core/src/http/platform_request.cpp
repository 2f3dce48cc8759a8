/*
 * Builds requests for the platform and sorts what comes back into JSON or a typed error. Both
 * answer readers turn a failed send into a Transport error and parse a 2xx body strictly. For
 * other statuses they work from a bounded, control-free excerpt of the body. The machine reader
 * decides by status alone, while the sign-in reader also looks for an error code inside the
 * excerpt.
 */
#include "client_core/platform_request.h"

#include <limits>

#include <boost/beast/http/status.hpp>

#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"

namespace velkor::client_core {

namespace {

// An error excerpt holds at most 2048 characters of at most 4 bytes each.
constexpr std::size_t kMaxExcerptBytes = kMaxBodyExcerptChars * 4;

// Covers the C0 range, DEL and the C1 range, so line feeds and tabs count as controls too.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The standard phrase of a status; Beast's table also names a few vendor codes that no standard
// does, and those count as unknown.
std::string_view reason_phrase(std::uint16_t status) {
  namespace http = boost::beast::http;
  const http::status known = http::int_to_status(status);
  switch (known) {
    case http::status::unknown:
    case http::status::connection_closed_without_response:  // 444
    case http::status::client_closed_request:               // 499
    case http::status::network_connect_timeout_error:       // 599
      return "<unknown status code>";
    default: {
      const auto phrase = http::obsolete_reason(known);
      return std::string_view(phrase.data(), phrase.size());
    }
  }
}

// The excerpt read as JSON (strictly: a duplicate key means no reading at all).
std::optional<nlohmann::json> excerpt_json(std::string_view excerpt) {
  // An excerpt cut from a longer body usually ends in the middle of the JSON and then gives no
  // reading, so callers must cope without one.
  auto parsed = common::parse_json_strict(excerpt, kMaxExcerptBytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The string member `name` of the object member `error` of the excerpt.
std::optional<std::string> error_member(std::string_view excerpt, std::string_view name) {
  // Each missing or wrongly typed step gives nullopt. With {"error":{"raised_by":"team"}} and the
  // name raised_by the result is "team".
  const auto json = excerpt_json(excerpt);
  if (!json || !json->is_object()) return std::nullopt;
  const auto error = json->find("error");
  if (error == json->end() || !error->is_object()) return std::nullopt;
  const auto member = error->find(name);
  if (member == error->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::string> plans_sentence(std::string_view excerpt,
                                          const std::optional<PlansContext>& plans) {
  if (!plans) return std::nullopt;
  // The plan to offer comes from the answer itself; without a non-empty one there is no sentence.
  // For organization "o1" and "team" the address ends in "/billing/o1/plans?plan=team".
  const auto raised_by = error_member(excerpt, "raised_by");
  if (!raised_by || raised_by->empty()) return std::nullopt;
  std::string_view console = plans->console_origin;
  while (!console.empty() && console.back() == '/') console.remove_suffix(1);
  return "See plans: " + std::string(console) + "/billing/" + plans->organization_id +
         "/plans?plan=" + *raised_by;
}

// Parses a 2xx body strictly as JSON; the text is the reason it cannot be used.
std::expected<nlohmann::json, std::string> success_body(const HttpResponse& response,
                                                        std::size_t max_body_bytes) {
  // A body that was not read whole is never parsed; the HTTP client's own reason is passed on.
  if (response.body_state != HttpResponse::Body::kComplete) return std::unexpected(response.body_error);
  auto parsed = common::parse_json_strict(response.body, max_body_bytes);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
  // Dots stay literal in a segment such as "a.b", but in one made only of dots, such as "..", each
  // dot is escaped. A slash is escaped in both cases, so one value cannot add a further path
  // segment.
  const bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  // Worst case: each byte becomes a three-character escape.
  out.reserve(segment.size() * 3);
  common::append_percent_encoded(out, segment, [only_dots](unsigned char c) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    return !unreserved;
  });
  return out;
}

std::string read_body_excerpt(const HttpResponse& response) {
  if (response.body_state == HttpResponse::Body::kFailed) return {};
  // Clipping first spares decoding a large body and loses nothing: 2048 characters use at most
  // 8192 bytes, so the character limit is reached no later than the clip.
  const std::string_view body(response.body.data(), std::min(response.body.size(), kMaxExcerptBytes));
  std::string excerpt;
  for (const char32_t c : common::decode_utf8_lossy(body, kMaxBodyExcerptChars)) {
    // Controls are dropped after the character limit was applied, so the excerpt can be shorter
    // than the limit. Indented JSON still parses, as line breaks between its tokens are optional.
    if (!is_control(c)) common::append_utf8(excerpt, c);
  }
  return excerpt;
}

// Reads only the form of the header that gives a number of seconds. A missing header, a byte
// outside printable ASCII and tab, or a value that is not a decimal number gives nullopt.
std::optional<std::uint64_t> retry_after_seconds(const std::vector<HttpHeader>& headers) {
  const HttpHeader* header = common::find_header(headers, "Retry-After");
  if (header == nullptr) return std::nullopt;
  std::string_view value = header->value;
  for (const char c : value) {
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
  }
  value = common::trim_blanks(value);
  // One leading plus sign is accepted, so "+30" is read as 30.
  if (value.starts_with('+')) value.remove_prefix(1);
  return common::parse_decimal<std::uint64_t>(value);
}

std::string status_with_reason(std::uint16_t status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

// The excerpt and status are filled in whatever the body holds. The detail is added only when the
// error object has both code and message as strings; one without the other leaves it empty.
ErrorAnswer read_error_body(const HttpResponse& response) {
  ErrorAnswer answer{read_body_excerpt(response), std::nullopt, response.status};
  const auto json = excerpt_json(answer.excerpt);
  if (!json || !json->is_object()) return answer;
  const auto error = json->find("error");
  if (error == json->end() || !error->is_object()) return answer;
  auto code = common::required_field<std::string>(*error, "code");
  auto message = common::required_field<std::string>(*error, "message");
  if (code && message) answer.detail = ErrorDetail{std::move(*code), std::move(*message)};
  return answer;
}

// The specific cases come before the general ones: a 403 with terms_not_accepted must be caught
// before the plain 403. A 409 with another code, or with no readable detail, falls through to
// Protocol.
PlatformRequestError classify_api_error(const ErrorAnswer& answer, const std::optional<PlansContext>& plans) {
  const auto* detail = answer.detail ? &*answer.detail : nullptr;
  if (answer.status == 409 && detail != nullptr && detail->code == "plan_limit") {
    return PlatformRequestError::PlanLimit{plans_sentence(answer.excerpt, plans), detail->message};
  }
  if (answer.status == 403 && detail != nullptr && detail->code == "terms_not_accepted") {
    // accept_url is optional: the error is still TermsNotAccepted when the answer names no
    // address.
    return PlatformRequestError::TermsNotAccepted{error_member(answer.excerpt, "accept_url"),
                                                  detail->message};
  }
  if (answer.status == 403) return PlatformRequestError::NotAllowed{answer.excerpt};
  if (answer.status == 401) return PlatformRequestError::SessionExpired{};
  return PlatformRequestError::Protocol{"HTTP " + status_with_reason(answer.status) + ": " + answer.excerpt};
}

HttpRequest build_platform_request(std::string_view origin, const PlatformCall& call) {
  HttpRequest request;
  request.method = call.method;
  // The two parts are joined as they are, so the slash between them has to come from the origin or
  // the path.
  request.url = std::string(origin) + call.path;
  if (call.bearer_token) request.headers.push_back({"Authorization", "Bearer " + *call.bearer_token});
  if (call.body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = common::to_compact_json(*call.body);
  }
  // HttpClient::send registers on this token, which lets the caller give up a running request.
  request.abandon = call.abandon;
  return request;
}

std::expected<nlohmann::json, MachineIdentityError> read_machine_answer(
    std::expected<HttpResponse, HttpError> sent, std::size_t max_body_bytes) {
  if (!sent) return std::unexpected(MachineIdentityError::Transport{sent.error().text()});
  const HttpResponse& response = *sent;
  const auto status = response.status;
  if (status >= 200 && status <= 299) {
    auto body = success_body(response, max_body_bytes);
    if (!body)
      return std::unexpected(MachineIdentityError::Protocol{"invalid response body: " + body.error()});
    return std::move(*body);
  }
  // Must precede the 4xx range below, which would otherwise report 429 as Denied and lose the
  // delay. The delay stays empty when Retry-After is absent or unreadable.
  if (status == 429) {
    auto delay = retry_after_seconds(response.headers);
    return std::unexpected(MachineIdentityError::RateLimited{read_body_excerpt(response), delay});
  }
  if (status >= 400 && status <= 499) {
    auto excerpt = read_body_excerpt(response);
    // Still Denied, but the added text tells a route that is not served from a refusal of the
    // identity.
    if (status == 404) {
      return std::unexpected(
          MachineIdentityError::Denied{404, "this API does not serve the route: " + excerpt});
    }
    return std::unexpected(MachineIdentityError::Denied{status, std::move(excerpt)});
  }
  // What remains is outside 2xx and 4xx, for example 302 or 503. It counts as Transport here,
  // whereas classify_api_error makes such statuses Protocol.
  return std::unexpected(MachineIdentityError::Transport{"HTTP " + status_with_reason(status) + ": " +
                                                         read_body_excerpt(response)});
}

std::expected<nlohmann::json, PlatformRequestError> read_sign_in_answer(
    std::expected<HttpResponse, HttpError> sent, std::size_t max_body_bytes,
    const std::optional<PlansContext>& plans) {
  if (!sent) return std::unexpected(PlatformRequestError::Transport{sent.error().text()});
  const HttpResponse& response = *sent;
  if (response.status >= 200 && response.status <= 299) {
    auto body = success_body(response, max_body_bytes);
    if (!body)
      return std::unexpected(PlatformRequestError::Protocol{"invalid response body: " + body.error()});
    return std::move(*body);
  }
  // Reached for each status outside 2xx, including 3xx, so a redirect answer that gets this far is
  // an error as well.
  return std::unexpected(classify_api_error(read_error_body(response), plans));
}

}  // namespace velkor::client_core
