// The one client of the Docker Engine API: a thin layer over the HTTP engine that reaches the local
// engine through a unix socket, or an engine over TCP with or without TLS. It learns the API version
// to speak from the engine's unversioned GET /version on its first request, and turns every answer
// outside 2xx and 304 into a DockerError that carries the status and the engine's message. Streamed
// answers (the event stream, pull progress) go through the HTTP engine's back-pressured body stream
// and hold no thread. Any task may send; one client carries many requests at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/http_client.h"
#include "engine/docker_endpoint.h"
#include "runtime/cancellation.h"

namespace velkor::engine {

// Debian's engine speaks it and it has every field this agent reads; newer engines refuse it, and
// then their own minimum is spoken.
inline constexpr std::string_view kBaseApiVersion = "1.41";

struct DockerError {
  // 0 when no answer came (no engine, a broken transfer); else the engine's status.
  std::uint16_t status = 0;
  // The engine's message for an error answer, else the client's own description.
  std::string message;

  bool not_found() const { return status == 404; }
  bool conflict() const { return status == 409; }
  // The description callers place into their sentences: "the engine answered 404: no such network".
  std::string text() const;
};

using DockerQuery = std::vector<std::pair<std::string, std::string>>;

struct DockerRequest {
  std::string method = "GET";
  // Path segments, each percent-encoded on its own: {"networks", name, "connect"}.
  std::vector<std::string> path;
  // Names and values, each percent-encoded.
  DockerQuery query;
  std::optional<std::string> body;
  // Sent with a body; "application/json" unless given.
  std::string content_type;
  std::vector<client_core::HttpHeader> headers;
  // Takes a 2xx answer's body piece by piece, with no time limit on the transfer.
  std::shared_ptr<client_core::HttpBodyStream> body_stream;
  std::optional<runtime::CancellationToken> abandon;
};

struct DockerResponse {
  std::uint16_t status = 0;
  std::vector<client_core::HttpHeader> headers;
  std::string body;  // empty when streamed

  std::optional<std::string> header(std::string_view name) const;
};

// "/networks/a%2Fb/connect?filters=%7B%7D": the segments and query, percent-encoded.
std::string docker_path(const std::vector<std::string>& segments, const DockerQuery& query);

// The version to speak: 1.41, or the engine's minimum when that is higher. None when the minimum is
// given but is no "major.minor" version.
std::optional<std::string> choose_api_version(std::optional<std::string_view> engine_minimum);

class DockerClient {
 public:
  // Makes no connection: an engine that does not answer is noticed by the first request. A TLS file
  // that cannot be read or an HTTP client that cannot be made is a DockerError without status.
  static std::expected<std::shared_ptr<DockerClient>, DockerError> create(DockerEndpoint endpoint);

  DockerClient(const DockerClient&) = delete;
  DockerClient& operator=(const DockerClient&) = delete;

  // Sends the request under the negotiated version ("/v1.41/..."). An answer outside 2xx and 304
  // is a DockerError with the engine's status and message; so is a failed transfer (status 0).
  boost::asio::awaitable<std::expected<DockerResponse, DockerError>> send(DockerRequest request);

  // The version spoken once the engine was asked.
  std::optional<std::string> api_version() const;
  // Requests sent to the engine so far, the version question included.
  std::uint64_t requests_sent() const { return requests_sent_.load(std::memory_order_relaxed); }
  const DockerEndpoint& endpoint() const { return endpoint_; }

 private:
  DockerClient(DockerEndpoint endpoint, std::shared_ptr<client_core::HttpClient> bounded,
               std::shared_ptr<client_core::HttpClient> streaming, std::string origin);

  boost::asio::awaitable<std::expected<std::string, DockerError>> negotiated_version();
  boost::asio::awaitable<std::expected<DockerResponse, DockerError>> exchange(
      const client_core::HttpClient& http, client_core::HttpRequest request);

  DockerEndpoint endpoint_;
  std::shared_ptr<client_core::HttpClient> bounded_;
  std::shared_ptr<client_core::HttpClient> streaming_;
  std::string origin_;
  mutable std::mutex version_mutex_;
  std::optional<std::string> version_;
  std::atomic<std::uint64_t> requests_sent_{0};
};

}  // namespace velkor::engine
