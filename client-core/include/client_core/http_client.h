// The HTTP client of every platform call: libcurl with the system's CA store, run as blocking
// transfers on the run-time's blocking pool behind an awaitable interface.
//
// One client may carry several requests at once from any thread or task; it holds no per-request
// state. Answers are read with a size bound, never whole whatever their size.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"

namespace velkor::runtime {
class BlockingPool;
}

namespace velkor::client_core {

// Time allowed to establish a connection (TCP and TLS).
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
// Time allowed for one whole request, from sending until the answer has been read.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
// Platform answers are JSON records of a few KiB; the bound keeps a broken or hostile answer from
// filling memory.
inline constexpr std::size_t kMaxResponseBody = 4 * 1024 * 1024;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::size_t max_body_bytes = kMaxResponseBody;
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given; the client adds only its own defaults (Host, Accept, Content-Length) and never a
  // content type of its own.
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // Abandons the transfer when it fires, besides the awaiting task's own cancellation: for callers
  // that give up on sibling requests without cancelling spawned threads.
  std::optional<runtime::CancellationToken> abandon;
};

struct HttpResponse {
  enum class Body {
    kComplete,
    kTooLarge,  // `body` holds the first max_body_bytes bytes; the rest was not read
    kFailed,    // the transfer broke off after the headers; `body` holds what arrived
  };

  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in the order received, of the final answer only
  std::string body;
  Body body_state = Body::kComplete;
  std::string body_error;  // the client's text when body_state is not complete

  // The value of the first header of that name (names compare without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Fails with the client library's text when it cannot be initialised.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(runtime::BlockingPool& pool,
                                                                        HttpClientOptions options = {});

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer on the calling thread. The error is the client's text
  // when no complete answer head arrived (connection, TLS, time-out, a URL that does not parse, or
  // cancellation). When `cancelled` turns true the transfer is aborted within about a second.
  std::expected<HttpResponse, std::string> perform(const HttpRequest& request,
                                                   const std::atomic<bool>* cancelled = nullptr) const;

  // `perform` on the blocking pool; resumes on the caller's executor. Cancelling the awaiting task
  // (terminal cancellation) aborts the transfer.
  boost::asio::awaitable<std::expected<HttpResponse, std::string>> send(HttpRequest request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClient(runtime::BlockingPool& pool, HttpClientOptions options) : pool_(pool), options_(options) {}

  runtime::BlockingPool& pool_;
  HttpClientOptions options_;
};

}  // namespace velkor::client_core
