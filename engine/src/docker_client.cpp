/*
 * Sends requests to the Docker engine in steps: send awaits negotiated_version, builds the URL
 * from the origin, that version and docker_path, and passes it to exchange, which counts the
 * request, transfers it and sorts the answer into a response or an error. The version question
 * takes the same way through exchange, so it is counted and fails alike. Concurrent calls share
 * the agreed version, guarded by a mutex that is not held across an await, and an atomic counter.
 */
#include "engine/docker_client.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/text.h"

namespace velkor::engine {
namespace {

namespace asio = boost::asio;
using client_core::HttpClient;
using client_core::HttpClientOptions;
using client_core::HttpRequest;

// Engine calls that wait on containers (start, stop, restart with its default 10 s stop timeout)
// take seconds; two minutes leaves room without letting a stuck engine hold a pass for good.
constexpr std::chrono::milliseconds kEngineRequestTimeout{120'000};
// Listings of a few hundred objects stay far below this; the bound keeps a broken answer in check.
constexpr std::size_t kMaxEngineAnswer = 16 * 1024 * 1024;

// Unreserved characters of RFC 3986 stay; everything else is escaped, "/" included.
bool needs_escape(unsigned char byte) {
  // Explicit ranges keep the result independent of the locale, and bytes from 0x80 up, as in UTF-8
  // text, are escaped one by one.
  const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                          byte == '~';
  return !unreserved;
}

// Both halves must be numbers: "1.41" gives {1, 41}, while "1" gives none. Numbers are needed for
// the comparison later, since as text "1.9" would sort above "1.41".
std::optional<std::pair<unsigned, unsigned>> parse_api_version(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto major = common::parse_decimal<unsigned>(text.substr(0, dot));
  const auto minor = common::parse_decimal<unsigned>(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

// The engine's {"message": "..."}, whole: callers search it for the engine's phrases (a held port, a
// missing runtime), which may stand anywhere in it. The answer's own bound limits it.
std::string engine_message(std::string_view body) {
  // A body that is not JSON, or has no textual message, ends in the fixed sentence below, so an
  // error answer still yields a description.
  auto value = common::parse_json_strict(body, kMaxEngineAnswer);
  if (value && value->is_object()) {
    if (const auto it = value->find("message"); it != value->end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "the answer carries no message";
}

std::expected<void, std::string> readable_file(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes, while a directory or a
  // missing path is refused.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(fmt::format("cannot read the TLS file {}", path.string()));
  }
  return {};
}

}  // namespace

std::string DockerError::text() const {
  // Without a status the message is already the client's own full description and needs no prefix.
  if (status == 0) return message;
  return fmt::format("the engine answered {}: {}", status, message);
}

std::optional<std::string> DockerResponse::header(std::string_view name) const {
  const auto* found = common::find_header(headers, name);
  if (found == nullptr) return std::nullopt;
  return found->value;
}

// A slash inside a segment becomes %2F, so a name containing one cannot add a path level. An empty
// query leaves no trailing "?".
std::string docker_path(const std::vector<std::string>& segments, const DockerQuery& query) {
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    common::append_percent_encoded(out, segment, needs_escape);
  }
  char separator = '?';
  for (const auto& [name, value] : query) {
    out += separator;
    separator = '&';
    common::append_percent_encoded(out, name, needs_escape);
    out += '=';
    common::append_percent_encoded(out, value, needs_escape);
  }
  return out;
}

std::optional<std::string> choose_api_version(std::optional<std::string_view> engine_minimum) {
  // An engine that states no minimum is spoken to in the base version; only a minimum that cannot
  // be parsed gives none.
  if (!engine_minimum) return std::string(kBaseApiVersion);
  const auto minimum = parse_api_version(*engine_minimum);
  if (!minimum) return std::nullopt;
  const auto base = *parse_api_version(kBaseApiVersion);
  // Pairs compare by major, then minor: a minimum of 1.44 is above 1.41 and gives "1.44", while
  // 1.24 keeps "1.41".
  if (*minimum > base) return fmt::format("{}.{}", minimum->first, minimum->second);
  return std::string(kBaseApiVersion);
}

std::expected<std::shared_ptr<DockerClient>, DockerError> DockerClient::create(DockerEndpoint endpoint) {
  HttpClientOptions options;
  options.request_timeout = kEngineRequestTimeout;
  options.max_body_bytes = kMaxEngineAnswer;
  std::string origin;
  switch (endpoint.transport) {
    case DockerEndpoint::Transport::kUnix:
      options.unix_socket_path = endpoint.socket_path;
      // The connection goes through the socket; the host only completes the URL.
      origin = "http://localhost";
      break;
    case DockerEndpoint::Transport::kPlain:
      origin = "http://" + endpoint.authority;
      break;
    case DockerEndpoint::Transport::kTls:
      // Stops at the first file that fails, so the error names that one and no HTTP client is
      // made.
      for (const auto* file : {&endpoint.ca_file, &endpoint.cert_file, &endpoint.key_file}) {
        if (auto readable = readable_file(*file); !readable)
          return std::unexpected(DockerError{.status = 0, .message = std::move(readable.error())});
      }
      options.ca_file = endpoint.ca_file.string();
      options.client_cert_file = endpoint.cert_file.string();
      options.client_key_file = endpoint.key_file.string();
      origin = "https://" + endpoint.authority;
      break;
  }
  auto bounded = HttpClient::create(options);
  if (!bounded) return std::unexpected(DockerError{.status = 0, .message = bounded.error().text()});
  // The streaming client differs from the bounded one only here: zero lifts the time limit, since
  // an event stream or a long pull may outlast two minutes.
  options.request_timeout = std::chrono::milliseconds::zero();
  auto streaming = HttpClient::create(options);
  if (!streaming) return std::unexpected(DockerError{.status = 0, .message = streaming.error().text()});
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<DockerClient>(
      new DockerClient(std::move(endpoint), std::move(*bounded), std::move(*streaming), std::move(origin)));
}

DockerClient::DockerClient(DockerEndpoint endpoint, std::shared_ptr<HttpClient> bounded,
                           std::shared_ptr<HttpClient> streaming, std::string origin)
    : endpoint_(std::move(endpoint)),
      bounded_(std::move(bounded)),
      streaming_(std::move(streaming)),
      origin_(std::move(origin)) {}

// Returns a copy made under the lock; it is empty until a negotiation has succeeded.
std::optional<std::string> DockerClient::api_version() const {
  std::lock_guard lock(version_mutex_);
  return version_;
}

asio::awaitable<std::expected<DockerResponse, DockerError>> DockerClient::exchange(const HttpClient& http,
                                                                                   HttpRequest request) {
  // Counted before the transfer, so requests that never reach the engine count too. Relaxed order
  // is enough because no other data depends on the count.
  requests_sent_.fetch_add(1, std::memory_order_relaxed);
  auto answer = co_await http.send(std::move(request));
  if (!answer)
    co_return std::unexpected(
        DockerError{0, fmt::format("cannot reach the Docker engine: {}", answer.error().text())});
  // The status is judged before the body's completeness, so an error answer that was cut short
  // still reports its status. 304 passes because the engine uses it for a change already in
  // effect, such as starting a running container.
  if ((answer->status < 200 || answer->status > 299) && answer->status != 304) {
    co_return std::unexpected(DockerError{answer->status, engine_message(answer->body)});
  }
  // Without this check a 2xx answer that broke off midway would be returned as if it were whole.
  if (answer->body_state != client_core::HttpResponse::Body::kComplete) {
    co_return std::unexpected(
        DockerError{0, fmt::format("the engine's answer was not read whole: {}", answer->body_error)});
  }
  co_return DockerResponse{answer->status, std::move(answer->headers), std::move(answer->body)};
}

asio::awaitable<std::expected<std::string, DockerError>> DockerClient::negotiated_version() {
  if (auto known = api_version()) co_return *known;
  HttpRequest request;
  request.url = origin_ + "/version";
  // Runs under the time limit even when the request waiting for the version is a streamed one. A
  // failure is not stored, so the next request asks again.
  auto answer = co_await exchange(*bounded_, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto value = common::parse_json_strict(answer->body, kMaxEngineAnswer);
  if (!value || !value->is_object()) {
    co_return std::unexpected(DockerError{0, "the engine's version answer is not a JSON object"});
  }
  std::optional<std::string_view> minimum;
  // Declared outside the branch because minimum is only a view into it and is still read
  // afterwards.
  std::string minimum_text;
  if (const auto it = value->find("MinAPIVersion"); it != value->end()) {
    if (!it->is_string())
      co_return std::unexpected(DockerError{0, "the engine's MinAPIVersion is not a text"});
    minimum_text = it->get<std::string>();
    minimum = minimum_text;
  }
  auto chosen = choose_api_version(minimum);
  if (!chosen) co_return std::unexpected(DockerError{0, "the engine's MinAPIVersion is not a version"});
  std::lock_guard lock(version_mutex_);
  // Several first requests may have asked at the same time; the first to arrive here sets the
  // version and the others adopt it.
  if (!version_) version_ = *chosen;
  co_return *version_;
}

asio::awaitable<std::expected<DockerResponse, DockerError>> DockerClient::send(DockerRequest request) {
  auto version = co_await negotiated_version();
  // Without an agreed version the caller's request is not sent at all.
  if (!version) co_return std::unexpected(std::move(version.error()));
  HttpRequest http;
  http.method = std::move(request.method);
  http.url = origin_ + "/v" + *version + docker_path(request.path, request.query);
  http.headers = std::move(request.headers);
  if (request.body) {
    http.headers.push_back(
        {"Content-Type", request.content_type.empty() ? "application/json" : request.content_type});
    http.body = std::move(request.body);
  }
  http.abandon = std::move(request.abandon);
  // Read before the next line moves the stream out, after which the pointer would be null and the
  // bounded client would be chosen.
  const bool streamed = request.body_stream != nullptr;
  http.body_stream = std::move(request.body_stream);
  co_return co_await exchange(streamed ? *streaming_ : *bounded_, std::move(http));
}

}  // namespace velkor::engine
