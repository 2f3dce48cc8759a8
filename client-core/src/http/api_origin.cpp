/*
 * Chooses, checks and normalizes the API origin, and recognizes billing links of the console. An
 * origin here is a scheme, a host and an optional port, with no trailing slash.
 * validate_api_origin is the one judge of that form: the built-in settings and
 * normalize_api_origin strip trailing slashes before they ask it, while build_api_client passes
 * its origin unchanged. Resolving an origin does not validate an explicit or environment value, so
 * that is left to the later steps.
 */
#include "client_core/api_origin.h"

#include <string_view>
#include <vector>

#include "client_core/deployment.h"
#include "common/settings.h"
#include "common/url.h"
#include "common/utf8.h"

namespace velkor::client_core {

namespace {

// Empty text counts as blank, since the loop then finds nothing to object to.
bool is_blank(std::string_view text) {
  for (const char32_t c : common::decode_utf8_lossy(text)) {
    if (!common::is_unicode_white_space(c)) return false;
  }
  return true;
}

bool contains_white_space(std::string_view text) {
  for (const char32_t c : common::decode_utf8_lossy(text)) {
    if (common::is_unicode_white_space(c)) return true;
  }
  return false;
}

// Returns a view into `text`, so the caller's string must outlive it. It removes every slash at
// the end: "host//" becomes "host".
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// `path` must start with "/", because the first character is dropped unseen. The result has at
// least one segment: "/" gives one empty segment, and "/billing/" gives "billing" and an empty
// one. The segments point into `path`.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_dot_dot(std::string_view segment) {
  if (segment == "..") return true;
  if (segment.size() != 6) return false;
  // The length check leaves two groups of three characters, at 0 and 3, so no index passes the
  // end; "%2e%2E" matches.
  for (std::size_t i = 0; i < 6; i += 3) {
    if (segment[i] != '%' || segment[i + 1] != '2' || (segment[i + 2] != 'e' && segment[i + 2] != 'E'))
      return false;
  }
  return true;
}

}  // namespace

// The explicit origin wins over the environment, and the environment over the built-in one. A
// blank value counts as not given; any other is returned as written, spaces and slashes included.
std::string resolve_api_origin(std::optional<std::string_view> explicit_origin) {
  if (explicit_origin && !is_blank(*explicit_origin)) return std::string(*explicit_origin);
  if (auto from_env = common::env_text(kApiOriginVariable); from_env && !is_blank(*from_env))
    return *from_env;
  return built_in_api_origin();
}

std::string built_in_api_origin() {
  return common::read_setting(kBuiltInApiOriginVariable, std::string(kBuiltInApiOrigin),
                              [](std::string_view text) -> std::expected<std::string, std::string> {
                                const auto stripped = strip_trailing_slashes(text);
                                if (auto valid = validate_api_origin(stripped); !valid)
                                  return std::unexpected(valid.error().text());
                                return std::string(stripped);
                              });
}

std::string built_in_console_origin() {
  return common::read_setting(kBuiltInConsoleOriginVariable, std::string(kBuiltInConsoleOrigin),
                              [](std::string_view text) -> std::expected<std::string, std::string> {
                                const auto stripped = strip_trailing_slashes(text);
                                // Stricter than the API origin, which may be plain http.
                                if (!stripped.starts_with("https://"))
                                  return std::unexpected("expected an https origin");
                                if (auto valid = validate_api_origin(stripped); !valid)
                                  return std::unexpected(valid.error().text());
                                return std::string(stripped);
                              });
}

std::string_view kind_text(ApiOriginErrorKind) {
  return {};
}

std::expected<void, ApiOriginError> validate_api_origin(std::string_view text) {
  const auto unusable = [](std::string reason) {
    return common::fail(ApiOriginErrorKind::kUnusable, std::move(reason));
  };
  // Runs before parsing so that an internationalized host gets its own advice instead of a general
  // parse failure.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return unusable(
          std::string("expected ASCII \u2014 give an internationalized host in its punycode form"));
    }
  }
  const auto url = common::parse_url(text);
  if (!url) return unusable("expected an address like " + std::string(kExampleApiOrigin));

  if (url->scheme == "http" || url->scheme == "https") {
    if (!url->host || url->host->empty()) return unusable(std::string("expected a host after the scheme"));
    if (!url->username.empty() || !url->password.empty()) {
      return unusable(std::string("an API origin carries no credentials \u2014 drop the part before the @"));
    }
    if ((url->path.empty() || url->path == "/") && !url->query && !url->fragment) {
      // The path may be "/" here, so the raw text decides whether a slash was really written at
      // the end.
      if (text.ends_with("/")) {
        return unusable(std::string("an origin ends at the host and port \u2014 drop the trailing slash"));
      }
      return {};
    }
    // The path can be empty here when only a query or fragment broke the rule; it is then shown as
    // "/".
    const std::string path = url->path.empty() ? std::string("/") : url->path;
    return unusable("an origin ends at the host and port, but this reads as host " + *url->host +
                    " with path " + path);
  }
  // Text with "://" names a scheme that is not supported; without it, the scheme was probably left
  // out, so the advice differs.
  if (text.find("://") != std::string_view::npos) {
    return unusable(url->scheme + " is not a scheme this speaks \u2014 use http or https");
  }
  return unusable(std::string("expected it to start with https:// or http://"));
}

std::expected<std::string, SignInError> normalize_api_origin(std::string_view text) {
  const auto stripped = strip_trailing_slashes(text);
  if (auto valid = validate_api_origin(stripped); !valid) {
    return std::unexpected(SignInError::UnusableOrigin{std::string(text), valid.error().text()});
  }
  return std::string(stripped);
}

// Returns the text unchanged if it is an https URL on the console's host, without port or
// credentials, whose first path segment is "billing". "/billing" passes, while "/billing/" fails
// on its empty last segment.
std::optional<std::string> is_console_billing_url(std::string_view text) {
  const auto console = common::parse_url(built_in_console_origin());
  if (!console) return std::nullopt;
  const auto url = common::parse_url(text);
  if (!url || url->opaque_path || !url->path.starts_with("/")) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  if (url->host != console->host) return std::nullopt;
  if (url->port) return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  const auto segments = path_segments(url->path);
  if (segments.front() != "billing") return std::nullopt;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (segments[i].empty() || is_dot_dot(segments[i])) return std::nullopt;
  }
  // Looks at the raw text, not the parsed URL, because the raw text is what the caller gets back.
  if (contains_white_space(text)) return std::nullopt;
  return std::string(text);
}

// A bad origin is reported as Protocol and a client that cannot be created as Transport, which
// error_code_of maps to different codes. A trailing slash fails here, so normalize the origin
// first.
std::expected<ApiClient, MachineIdentityError> build_api_client(std::string origin,
                                                                HttpClientOptions options) {
  if (auto valid = validate_api_origin(origin); !valid) {
    return std::unexpected(
        MachineIdentityError::Protocol{origin + " is not a usable API origin: " + valid.error().text()});
  }
  auto http = HttpClient::create(std::move(options));
  if (!http) return std::unexpected(MachineIdentityError::Transport{http.error().text()});
  return ApiClient{std::move(origin), std::move(*http)};
}

}  // namespace velkor::client_core
