/*
 * Runs the two halves of a device sign-in. The first fetches the server's sign-in config, the
 * issuer's discovery document and then a device authorization, each step needing fields from the
 * one before, and any failure ends the chain. The second takes the resulting DeviceAuthorization
 * and asks the token endpoint for an access token until it gets one, is refused or the code's
 * lifetime runs out. The decoders return plain strings as errors, and the coroutines wrap them
 * into SignInError.
 */
#include "client_core/sign_in/device_authorization.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "client_core/platform_request.h"
#include "common/json.h"
#include "common/text.h"
#include "common/url.h"
#include "sign_in/answer_body.h"

namespace velkor::client_core {

namespace {

using sign_in_detail::expect_record;
using sign_in_detail::form_encode;
using sign_in_detail::is_success;
using sign_in_detail::parse_answer_json;
using sign_in_detail::secret_field;
using sign_in_detail::success_json;
using sign_in_detail::without_trailing_slashes;

constexpr std::string_view kNoVerificationUri = "device authorization response carried no verification URI";
constexpr std::string_view kUnsafeVerificationUri =
    "device authorization response carried a verification URI that is not an https address";

// Answer of the first step. api_origin is compared with the origin in use, issuer leads to
// discovery, and device_client_id goes into both the device request and each token poll.
struct SignInConfig {
  std::string api_origin;
  std::string issuer;
  std::string device_client_id;
};

// Answer of the second step. Only the device endpoint may be absent: that is reported as
// Unsupported, whereas a missing token_endpoint is a decoding error.
struct DiscoveryDocument {
  std::optional<std::string> device_authorization_endpoint;
  std::string token_endpoint;
};

// Fields are checked in order and the first bad one decides the error text; the values are moved
// out only after all three have passed.
std::expected<SignInConfig, std::string> decode_config(const nlohmann::json& json) {
  if (auto record = expect_record(json, "SignInConfig"); !record) return std::unexpected(record.error());
  auto api_origin = common::required_field<std::string>(json, "api_origin");
  if (!api_origin) return std::unexpected(api_origin.error().text());
  auto issuer = common::required_field<std::string>(json, "issuer");
  if (!issuer) return std::unexpected(issuer.error().text());
  auto client_id = common::required_field<std::string>(json, "device_client_id");
  if (!client_id) return std::unexpected(client_id.error().text());
  return SignInConfig{std::move(*api_origin), std::move(*issuer), std::move(*client_id)};
}

std::expected<DiscoveryDocument, std::string> decode_discovery(const nlohmann::json& json) {
  if (auto record = expect_record(json, "DiscoveryDocument"); !record) return std::unexpected(record.error());
  auto device = common::optional_field<std::string>(json, "device_authorization_endpoint");
  if (!device) return std::unexpected(device.error().text());
  auto token = common::required_field<std::string>(json, "token_endpoint");
  if (!token) return std::unexpected(token.error().text());
  return DiscoveryDocument{std::move(*device), std::move(*token)};
}

// Fills what the issuer's answer holds. client_id and token_endpoint stay unset here and are added
// by begin_device_authorization.
std::expected<DeviceAuthorization, std::string> decode_device_authorization(const nlohmann::json& json) {
  if (auto record = expect_record(json, "DeviceAuthorizationResponse"); !record)
    return std::unexpected(record.error());
  auto device_code = secret_field(json, "device_code");
  if (!device_code) return std::unexpected(device_code.error());
  auto user_code = common::required_field<std::string>(json, "user_code");
  if (!user_code) return std::unexpected(user_code.error().text());
  auto uri = common::optional_field<std::string>(json, "verification_uri");
  if (!uri) return std::unexpected(uri.error().text());
  auto complete = common::optional_field<std::string>(json, "verification_uri_complete");
  if (!complete) return std::unexpected(complete.error().text());
  auto expires_in = common::required_field<std::uint64_t>(json, "expires_in");
  if (!expires_in) return std::unexpected(expires_in.error().text());
  auto interval = common::optional_field<std::uint64_t>(json, "interval");
  if (!interval) return std::unexpected(interval.error().text());

  // Either address is enough, but one must be there: the fallback below dereferences the complete
  // one without another check.
  if (!*uri && !*complete) return std::unexpected(std::string(kNoVerificationUri));

  DeviceAuthorization authorization;
  authorization.user_code = std::move(*user_code);
  authorization.device_code = std::move(*device_code);
  // The complete address stands in for a missing plain one. It is copied here because the next
  // line moves it away, so these two lines must keep their order.
  authorization.verification_uri = *uri ? std::move(**uri) : **complete;
  authorization.verification_uri_complete = std::move(*complete);
  authorization.expires_in = IssuerSeconds{*expires_in};
  // Three cases: no interval takes the default, 0 is raised to the minimum so that polling cannot
  // spin without a pause, and any other value is used as given.
  if (!*interval) {
    authorization.interval = kDefaultPollInterval;
  } else if (**interval == 0) {
    authorization.interval = kMinPollInterval;
  } else {
    authorization.interval = IssuerSeconds{**interval};
  }
  return authorization;
}

// Expects the host as the URL parser writes it, with IPv6 in brackets. A name that merely begins
// with "127." must not pass, so every part is parsed and counted.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The URL parser writes IPv4 hosts in dotted decimal, so 127.x.y.z is the whole loopback range.
  if (!host.starts_with("127.")) return false;
  int octets = 0;
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const auto value = common::parse_decimal<unsigned>(host.substr(start, dot - start));
    if (!value || *value > 255) return false;
    ++octets;
    start = dot + 1;
  }
  return octets == 4;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest post_form(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = std::move(body);
  return request;
}

SignInError status_error(const HttpResponse& response) {
  return SignInError::Protocol{"HTTP " + status_with_reason(response.status) + ": " +
                               read_body_excerpt(response)};
}

// A count of seconds as a clock duration, held at the clock's limit instead of overflowing.
runtime::Clock::duration to_clock(IssuerSeconds seconds) {
  using Duration = runtime::Clock::duration;
  // The cast drops the fraction, so a count below kLimit always fits. For a clock of 64-bit
  // nanoseconds the limit is 9223372036 seconds.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  // Compared as unsigned: a count above the signed range would turn negative if it were cast
  // first.
  if (seconds.count() >= static_cast<std::uint64_t>(kLimit)) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds.count()));
}

// The room left is tested by subtracting from the maximum, since adding first could overflow when
// to_clock has already returned the maximum.
runtime::Clock::duration lengthened(runtime::Clock::duration interval) {
  const runtime::Clock::duration step = kSlowDownStep;
  if (interval > runtime::Clock::duration::max() - step) return runtime::Clock::duration::max();
  return interval + step;
}

}  // namespace

bool is_openable_verification_uri(std::string_view uri, std::string_view issuer) {
  const auto page = common::parse_url(uri);
  if (!page || page->opaque_path || !page->host || page->host->empty()) return false;
  if (page->scheme == "https") return true;
  if (page->scheme != "http") return false;
  // Plain http only where the traffic never leaves the machine (a local test issuer).
  const auto issuer_url = common::parse_url(issuer);
  return issuer_url && issuer_url->host && is_loopback_host(*issuer_url->host) &&
         is_loopback_host(*page->host);
}

// The origin is joined to the path as it stands, so it should come without a trailing slash;
// SignInSlot::begin passes it already cleaned.
boost::asio::awaitable<std::expected<DeviceAuthorization, SignInError>> begin_device_authorization(
    std::shared_ptr<const HttpClient> http, std::string origin) {
  const std::size_t max_body = http->options().max_body_bytes;

  auto config_answer = co_await http->send(get(origin + "/api/sign-in-config"));
  if (!config_answer) co_return std::unexpected(SignInError::Transport{config_answer.error().text()});
  // Must come before the general status check, which would turn this 503 into a Protocol error
  // instead of telling the caller that sign-in is not offered.
  if (config_answer->status == 503) co_return std::unexpected(SignInError::Unsupported{});
  if (!is_success(config_answer->status)) co_return std::unexpected(status_error(*config_answer));
  auto config_json = success_json(*config_answer, max_body);
  if (!config_json) co_return std::unexpected(SignInError::Protocol{std::move(config_json.error())});
  auto config = decode_config(*config_json);
  if (!config) co_return std::unexpected(SignInError::Protocol{std::move(config.error())});

  // Trailing slashes are ignored on both sides; any other difference stops the sign-in before the
  // issuer is contacted. The error carries both values.
  const std::string configured(without_trailing_slashes(config->api_origin));
  const std::string in_use(without_trailing_slashes(origin));
  if (configured != in_use) co_return std::unexpected(SignInError::OriginMismatch{configured, in_use});

  // Trimmed so that the discovery path is not joined with a double slash. The same value later
  // decides whether an http page is acceptable.
  const std::string issuer(without_trailing_slashes(config->issuer));
  auto discovery_answer = co_await http->send(get(issuer + "/.well-known/openid-configuration"));
  if (!discovery_answer) co_return std::unexpected(SignInError::Transport{discovery_answer.error().text()});
  if (!is_success(discovery_answer->status)) co_return std::unexpected(status_error(*discovery_answer));
  auto discovery_json = success_json(*discovery_answer, max_body);
  if (!discovery_json) co_return std::unexpected(SignInError::Protocol{std::move(discovery_json.error())});
  auto discovery = decode_discovery(*discovery_json);
  if (!discovery) co_return std::unexpected(SignInError::Protocol{std::move(discovery.error())});
  if (!discovery->device_authorization_endpoint) co_return std::unexpected(SignInError::Unsupported{});

  std::string device_form = form_encode({{"client_id", config->device_client_id}, {"scope", kSignInScope}});
  auto device_answer =
      co_await http->send(post_form(*discovery->device_authorization_endpoint, std::move(device_form)));
  if (!device_answer) co_return std::unexpected(SignInError::Transport{device_answer.error().text()});
  if (!is_success(device_answer->status)) co_return std::unexpected(status_error(*device_answer));
  auto device_json = success_json(*device_answer, max_body);
  if (!device_json) co_return std::unexpected(SignInError::Protocol{std::move(device_json.error())});
  auto authorization = decode_device_authorization(*device_json);
  if (!authorization) co_return std::unexpected(SignInError::Protocol{std::move(authorization.error())});
  // The page is opened in the browser and shown as a link: it must not be able to run script, read
  // local files or travel unencrypted.
  if (!is_openable_verification_uri(authorization->page_uri(), issuer)) {
    co_return std::unexpected(SignInError::Protocol{std::string(kUnsafeVerificationUri)});
  }
  // The issuer's device answer does not repeat these two, and poll_device_token cannot build its
  // requests without them.
  authorization->client_id = config->device_client_id;
  authorization->token_endpoint = discovery->token_endpoint;
  co_return std::move(*authorization);
}

// Takes its arguments by value, so the coroutine owns all it needs across the waits. It waits one
// interval before the first request as well.
boost::asio::awaitable<std::expected<std::string, SignInError>> poll_device_token(
    std::shared_ptr<const HttpClient> http, DeviceAuthorization authorization,
    std::shared_ptr<runtime::Clock> clock) {
  const std::size_t max_body = http->options().max_body_bytes;
  // The form is the same for every poll, so it is encoded once and copied into each request.
  const std::string form = form_encode({{"grant_type", kDeviceCodeGrantType},
                                        {"device_code", authorization.device_code},
                                        {"client_id", authorization.client_id}});
  auto interval = to_clock(authorization.interval);
  // Counted from the start of polling and fixed before the loop, so neither retries nor a longer
  // interval extend it. With an interval of 5 s, a lifetime of 12 s and instant answers, requests
  // go out at 5 s and 10 s; the third sleep is cut to 12 s and ends in Expired.
  const auto deadline = clock->deadline_after(to_clock(authorization.expires_in));
  int send_failures = 0;

  // Ends by the deadline at the latest; the sign-in task is aborted by a cancel or a new start.
  for (;;) {
    // An interval longer than the code's remaining life must not hold the expiry back.
    co_await clock->sleep_until(std::min(clock->deadline_after(interval), deadline));
    // Checked after the sleep and before the request, so a wait that was cut short at the deadline
    // sends nothing more.
    if (clock->now() >= deadline) co_return std::unexpected(SignInError::Expired{});

    auto answer = co_await http->send(post_form(authorization.token_endpoint, form));
    if (!answer) {
      // The increment comes first, so kMaxConsecutiveSendFailures failures in a row are tolerated
      // and the next one is returned. Each retry waits a full interval again.
      if (++send_failures > kMaxConsecutiveSendFailures)
        co_return std::unexpected(SignInError::Transport{answer.error().text()});
      continue;
    }
    // Any HTTP answer breaks the run of failures, even a 5xx.
    send_failures = 0;

    // A success status settles the matter: a body without a usable token ends the sign-in with a
    // Protocol error and is not retried.
    if (is_success(answer->status)) {
      auto json = success_json(*answer, max_body);
      if (!json) co_return std::unexpected(SignInError::Protocol{std::move(json.error())});
      if (auto record = expect_record(*json, "TokenResponse"); !record)
        co_return std::unexpected(SignInError::Protocol{std::move(record.error())});
      auto token = secret_field(*json, "access_token");
      if (!token) co_return std::unexpected(SignInError::Protocol{std::move(token.error())});
      co_return std::move(*token);
    }
    // Server errors are taken as passing trouble and retried at the same interval, with only the
    // deadline as a bound.
    if (answer->status >= 500 && answer->status <= 599) continue;

    const std::string excerpt = read_body_excerpt(*answer);
    // Stays empty when the excerpt is not JSON, not a record or has no string `error`; the excerpt
    // itself then goes into the error message.
    std::optional<std::string> code;
    if (auto json = parse_answer_json(excerpt, std::numeric_limits<std::size_t>::max());
        json && expect_record(*json, "TokenErrorResponse")) {
      if (auto error = common::required_field<std::string>(*json, "error")) code = std::move(*error);
    }
    if (!code)
      co_return std::unexpected(SignInError::Protocol{"unexpected token endpoint response: " + excerpt});
    // Pending and slow_down are the only codes that keep the loop going; any other ends it.
    if (*code == "authorization_pending") continue;
    if (*code == "slow_down") {
      // The longer interval is kept for all later polls, and each further slow_down adds another
      // step.
      interval = lengthened(interval);
      continue;
    }
    if (*code == "expired_token") co_return std::unexpected(SignInError::Expired{});
    if (*code == "access_denied") co_return std::unexpected(SignInError::Denied{});
    // An unknown code becomes the error text as it is.
    co_return std::unexpected(SignInError::Protocol{std::move(*code)});
  }
}

}  // namespace velkor::client_core
