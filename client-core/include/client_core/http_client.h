// The HTTP client of every platform call, and through a unix socket of the Docker engine.
//
// Requests run on one libcurl engine per io_context (the io_context of the awaiting task), driven by
// that context's reactor: no request holds a thread while it waits, and all clients on a context share
// its connections, DNS answers and TLS sessions. A client is a set of options over that engine; one
// client may carry several requests at once from any task. Answers are read with a size bound unless
// their body is streamed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/http_header.h"
#include "runtime/cancellation.h"

namespace velkor::client_core {

namespace http_detail {
struct BodyStreamAccess;
}

// How a request or the client itself failed. The transfer's text is the detail: the client library's
// own words, or the engine's.
enum class HttpErrorKind {
  kFailed,
  kCancelled,  // "request cancelled"
};
std::string_view kind_text(HttpErrorKind kind);
using HttpError = common::Error<HttpErrorKind>;

// Time allowed to establish a connection (TCP and TLS).
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
// Time allowed for one whole request, from sending until the answer has been read.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
// Platform answers are JSON records of a few KiB; the bound keeps a broken or hostile answer from
// filling memory.
inline constexpr std::size_t kMaxResponseBody = 4 * 1024 * 1024;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // Zero: no limit, for answers that stream for as long as the caller reads them.
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::size_t max_body_bytes = kMaxResponseBody;
  // A PEM file of the certificate authorities to trust in place of the system's store. Certificates
  // are always verified.
  std::optional<std::string> ca_file;
  // A PEM certificate and its private key by which this client proves itself to a server that asks
  // (the Docker engine behind TLS).
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;
  // Connects to this unix socket instead of the URL's host and port (the URL still names the host
  // for the Host header).
  std::optional<std::string> unix_socket_path;
};

using HttpHeader = common::HttpHeader;

// What a body receiver tells the transfer after each piece.
enum class HttpBodyFlow {
  kContinue,
  kPause,  // the piece was not taken: it is offered again after resume()
};

// Takes the body of a 2xx answer piece by piece as it arrives, instead of HttpResponse::body and
// without its size bound; the body of any other answer is read into HttpResponse::body as usual. For
// bodies that last minutes or never end: an event stream, the progress of a pull. One transfer at a
// time may use a stream.
class HttpBodyStream {
 public:
  // Called on the HTTP engine's strand with each piece in order: keep it short, and never block.
  using Receiver = std::function<HttpBodyFlow(std::string_view bytes)>;

  explicit HttpBodyStream(Receiver receiver);
  HttpBodyStream(const HttpBodyStream&) = delete;
  HttpBodyStream& operator=(const HttpBodyStream&) = delete;
  ~HttpBodyStream();

  // Lets a transfer paused by the receiver read on. Any thread; does nothing unless paused.
  void resume();

 private:
  friend struct http_detail::BodyStreamAccess;
  struct State;
  std::unique_ptr<State> state_;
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
  // When set, a 2xx answer's body goes here (see HttpBodyStream).
  std::shared_ptr<HttpBodyStream> body_stream;
};

struct HttpResponse {
  enum class Body {
    kComplete,
    kTooLarge,  // `body` holds the first max_body_bytes bytes; the rest was not read
    kFailed,    // the transfer broke off after the headers; `body` holds what arrived
  };

  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in the order received, of the final answer only
  std::string body;                 // empty when the body was streamed
  Body body_state = Body::kComplete;
  std::string body_error;  // the client's text when body_state is not complete

  // The value of the first header of that name (names compare without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  // Fails with the client library's text when it cannot be initialised.
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options = {});

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request on the engine of the awaiting task's io_context and resumes on the task's
  // executor with the answer. The error is the client's text when no complete answer head arrived
  // (connection, TLS, time-out, a URL that does not parse, header bytes over 64 KiB, or cancellation:
  // "request cancelled"). Cancelling the awaiting task, or firing `abandon`, ends the transfer.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  // `send` for code outside the run time (tools, tests): runs a private event loop on the calling
  // thread until the answer is in. Never call it from a task.
  std::expected<HttpResponse, HttpError> perform(HttpRequest request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  HttpClientOptions options_;
};

}  // namespace velkor::client_core
