// An HTTP/1.1 server for tests that plays the platform's side: routes registered per test, scripted
// answers and faults, and a record of everything the agent sent.
//
// The server listens on 127.0.0.1 on ports the OS chooses, one for plain HTTP and one for HTTPS (the
// same routes), and runs on its own threads, so a test may call it with a blocking client from the
// test thread. The HTTPS listener's certificate, for 127.0.0.1 and localhost, is issued at start by a
// test certificate authority of its own: clients trust it only when given `ca_file()`. Handlers run on the
// server's threads; every public member may be called from any thread, including from inside a handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_header.h"

namespace velkor::testing {

// Header fields in the order received or set; names compare without regard to case, as in HTTP.
class SimHeaders {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  // The first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<common::HttpHeader>& fields() const { return fields_; }

 private:
  std::vector<common::HttpHeader> fields_;
};

struct SimRequest {
  std::string method;
  // The request target as sent: path and, when present, "?" and the query.
  std::string target;
  std::string path;
  // The raw text after "?" (empty when there is none).
  std::string query;
  SimHeaders headers;
  std::string body;
  // Values of the route's `{name}` segments (empty for requests no route matched).
  std::map<std::string, std::string> params;
  std::chrono::steady_clock::time_point received_at;
  // The connection it came over, numbered from 1 in the order the listeners accepted them.
  std::uint64_t connection = 0;

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // The first value of a query parameter, percent-decoded ("+" is a space).
  std::optional<std::string> query_param(std::string_view name) const;
  // The body as JSON, keys in the order sent; nullopt when it is not JSON.
  std::optional<nlohmann::ordered_json> json_body() const;
};

struct SimResponse {
  int status = 200;
  SimHeaders headers;
  std::string body;

  // Content-Type application/json; keys keep the order they were written in.
  static SimResponse json(int status, const nlohmann::ordered_json& body);
  static SimResponse text(int status, std::string body, std::string content_type = "text/plain");
  static SimResponse empty(int status);
  // No answer at all: the request is held until the client closes the connection or the simulator
  // stops (a platform that accepts a connection and never answers).
  static SimResponse hang();

  bool hold = false;
};

using SimHandler = std::function<SimResponse(const SimRequest&)>;

// The ways a platform has a bad minute on one route.
enum class SimFault {
  kServerError,     // 500 with a JSON error body
  kUnavailable,     // 503 with a JSON error body and "Retry-After: 1"
  kRateLimited,     // 429 with a JSON error body and "Retry-After: 1"
  kHang,            // no answer until the client gives up
  kDropConnection,  // the connection closes before an answer
};
// The fault's name, for test traces ("500", "503", "429", "hang", "drop").
std::string_view sim_fault_name(SimFault fault);
// The error body of the faults that answer, for tests that match the agent's error texts.
inline constexpr std::string_view kSimFaultBody = R"({"error":"platform_trouble"})";

// One scripted answer: a response or a fault.
class SimAnswer {
 public:
  enum class Kind {
    kRespond,          // send `response`
    kDelay,            // wait `delay`, then send `response` or, without one, what the route gives
    kMalformedBody,    // a JSON content type with a body that does not parse
    kDropConnection,   // close the connection inside the answer head: no answer arrives
    kCloseUnanswered,  // let the route act on the request, then close without a byte of answer
    kTruncatedBody,    // declare the full Content-Length of `response`, send `sent_bytes` of it, close
    kHugeBody,         // a valid JSON body of `size` bytes
  };

  static SimAnswer respond(SimResponse response);
  static SimAnswer delay(std::chrono::milliseconds delay);
  static SimAnswer delay(std::chrono::milliseconds delay, SimResponse response);
  static SimAnswer malformed_body(int status = 200);
  static SimAnswer drop_connection();
  // The request is read whole and the route acts on it (its answer is thrown away), then the connection
  // closes before the first byte of an answer: a platform that did the work and lost the connection. On
  // a kept-alive connection this is what makes a client send the request again on a fresh one.
  static SimAnswer close_unanswered();
  // Sends half the body when `sent_bytes` is not given.
  static SimAnswer truncated_body(SimResponse response, std::optional<std::size_t> sent_bytes = std::nullopt);
  static SimAnswer huge_body(std::size_t size, int status = 200);
  static SimAnswer fault(SimFault fault);

  Kind kind = Kind::kRespond;
  std::optional<SimResponse> response;
  std::chrono::milliseconds delay_for{0};
  std::size_t size = 0;
  std::optional<std::size_t> sent_bytes;
};

class PlatformSimulator {
 public:
  // Request bodies above this are refused with 413 (the agent's requests are small JSON documents).
  static constexpr std::size_t kDefaultMaxRequestBody = 4 * 1024 * 1024;

  struct Options {
    std::uint16_t port = 0;  // 0: the OS chooses
    std::uint16_t https_port = 0;
    // Also serves on this unix socket (removed again when the simulator stops); empty: no socket.
    std::string unix_socket;
    std::size_t max_request_body = kDefaultMaxRequestBody;
    std::size_t threads = 4;
  };

  // Binds and starts serving; the error says why binding failed.
  static std::expected<std::unique_ptr<PlatformSimulator>, std::string> start();
  static std::expected<std::unique_ptr<PlatformSimulator>, std::string> start(Options options);

  // Stops serving, closes every connection and joins the threads.
  ~PlatformSimulator();
  PlatformSimulator(const PlatformSimulator&) = delete;
  PlatformSimulator& operator=(const PlatformSimulator&) = delete;

  // "http://127.0.0.1:PORT"
  std::string origin() const;
  std::uint16_t port() const;
  // "https://127.0.0.1:PORT"
  std::string https_origin() const;
  std::uint16_t https_port() const;
  // The test certificate authority's certificate (PEM), in a file that lives as long as the simulator.
  std::string ca_file() const;

  // Registers a route. `pattern` is a path whose segments may be `{name}` (one whole segment, captured
  // into SimRequest::params), optionally followed by "?k=v&..." : then the request's query must carry
  // each of those parameters with that value (in any order, among others). When several routes match,
  // the one registered last answers, so a test can override a default route.
  void on(std::string_view method, std::string_view pattern, SimHandler handler);

  // Queues answers for requests matching (method, pattern), consumed one per request, in order, before
  // the route's handler is asked; once used up the route answers again (404 when there is none).
  // Scripting the same (method, pattern) again appends.
  void script(std::string_view method, std::string_view pattern, std::vector<SimAnswer> answers);
  // Scripts `fault` as the answer to the next `count` requests matching (method, pattern).
  void fail_next(std::string_view method, std::string_view pattern, SimFault fault, std::size_t count = 1);
  // Scripted answers not yet consumed, over every pattern.
  std::size_t pending_answers() const;

  // Every request received, in arrival order (one refused with 413 is recorded without its body; one that
  // cannot be parsed at all is answered 400 or 431 and not recorded).
  std::vector<SimRequest> requests() const;
  // Those matching (method, pattern) under the rules of `on`.
  std::vector<SimRequest> requests_for(std::string_view method, std::string_view pattern) const;
  // Waits until at least `count` requests (matching, for the second form) have arrived; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_requests(std::string_view method, std::string_view pattern, std::size_t count,
                         std::chrono::milliseconds timeout) const;
  void clear_requests();

 private:
  struct Impl;
  explicit PlatformSimulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The platform's routes shared by the standalone simulator program and the tests that want a whole
// platform rather than a few routes.
void register_default_platform_routes(PlatformSimulator& sim);

}  // namespace velkor::testing
