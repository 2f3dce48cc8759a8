// The platform simulator's server: one coroutine per connection on a small io_context thread pool.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "simulator/route_pattern.h"
#include "testing/platform_simulator.h"

namespace velkor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using simulator::RoutePattern;

namespace {

// With as_tuple, an awaited operation returns its error code as a value instead of throwing, so
// the coroutines below branch on ec.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Generous for any header the agent sends (bearer tokens, proofs), yet bounded.
constexpr std::uint32_t kMaxRequestHeader = 64 * 1024;
// After refusing a request, what the client still sends is read and dropped (bounded) before closing, so
// the refusal is not lost to a connection reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
// Checked between reads, so the total may pass it by up to one sink of 64 KiB.
constexpr std::size_t kMaxDrainBytes = 64 * 1024 * 1024;
// `{"padding":"` + `"}`: the frame of a huge body around its filler.
constexpr std::size_t kHugeBodyFrame = 14;

SimResponse error_response(int status, std::string message) {
  return SimResponse::json(status, {{"error", std::move(message)}});
}

// From 14 bytes up the result is exactly `size` long: 20 gives the frame around 6 fillers. Below
// 14 the subtraction would wrap, so the filler is left out and the body is 14 bytes.
std::string huge_body(std::size_t size) {
  std::string body = R"({"padding":")";
  body.append(size > kHugeBodyFrame ? size - kHugeBodyFrame : 0, 'x');
  body += R"("})";
  return body;
}

http::response<http::string_body> to_beast(const SimResponse& response, unsigned version, bool keep_alive) {
  http::response<http::string_body> out;
  out.version(version);
  // A status outside 200 to 999 goes out as a 500 with a fixed error body: 42 reaches the client
  // as 500.
  const bool valid_status = response.status >= 200 && response.status <= 999;
  out.result(valid_status ? static_cast<unsigned>(response.status) : 500U);
  // insert keeps repeated names as separate fields, where set would leave only the last value.
  for (const auto& [name, value] : response.headers.fields()) out.insert(name, value);
  out.body() = valid_status ? response.body : R"({"error":"the test gave an invalid status"})";
  // These statuses carry no body by definition (and Beast refuses to frame one).
  if (out.result() == http::status::no_content || out.result() == http::status::not_modified)
    out.body().clear();
  // The response's own headers are already in place, so a "Connection: close" among them wins over
  // the caller's wish. prepare_payload comes last because it derives the length from the final
  // body.
  out.keep_alive(keep_alive && out.keep_alive());
  out.prepare_payload();
  return out;
}

}  // namespace

// Shared by the server threads and the calling test. The mutex guards routes, scripts and record;
// options and port are settled before the threads start and are read without it.
struct PlatformSimulator::Impl {
  struct Route {
    std::string method;
    RoutePattern pattern;
    // Shared so that a request can go on using its handler after the lock is released, even while
    // on() makes the vector reallocate.
    std::shared_ptr<const SimHandler> handler;
  };
  struct Script {
    std::string method;
    std::string pattern_text;
    RoutePattern pattern;
    std::deque<SimAnswer> answers;
  };

  explicit Impl(Options opts) : options(opts) {}

  ~Impl() {
    // Stopping drops every pending operation; the io_context's destruction then frees the connections'
    // coroutine frames (and closes their sockets).
    ioc.stop();
    // The threads use the members, so they must end before any member is destroyed. After a failed
    // start the list is empty.
    for (std::thread& thread : threads) thread.join();
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(beast::tcp_stream stream);
  asio::awaitable<bool> send(beast::tcp_stream& stream, const SimResponse& response, unsigned version,
                             bool keep_alive);
  asio::awaitable<void> refuse(beast::tcp_stream& stream, int status, std::string message, unsigned version);
  asio::awaitable<bool> answer(beast::tcp_stream& stream, const SimRequest& request,
                               std::optional<SimAnswer> scripted, std::shared_ptr<const SimHandler> handler,
                               unsigned version, bool keep_alive);
  SimResponse route_answer(const SimRequest& request, const std::shared_ptr<const SimHandler>& handler);
  std::size_t count_matching(std::string_view method, const RoutePattern* pattern) const;

  Options options;
  // Declared before acceptor, which is built on it and so must be destroyed first.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Route> routes;
  std::vector<Script> scripts;
  std::vector<SimRequest> record;
};

asio::awaitable<void> PlatformSimulator::Impl::accept_loop() {
  while (true) {
    // Each connection gets its own strand: several threads may run the context, but the steps of
    // one connection never overlap, so its stream and buffer need no lock.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(ioc)), kUseTuple);
    // A cancelled accept or a closed acceptor ends the loop; any other error skips just that
    // attempt.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(socket.get_executor(), serve(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

asio::awaitable<void> PlatformSimulator::Impl::serve(beast::tcp_stream stream) {
  // Lives across turns because a read may already bring in the start of the next request. The
  // parser handles a single message and is made anew each turn.
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeader);
    parser.body_limit(options.max_request_body);

    // The header is read on its own so that "Expect: 100-continue" can be answered first; such a
    // client may hold its body back until then. A request without a body is already done here and
    // skips the second read.
    auto [header_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    boost::system::error_code ec = header_ec;
    if (!ec && !parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(kContinue), kUseTuple);
        if (write_ec) co_return;
      }
      auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      ec = body_ec;
    }
    const unsigned version = parser.get().version() == 10 ? 10 : 11;

    if (ec == http::error::header_limit) {
      co_await refuse(stream, 431, "request header too large", version);
      co_return;
    }
    // Beast's HTTP category covers bytes that arrived but did not parse, which earns a 400. End of
    // stream and partial message share that category but mean the client stopped sending; they and
    // socket errors end the connection without a reply.
    if (ec && ec != http::error::body_limit) {
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await refuse(stream, 400, "malformed request", version);
      }
      co_return;
    }
    // An oversized request is still recorded, with an empty body, but takes no scripted answer:
    // that stays queued for a request that fits.
    const bool over_limit = ec == http::error::body_limit;

    http::request<http::string_body>& message = parser.get();
    SimRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // For /items?page=2 the path is /items and the query page=2. Without a question mark, find
    // returns npos and substr takes the whole target.
    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message)
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    if (!over_limit) request.body = std::move(message.body());
    request.received_at = std::chrono::steady_clock::now();

    std::optional<SimAnswer> scripted;
    std::shared_ptr<const SimHandler> handler;
    {
      // Matching, taking the answer and recording share one lock and come before any reply. A test
      // that has its reply therefore finds the request in the record and the answer gone from
      // pending_answers.
      std::lock_guard lock(mutex);
      // Backwards, so the route registered last wins and a test can override a default one. This
      // runs even when a script will answer: it fills params and supplies the handler that a delay
      // without a response falls back on.
      for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
        if (route->method != request.method) continue;
        if (auto params = route->pattern.match(request.path, request.query)) {
          request.params = std::move(*params);
          handler = route->handler;
          break;
        }
      }
      if (!over_limit) {
        // Newest first as well. A script whose answers are used up is passed over, so the request
        // goes to an older script or, failing that, to the route.
        for (auto script = scripts.rbegin(); script != scripts.rend(); ++script) {
          if (script->method == request.method && !script->answers.empty() &&
              script->pattern.match(request.path, request.query)) {
            scripted = std::move(script->answers.front());
            script->answers.pop_front();
            break;
          }
        }
      }
      record.push_back(request);
    }
    // Every waiter is woken, since they may be waiting for different patterns and counts.
    arrived.notify_all();

    if (over_limit) {
      co_await refuse(stream, 413, "request body too large", version);
      co_return;
    }
    if (!co_await answer(stream, request, std::move(scripted), std::move(handler), version,
                         message.keep_alive())) {
      co_return;
    }
  }
}

// Returns true only when the connection can take another request. kRespond, kMalformedBody,
// kTruncatedBody and kHugeBody read the response unchecked, so a script must set it for them;
// kDelay may leave it out.
asio::awaitable<bool> PlatformSimulator::Impl::answer(beast::tcp_stream& stream, const SimRequest& request,
                                                      std::optional<SimAnswer> scripted,
                                                      std::shared_ptr<const SimHandler> handler,
                                                      unsigned version, bool keep_alive) {
  if (!scripted) co_return co_await send(stream, route_answer(request, handler), version, keep_alive);

  boost::system::error_code ignored;
  switch (scripted->kind) {
    case SimAnswer::Kind::kRespond:
    case SimAnswer::Kind::kMalformedBody:
      co_return co_await send(stream, *scripted->response, version, keep_alive);

    case SimAnswer::Kind::kDelay: {
      // The timer suspends this coroutine, not its thread, so other connections are served
      // meanwhile. Without a scripted response the handler runs after the delay and sees the state
      // of that later moment.
      asio::steady_timer timer(stream.get_executor(), scripted->delay_for);
      auto [timer_ec] = co_await timer.async_wait(kUseTuple);
      if (timer_ec) co_return false;
      const SimResponse response = scripted->response ? *scripted->response : route_answer(request, handler);
      co_return co_await send(stream, response, version, keep_alive);
    }

    case SimAnswer::Kind::kDropConnection:
      // Nothing has been written yet, so the client sees the connection end where it expected a
      // status line.
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
      co_return false;

    case SimAnswer::Kind::kTruncatedBody: {
      // The header announces the full length, but only the first sent_bytes follow: with a
      // 100-byte body and sent_bytes 10, the client reads "Content-Length: 100", gets 10 bytes and
      // then the end. sent_bytes must not exceed the body's size; unset counts as 0.
      const http::response<http::string_body> full = to_beast(*scripted->response, version, false);
      http::response_serializer<http::string_body> serializer(full);
      auto [header_ec, header_bytes] = co_await http::async_write_header(stream, serializer, kUseTuple);
      if (!header_ec) {
        const std::size_t sent = scripted->sent_bytes.value_or(0);
        co_await asio::async_write(stream, asio::buffer(full.body().data(), sent), kUseTuple);
      }
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
      co_return false;
    }

    case SimAnswer::Kind::kHugeBody: {
      // The script's status and other headers are kept. The body is built only now, so a queued
      // answer holds just its size.
      SimResponse response = *scripted->response;
      response.headers.set("Content-Type", "application/json");
      response.body = huge_body(scripted->size);
      co_return co_await send(stream, response, version, keep_alive);
    }
  }
  co_return false;
}

// Runs without the mutex, so a handler may itself call methods such as requests(). Different
// connections can run it on several threads at once, so it must guard any state it shares.
SimResponse PlatformSimulator::Impl::route_answer(const SimRequest& request,
                                                  const std::shared_ptr<const SimHandler>& handler) {
  if (!handler) return error_response(404, "no route for " + request.method + " " + request.path);
  try {
    return (*handler)(request);
  } catch (const std::exception& e) {
    // A test's handler failing must not take a server thread down with it.
    return error_response(500, std::string("handler failed: ") + e.what());
  }
}

asio::awaitable<bool> PlatformSimulator::Impl::send(beast::tcp_stream& stream, const SimResponse& response,
                                                    unsigned version, bool keep_alive) {
  http::response<http::string_body> out = to_beast(response, version, keep_alive);
  auto [ec, written] = co_await http::async_write(stream, out, kUseTuple);
  if (ec) co_return false;
  // True when the connection must end after this response, as with keep_alive false. Only the
  // sending half is shut, which lets refuse go on reading from the client.
  if (out.need_eof()) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> PlatformSimulator::Impl::refuse(beast::tcp_stream& stream, int status,
                                                      std::string message, unsigned version) {
  co_await send(stream, error_response(status, std::move(message)), version, false);
  // Set once, before the loop, so the 2 seconds cover all the reads together. On expiry the
  // pending read fails and ends the loop.
  stream.expires_after(kDrainTime);
  std::array<char, 64 * 1024> sink;
  std::size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) break;
    drained += n;
  }
}

// The caller must hold the mutex. A null pattern counts the whole record and ignores the method.
std::size_t PlatformSimulator::Impl::count_matching(std::string_view method,
                                                    const RoutePattern* pattern) const {
  if (!pattern) return record.size();
  return static_cast<std::size_t>(std::count_if(record.begin(), record.end(), [&](const SimRequest& request) {
    return request.method == method && pattern->match(request.path, request.query).has_value();
  }));
}

PlatformSimulator::PlatformSimulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PlatformSimulator::~PlatformSimulator() = default;

std::expected<std::unique_ptr<PlatformSimulator>, std::string> PlatformSimulator::start() {
  return start(Options{});
}

std::expected<std::unique_ptr<PlatformSimulator>, std::string> PlatformSimulator::start(Options options) {
  auto impl = std::make_unique<Impl>(options);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  boost::system::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the earlier ones succeeded, so ec keeps the first failure for the
  // message. reuse_address lets a fixed port be bound again while connections of an earlier run
  // linger.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " +
                           ec.message());
  }
  // With options.port 0 the system picks a free port at bind, so the real number is read back from
  // the socket.
  impl->port = impl->acceptor.local_endpoint().port();

  // Spawned before the threads start, because run() returns at once when the context has no work.
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  const std::size_t thread_count = std::max<std::size_t>(1, options.threads);
  for (std::size_t i = 0; i < thread_count; ++i) {
    // The pointer stays valid when impl is moved below, as the Impl itself stays put on the heap.
    impl->threads.emplace_back([context = &impl->ioc] { context->run(); });
  }
  return std::unique_ptr<PlatformSimulator>(new PlatformSimulator(std::move(impl)));
}

std::string PlatformSimulator::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t PlatformSimulator::port() const {
  return impl_->port;
}

void PlatformSimulator::on(std::string_view method, std::string_view pattern, SimHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(
      {std::string(method), RoutePattern(pattern), std::make_shared<const SimHandler>(std::move(handler))});
}

void PlatformSimulator::script(std::string_view method, std::string_view pattern,
                               std::vector<SimAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  // The same method and pattern text share one queue, so a second call adds its answers behind the
  // unused ones. Different texts form separate entries even where they match the same paths.
  auto existing = std::find_if(impl_->scripts.begin(), impl_->scripts.end(), [&](const Impl::Script& script) {
    return script.method == method && script.pattern_text == pattern;
  });
  if (existing == impl_->scripts.end()) {
    impl_->scripts.push_back({std::string(method), std::string(pattern), RoutePattern(pattern), {}});
    // push_back may have moved the elements, so the iterator is taken anew.
    existing = std::prev(impl_->scripts.end());
  }
  for (SimAnswer& answer : answers) existing->answers.push_back(std::move(answer));
}

// An answer stops counting once a request has taken it, even if its reply is still to be sent.
std::size_t PlatformSimulator::pending_answers() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t pending = 0;
  for (const Impl::Script& script : impl_->scripts) pending += script.answers.size();
  return pending;
}

std::vector<SimRequest> PlatformSimulator::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->record;
}

std::vector<SimRequest> PlatformSimulator::requests_for(std::string_view method,
                                                        std::string_view pattern) const {
  const RoutePattern matcher(pattern);
  std::lock_guard lock(impl_->mutex);
  std::vector<SimRequest> matching;
  for (const SimRequest& request : impl_->record) {
    if (request.method == method && matcher.match(request.path, request.query)) matching.push_back(request);
  }
  return matching;
}

// Requests recorded before the call count too, so this returns at once if there are already
// enough. It returns false if the timeout passes first.
bool PlatformSimulator::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->count_matching({}, nullptr) >= count; });
}

bool PlatformSimulator::wait_for_requests(std::string_view method, std::string_view pattern,
                                          std::size_t count, std::chrono::milliseconds timeout) const {
  const RoutePattern matcher(pattern);
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout,
                                 [&] { return impl_->count_matching(method, &matcher) >= count; });
}

// Starts the counts afresh; routes and queued answers stay. No waiter is notified, since a smaller
// record cannot satisfy one.
void PlatformSimulator::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->record.clear();
}

}  // namespace velkor::testing
