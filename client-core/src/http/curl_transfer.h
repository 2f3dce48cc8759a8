// One request on its way through the HTTP engine: the curl easy handle with its options, what curl's
// callbacks collect, and how the outcome becomes an HttpResponse or the client's error text.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "client_core/http_client.h"

namespace velkor::client_core::http_detail {

using TransferResult = std::expected<HttpResponse, HttpError>;

// Bound on the header bytes of one answer (all its header blocks together): far above any header
// the platform or the Docker engine sends, low enough that a hostile server cannot fill memory.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Initialises libcurl once for the process; the error is the library's text.
std::expected<void, std::string> global_init();

struct Transfer {
  Transfer(HttpRequest request, HttpClientOptions options)
      : request(std::move(request)), options(std::move(options)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  const HttpRequest request;
  const HttpClientOptions options;
  // Called once with the outcome, from the engine's strand.
  std::move_only_function<void(TransferResult)> done;
  // Set by any thread that gives the transfer up.
  std::atomic<bool> cancelled{false};

  // The rest belongs to the engine's strand.
  enum class Phase { kWaiting, kRunning, kFinished };
  Phase phase = Phase::kWaiting;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool head_complete = false;  // the final (non-1xx) answer head has been read
  bool streaming = false;      // the body goes to the request's body stream
  bool receiver_failed = false;
  bool body_too_large = false;
  std::string body;
};

// Makes the transfer's easy handle and sets every option, checking each; the error names the option
// curl refused. On failure the handle is released again.
std::expected<void, std::string> prepare(Transfer& transfer, CURLSH* share);

// The outcome once curl has finished the transfer with `code` (the handle is out of the multi handle);
// releases the easy handle.
TransferResult conclude(Transfer& transfer, CURLcode code);

// Frees the easy handle and its header list; on the strand, since the handle is tied to the share.
void release_handle(Transfer& transfer);

// The body stream's private side, for the engine.
struct BodyStreamAccess {
  static HttpBodyFlow deliver(HttpBodyStream& stream, std::string_view bytes);
  // `resume` is what HttpBodyStream::resume calls while the transfer runs; an empty one detaches.
  static void attach(HttpBodyStream& stream, std::function<void()> resume);
};

}  // namespace velkor::client_core::http_detail
