#include "client_core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.h"
#include "runtime/blocking_pool.h"

namespace velkor::client_core {

namespace {

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::expected<void, std::string> global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
  return {};
}

struct EasyHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  void add_header(const std::string& line) {
    if (auto* grown = curl_slist_append(headers, line.c_str())) headers = grown;
  }
};

// What one transfer collects through curl's callbacks.
struct Transfer {
  std::size_t max_body_bytes = 0;
  const std::atomic<bool>* cancelled = nullptr;
  HttpResponse response;
  std::uint16_t block_status = 0;  // status of the header block being read
  bool head_complete = false;      // the final (non-1xx) answer head has been read
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer head: an interim 1xx head or the final one.
    t.response.headers.clear();
    t.block_status = 0;
    // "HTTP/x y NNN reason": the three digits after the first space.
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      t.block_status = common::parse_decimal<std::uint16_t>(line.substr(space + 1, 3)).value_or(0);
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.block_status >= 200) t.head_complete = true;
    return length;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous field.
    if (!t.response.headers.empty()) {
      t.response.headers.back().value += ' ';
      t.response.headers.back().value += trim_http_space(line);
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.response.headers.push_back({std::string(trim_http_space(line.substr(0, colon))),
                                  std::string(trim_http_space(line.substr(colon + 1)))});
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::size_t room = t.max_body_bytes - t.response.body.size();
  if (length > room) {
    // Over the bound: keep what fits and stop reading (a short count aborts the transfer).
    t.response.body.append(data, room);
    t.too_large = true;
    return 0;
  }
  t.response.body.append(data, length);
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return (t.cancelled != nullptr && t.cancelled->load()) ? 1 : 0;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (common::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(runtime::BlockingPool& pool,
                                                                           HttpClientOptions options) {
  if (auto init = global_init(); !init) return std::unexpected(init.error());
  // Check once that the library can make a handle, so that a broken installation shows here.
  EasyHandle probe;
  if (probe.handle == nullptr) return std::unexpected(std::string("cannot create an HTTP transfer handle"));
  return std::shared_ptr<HttpClient>(new HttpClient(pool, options));
}

std::expected<HttpResponse, std::string> HttpClient::perform(const HttpRequest& request,
                                                             const std::atomic<bool>* cancelled) const {
  EasyHandle easy;
  if (easy.handle == nullptr) return std::unexpected(std::string("cannot create an HTTP transfer handle"));
  CURL* h = easy.handle;
  Transfer transfer;
  transfer.max_body_bytes = options_.max_body_bytes;
  transfer.cancelled = cancelled;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only web URLs: some URLs come from answers (the sign-in's endpoints), and the library would
  // otherwise also open file:, ftp: and other schemes.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Worker threads must not get signals from the library's time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (cancelled != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }

  bool has_content_type = false;
  for (const auto& header : request.headers) {
    has_content_type = has_content_type || common::ascii_iequals(header.name, "Content-Type");
    easy.add_header(header.name + ": " + header.value);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" || request.body) {
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The library would add a form content type of its own, and an Expect header that makes it
    // wait a second for servers that never answer 100-continue.
    if (!has_content_type) easy.add_header("Content-Type:");
    easy.add_header("Expect:");
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (easy.headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  const CURLcode rc = curl_easy_perform(h);
  const std::string error_text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
  if (rc == CURLE_ABORTED_BY_CALLBACK || (cancelled != nullptr && cancelled->load())) {
    return std::unexpected(std::string("request cancelled"));
  }
  if (!transfer.head_complete) {
    if (rc == CURLE_OK) return std::unexpected(std::string("no answer head received"));
    return std::unexpected(error_text);
  }
  HttpResponse response = std::move(transfer.response);
  response.status = transfer.block_status;
  if (transfer.too_large) {
    response.body_state = HttpResponse::Body::kTooLarge;
    response.body_error = "response body exceeds " + std::to_string(options_.max_body_bytes) + " bytes";
  } else if (rc != CURLE_OK) {
    response.body_state = HttpResponse::Body::kFailed;
    response.body_error = error_text;
  }
  return response;
}

boost::asio::awaitable<std::expected<HttpResponse, std::string>> HttpClient::send(HttpRequest request) const {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Act as the awaiting task's child operation: its cancellation sets the flag that the transfer's
  // progress callback reads. The pool job itself is awaited without a slot, so nothing replaces this
  // handler while the transfer runs.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    co_return std::unexpected(std::string("request cancelled"));
  }
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([cancelled](boost::asio::cancellation_type type) {
      if (type != boost::asio::cancellation_type::none) cancelled->store(true);
    });
  }
  std::optional<runtime::CancelRegistration> abandoned;
  if (request.abandon) {
    if (request.abandon->is_cancelled()) {
      if (slot.is_connected()) slot.clear();
      co_return std::unexpected(std::string("request cancelled"));
    }
    abandoned.emplace(request.abandon->on_cancel([cancelled] { cancelled->store(true); }));
  }
  auto self = shared_from_this();
  auto executor = co_await boost::asio::this_coro::executor;
  auto job = [self, request = std::move(request), cancelled]() {
    return self->perform(request, cancelled.get());
  };
  auto result = co_await boost::asio::co_spawn(
      executor, pool_.run(std::move(job)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  co_return result;
}

}  // namespace velkor::client_core
