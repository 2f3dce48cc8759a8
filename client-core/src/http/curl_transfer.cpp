#include "http/curl_transfer.h"

#include <curl/header.h>

#include <mutex>
#include <optional>
#include <utility>

namespace velkor::client_core {

struct HttpBodyStream::State {
  Receiver receiver;
  std::mutex mutex;
  std::function<void()> resume;  // set while a transfer reads into the stream
};

HttpBodyStream::HttpBodyStream(Receiver receiver) : state_(std::make_unique<State>()) {
  state_->receiver = std::move(receiver);
}

HttpBodyStream::~HttpBodyStream() = default;

void HttpBodyStream::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->resume) state_->resume();
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const HttpHeader* found = common::find_header(headers, name);
  if (found == nullptr) return std::nullopt;
  return found->value;
}

namespace http_detail {

namespace {

// The TLS offer of every connection: AEAD suites with forward secrecy only, strongest first, and the
// three key-exchange groups. Plain connections (the Docker socket, http: origins) ignore them.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTlsGroups = "X25519:P-256:P-384";

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length > kMaxHeaderBytes - t.header_bytes) {
    // A short count makes curl abort the transfer.
    t.headers_too_large = true;
    return 0;
  }
  t.header_bytes += length;
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    // The end of a head: an interim 1xx head or the final one.
    long status = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200) {
      t.head_complete = true;
      t.streaming = t.request.body_stream != nullptr && status <= 299;
    }
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.streaming) {
    try {
      const HttpBodyFlow flow =
          BodyStreamAccess::deliver(*t.request.body_stream, std::string_view(data, length));
      return flow == HttpBodyFlow::kPause ? CURL_WRITEFUNC_PAUSE : length;
    } catch (...) {
      // Nothing may unwind through curl.
      t.receiver_failed = true;
      return 0;
    }
  }
  const std::size_t room = t.options.max_body_bytes - t.body.size();
  if (length > room) {
    // Over the bound: keep what fits and stop reading (a short count aborts the transfer).
    t.body.append(data, room);
    t.body_too_large = true;
    return 0;
  }
  t.body.append(data, length);
  return length;
}

// Collects the first option curl refuses; every setting goes through `check`.
class Setup {
 public:
  void check(CURLcode code, std::string_view option) {
    if (code != CURLE_OK && !failure_) {
      failure_ = "cannot set " + std::string(option) + " of the HTTP transfer: " + curl_easy_strerror(code);
    }
  }
  void fail(std::string text) {
    if (!failure_) failure_ = std::move(text);
  }
  std::expected<void, std::string> result() const {
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  std::optional<std::string> failure_;
};

// Methods whose repetition does the server no harm. POST, PATCH and any method not named here may act
// once per copy that arrives.
bool is_idempotent(std::string_view method) {
  for (std::string_view safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == safe) return true;
  }
  return false;
}

bool append_header(Transfer& t, const std::string& line) {
  curl_slist* grown = curl_slist_append(t.header_list, line.c_str());
  if (grown == nullptr) return false;
  t.header_list = grown;
  return true;
}

std::string error_text(const Transfer& t, CURLcode code) {
  return t.error_text[0] != '\0' ? std::string(t.error_text.data()) : std::string(curl_easy_strerror(code));
}

}  // namespace

std::expected<void, std::string> global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
  return {};
}

Transfer::~Transfer() {
  // The engine releases the handle on its strand; this covers a transfer that never got that far.
  release_handle(*this);
}

void release_handle(Transfer& t) {
  if (t.easy != nullptr) curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
}

// One checked option after another, in one place so that no transfer misses one.
// NOLINTNEXTLINE(readability-function-size)
std::expected<void, std::string> prepare(Transfer& t, CURLSH* share) {
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return std::unexpected(std::string("cannot create an HTTP transfer handle"));
  CURL* h = t.easy;
  const HttpRequest& request = t.request;
  Setup setup;

  setup.check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_text.data()), "the error buffer");
  // Only web URLs: some URLs come from answers (the sign-in's endpoints), and the library would
  // otherwise also open file:, ftp: and other schemes. A transfer that cannot be held to them fails.
  setup.check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), "the allowed protocols");
  setup.check(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()), "the URL");
  // The run time's threads must not get signals from the library's time-outs.
  setup.check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "no signals");
  setup.check(
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.options.connect_timeout.count())),
      "the connection time-out");
  setup.check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.options.request_timeout.count())),
              "the request time-out");
  setup.check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header), "the header reader");
  setup.check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t), "the header reader");
  setup.check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body), "the body reader");
  setup.check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t), "the body reader");
  setup.check(curl_easy_setopt(h, CURLOPT_SHARE, share), "the shared caches");
  setup.check(curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, kTls13Suites), "the TLS 1.3 cipher suites");
  setup.check(curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, kTls12Suites), "the TLS 1.2 cipher suites");
  setup.check(curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, kTlsGroups), "the TLS key-exchange groups");
  if (t.options.ca_file) {
    setup.check(curl_easy_setopt(h, CURLOPT_CAINFO, t.options.ca_file->c_str()), "the CA file");
    setup.check(curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr)), "the CA directory");
  }
  if (t.options.client_cert_file) {
    setup.check(curl_easy_setopt(h, CURLOPT_SSLCERT, t.options.client_cert_file->c_str()),
                "the client certificate");
  }
  if (t.options.client_key_file) {
    setup.check(curl_easy_setopt(h, CURLOPT_SSLKEY, t.options.client_key_file->c_str()), "the client key");
  }
  if (t.options.unix_socket_path) {
    setup.check(curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, t.options.unix_socket_path->c_str()),
                "the unix socket");
  }

  // The library sends a request again, on a new connection, when a reused connection closes before a
  // byte of the answer arrives: the server may have read and acted on the first copy. It does so only
  // for a reused connection, so a request that may not be repeated never rides one; its failure then
  // reaches the caller. Idempotent requests keep the kept-alive connections and that resend.
  if (!is_idempotent(request.method)) {
    setup.check(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L), "a fresh connection");
  }

  bool has_content_type = false;
  bool headers_listed = true;
  for (const auto& header : request.headers) {
    has_content_type = has_content_type || common::same_header_name(header.name, "Content-Type");
    headers_listed = headers_listed && append_header(t, header.name + ": " + header.value);
  }
  if (request.method == "HEAD") {
    setup.check(curl_easy_setopt(h, CURLOPT_NOBODY, 1L), "the method");
  } else if (request.method == "POST" || request.body) {
    const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
    setup.check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
                "the body size");
    setup.check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()), "the body");
    if (request.method != "POST") {
      setup.check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()), "the method");
    }
    // The library would add a form content type of its own, and an Expect header that makes it
    // wait a second for servers that never answer 100-continue.
    if (!has_content_type) headers_listed = headers_listed && append_header(t, "Content-Type:");
    headers_listed = headers_listed && append_header(t, "Expect:");
  } else if (request.method != "GET") {
    setup.check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()), "the method");
  }
  if (!headers_listed) setup.fail("cannot set the request headers of the HTTP transfer: out of memory");
  if (t.header_list != nullptr) {
    setup.check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list), "the request headers");
  }

  auto result = setup.result();
  if (!result) release_handle(t);
  return result;
}

TransferResult conclude(Transfer& t, CURLcode code) {
  struct Release {
    Transfer& t;
    ~Release() { release_handle(t); }
  } release{t};

  if (t.cancelled.load()) return common::fail(HttpErrorKind::kCancelled);
  if (t.headers_too_large) {
    return common::fail(HttpErrorKind::kFailed,
                        "answer headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes");
  }
  if (!t.head_complete) {
    if (code == CURLE_OK) return common::fail(HttpErrorKind::kFailed, "no answer head received");
    return common::fail(HttpErrorKind::kFailed, error_text(t, code));
  }

  HttpResponse response;
  long status = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200 ||
      status > 999) {
    return common::fail(HttpErrorKind::kFailed, "no answer status received");
  }
  response.status = static_cast<std::uint16_t>(status);
  // The final answer's own fields: not those of 1xx heads, trailers or a proxy's CONNECT.
  for (curl_header* h = curl_easy_nextheader(t.easy, CURLH_HEADER, -1, nullptr); h != nullptr;
       h = curl_easy_nextheader(t.easy, CURLH_HEADER, -1, h)) {
    response.headers.push_back({h->name, h->value});
  }
  response.body = std::move(t.body);
  if (t.body_too_large) {
    response.body_state = HttpResponse::Body::kTooLarge;
    response.body_error = "response body exceeds " + std::to_string(t.options.max_body_bytes) + " bytes";
  } else if (t.receiver_failed) {
    response.body_state = HttpResponse::Body::kFailed;
    response.body_error = "the body receiver failed";
  } else if (code != CURLE_OK) {
    response.body_state = HttpResponse::Body::kFailed;
    response.body_error = error_text(t, code);
  }
  return response;
}

HttpBodyFlow BodyStreamAccess::deliver(HttpBodyStream& stream, std::string_view bytes) {
  return stream.state_->receiver(bytes);
}

void BodyStreamAccess::attach(HttpBodyStream& stream, std::function<void()> resume) {
  std::lock_guard lock(stream.state_->mutex);
  stream.state_->resume = std::move(resume);
}

}  // namespace http_detail
}  // namespace velkor::client_core
