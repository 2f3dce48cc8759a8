// The platform simulator's server: one coroutine per connection on a small io_context thread pool, for
// plain HTTP and HTTPS connections alike.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "simulator/route_pattern.h"
#include "simulator/test_certificates.h"
#include "testing/platform_simulator.h"

namespace velkor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using UnixStream = beast::basic_stream<asio::local::stream_protocol>;
using simulator::RoutePattern;

namespace {

// Errors come back as values beside the result instead of as exceptions, so a client that goes
// away is an ordinary branch in these coroutines.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Generous for any header the agent sends (bearer tokens, proofs), yet bounded.
constexpr std::uint32_t kMaxRequestHeader = 64 * 1024;
// After refusing a request, what the client still sends is read and dropped (bounded) before closing, so
// the refusal is not lost to a connection reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kMaxDrainBytes = 64 * 1024 * 1024;
// `{"padding":"` + `"}`: the frame of a huge body around its filler.
constexpr std::size_t kHugeBodyFrame = 14;
// A client that connects to the HTTPS listener and never completes the handshake is dropped.
constexpr auto kHandshakeTime = std::chrono::seconds(10);

SimResponse error_response(int status, std::string message) {
  return SimResponse::json(status, {{"error", std::move(message)}});
}

// The result is exactly `size` bytes long from 14 upwards: size 20 gives the 14-byte frame and 6
// fillers. A smaller size still gives the whole frame, so the JSON stays well formed.
std::string huge_body(std::size_t size) {
  std::string body = R"({"padding":")";
  body.append(size > kHugeBodyFrame ? size - kHugeBodyFrame : 0, 'x');
  body += R"("})";
  return body;
}

// A status outside 200 to 999 becomes a 500 whose body says so: 99, for example, is never sent as
// such. Beast itself throws on codes above 999.
http::response<http::string_body> to_beast(const SimResponse& response, unsigned version, bool keep_alive) {
  http::response<http::string_body> out;
  out.version(version);
  const bool valid_status = response.status >= 200 && response.status <= 999;
  out.result(valid_status ? static_cast<unsigned>(response.status) : 500U);
  // insert() keeps repeated names, so a response can carry several Set-Cookie fields.
  for (const auto& [name, value] : response.headers.fields()) out.insert(name, value);
  out.body() = valid_status ? response.body : R"({"error":"the test gave an invalid status"})";
  // These statuses carry no body by definition (and Beast refuses to frame one).
  if (out.result() == http::status::no_content || out.result() == http::status::not_modified)
    out.body().clear();
  // Read after the headers went in, so a "Connection: close" set by the test wins over a client
  // that wants to keep the connection.
  out.keep_alive(keep_alive && out.keep_alive());
  // Sets Content-Length from the body, so it has to come after the last change to the body.
  out.prepare_payload();
  return out;
}

// What one read of a request asks of its stream.
constexpr std::size_t kReadSize = 64 * 1024;

// The text ends with the blank line that closes the head, so a body can be appended or written
// straight after it.
std::string wire_text(const http::response_header<>& header) {
  std::ostringstream text;
  text << header;
  return std::move(text).str();
}

}  // namespace

// One connection's bytes, whatever carries them (TCP, TLS, a unix socket). The HTTP exchange above
// it is written once, not once per kind of stream: each instance of it cost minutes of compiling.
class SimStream {
 public:
  using Result = std::tuple<boost::system::error_code, std::size_t>;
  virtual ~SimStream() = default;
  // Completes with whatever has arrived, possibly less than the buffer holds, so callers loop
  // until they have enough.
  virtual asio::awaitable<Result> read_some(asio::mutable_buffer buffer) = 0;
  // All of `buffer`, or an error.
  virtual asio::awaitable<Result> write(asio::const_buffer buffer) = 0;
  virtual void expires_after(std::chrono::steady_clock::duration time) = 0;
  virtual void shutdown(asio::socket_base::shutdown_type what) = 0;
  virtual void close() = 0;
  virtual asio::any_io_executor executor() = 0;
};

namespace {

// Adapts one concrete stream to SimStream and owns it. Deadlines, shutdown and close go to the
// lowest layer, so for TLS they act on the TCP connection underneath and no TLS closing message is
// sent.
template <class Stream>
class StreamOf final : public SimStream {
 public:
  template <class... Args>
  explicit StreamOf(Args&&... args) : stream_(std::forward<Args>(args)...) {}
  // For work outside the common interface, such as the TLS handshake.
  Stream& stream() { return stream_; }

  asio::awaitable<Result> read_some(asio::mutable_buffer buffer) override {
    co_return co_await stream_.async_read_some(buffer, kUseTuple);
  }
  asio::awaitable<Result> write(asio::const_buffer buffer) override {
    co_return co_await asio::async_write(stream_, buffer, kUseTuple);
  }
  void expires_after(std::chrono::steady_clock::duration time) override {
    beast::get_lowest_layer(stream_).expires_after(time);
  }
  void shutdown(asio::socket_base::shutdown_type what) override {
    // Ignored because the peer may already have closed the connection, which leaves nothing to do.
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(what, ignored);
  }
  void close() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }
  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  Stream stream_;
};

// Feeds what arrives to `parser` until `complete` holds. A stream that ends before any byte is
// end_of_stream, one that ends inside the request partial_message, as Beast's own reads report.
template <class Complete>
asio::awaitable<boost::system::error_code> read_request(SimStream& stream, beast::flat_buffer& buffer,
                                                        http::request_parser<http::string_body>& parser,
                                                        Complete complete) {
  // Parses what the buffer holds for as long as that makes progress.
  const auto parse = [&]() -> boost::system::error_code {
    // Stops as soon as `complete` holds and leaves the remaining bytes in the buffer. That keeps a
    // body for the second call on the same parser, and a pipelined request for the next parser.
    while (!complete() && buffer.size() != 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      // Not a failure: the unused bytes stay in the buffer and are parsed again together with the
      // next read.
      if (ec == http::error::need_more) return {};
      if (ec) return ec;
      if (used == 0) return {};
    }
    return {};
  };
  while (true) {
    if (const auto ec = parse()) co_return ec;
    if (complete()) co_return boost::system::error_code{};
    auto [ec, n] = co_await stream.read_some(buffer.prepare(kReadSize));
    // Done before the error is looked at, so bytes delivered along with an error are not lost.
    buffer.commit(n);
    if (!ec) continue;
    // Only an orderly end of stream goes on below. A TLS peer that leaves without its closing
    // message gives a different error and returns here.
    if (ec != asio::error::eof) co_return ec;
    if (const auto last = parse()) co_return last;
    if (complete()) co_return boost::system::error_code{};
    // No byte of a request was seen, which is how a kept-alive connection normally ends between
    // requests.
    if (!parser.got_some()) co_return http::error::end_of_stream;
    boost::system::error_code eof_ec;
    parser.put_eof(eof_ec);
    if (eof_ec) co_return eof_ec;
    co_return complete() ? boost::system::error_code{} : http::error::partial_message;
  }
}

}  // namespace

// The state shared by the connection coroutines and the test's own threads. `mutex` guards routes,
// scripts and record; it is never held across a co_await or while a handler runs, so a handler may
// call back into the simulator.
struct PlatformSimulator::Impl {
  struct Route {
    std::string method;
    RoutePattern pattern;
    // Shared, so a request can go on using its handler after the lock is released, even if on()
    // meanwhile makes the route vector reallocate.
    std::shared_ptr<const SimHandler> handler;
  };
  struct Script {
    std::string method;
    // Kept beside the parsed pattern because script() finds an existing entry by its exact text.
    std::string pattern_text;
    RoutePattern pattern;
    // Taken from the front, one per matching request. An emptied script stays in the list and is
    // passed over.
    std::deque<SimAnswer> answers;
  };

  explicit Impl(Options opts) : options(opts) {}

  ~Impl() {
    // Stopping drops every pending operation; the io_context's destruction then frees the connections'
    // coroutine frames (and closes their sockets).
    ioc.stop();
    // stop() does not interrupt a handler that is already running, so this waits for it to return.
    // After the joins no thread touches the members being destroyed.
    for (std::thread& thread : threads) thread.join();
    std::error_code ignored;
    if (!tls_dir.empty()) std::filesystem::remove_all(tls_dir, ignored);
    if (!options.unix_socket.empty() && unix_acceptor.is_open())
      std::filesystem::remove(options.unix_socket, ignored);
  }

  std::expected<void, std::string> set_up_tls();
  template <class Acceptor>
  asio::awaitable<void> accept_loop(Acceptor& listener, bool tls);
  asio::awaitable<void> serve_plain(beast::tcp_stream stream, std::uint64_t connection);
  asio::awaitable<void> serve_tls(beast::tcp_stream stream, std::uint64_t connection);
  asio::awaitable<void> serve_unix(UnixStream stream, std::uint64_t connection);
  asio::awaitable<void> serve(SimStream& stream, std::uint64_t connection);
  asio::awaitable<bool> send(SimStream& stream, const SimResponse& response, unsigned version,
                             bool keep_alive);
  asio::awaitable<void> refuse(SimStream& stream, int status, std::string message, unsigned version);
  asio::awaitable<bool> answer(SimStream& stream, const SimRequest& request,
                               std::optional<SimAnswer> scripted, std::shared_ptr<const SimHandler> handler,
                               unsigned version, bool keep_alive);
  SimResponse route_answer(const SimRequest& request, const std::shared_ptr<const SimHandler>& handler);
  // Must be called with `mutex` held. A null pattern counts every recorded request, whatever the
  // method.
  std::size_t count_matching(std::string_view method, const RoutePattern* pattern) const;

  Options options;
  // Before the io_context: the TLS streams in its coroutine frames use it until the context is gone.
  asio::ssl::context tls_context{asio::ssl::context::tls_server};
  // Set only once the directory exists; while it is empty the destructor has nothing to remove.
  std::filesystem::path tls_dir;
  std::filesystem::path ca_file;
  // Declared before the acceptors, which are built on it and so have to be destroyed before it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp::acceptor tls_acceptor{ioc};
  asio::local::stream_protocol::acceptor unix_acceptor{ioc};
  // Atomic because the accept loops can run on different threads. Numbers start at 1 and are
  // shared by all listeners, so no two connections have the same one.
  std::atomic<std::uint64_t> connections{0};
  // The port really bound, which differs from the option when that was 0.
  std::uint16_t port = 0;
  std::uint16_t tls_port = 0;
  std::vector<std::thread> threads;

  mutable std::mutex mutex;
  // Signalled after each recorded request. Mutable, like the mutex, because the const wait and
  // query methods use them.
  mutable std::condition_variable arrived;
  std::vector<Route> routes;
  std::vector<Script> scripts;
  // Grows with each recorded request until clear_requests() empties it.
  std::vector<SimRequest> record;
};

// Loads the server's certificate and key from memory and writes only the authority's certificate
// to disk, where clients can pick it up to verify the server.
std::expected<void, std::string> PlatformSimulator::Impl::set_up_tls() {
  auto certificates = simulator::make_test_certificates();
  if (!certificates) return std::unexpected(certificates.error());
  boost::system::error_code ec;
  tls_context.use_certificate_chain(asio::buffer(certificates->server_pem), ec);
  if (!ec)
    tls_context.use_private_key(asio::buffer(certificates->server_key_pem), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("cannot load the test certificate: " + ec.message());

  std::error_code error;
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // directory name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path(error) / "velkor-sim-tls-XXXXXX").string();
  if (error || ::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot create a directory for the test CA: " + std::string(std::strerror(errno)));
  }
  // Stored before the file is written, so the destructor removes the directory even if that write
  // fails.
  tls_dir = pattern;
  ca_file = tls_dir / "ca.pem";
  std::ofstream out(ca_file, std::ios::binary | std::ios::trunc);
  out << certificates->authority_pem;
  out.close();
  if (!out) return std::unexpected("cannot write " + ca_file.string());
  return {};
}

// Runs until its listener is closed or the io_context stops. The listener is held by reference and
// must be a member of this Impl, which outlives the loop's work.
template <class Acceptor>
asio::awaitable<void> PlatformSimulator::Impl::accept_loop(Acceptor& listener, bool tls) {
  while (true) {
    // Each socket gets a strand of its own, so the handlers of one connection never run at the
    // same time although several threads run the io_context.
    auto [ec, socket] =
        co_await listener.async_accept(asio::any_io_executor(asio::make_strand(ioc)), kUseTuple);
    if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
    // Other errors concern a single attempt, such as a client that reset before being accepted, so
    // the loop goes on listening.
    if (ec) continue;
    const auto executor = socket.get_executor();
    const std::uint64_t connection = ++connections;
    // Has to be decided at compile time: a unix socket cannot be turned into a tcp_stream, so that
    // branch would not compile for its acceptor.
    if constexpr (std::is_same_v<Acceptor, tcp::acceptor>) {
      beast::tcp_stream stream(std::move(socket));
      if (tls) {
        // The stream moves into the coroutine's frame, which becomes its only owner; the socket
        // closes when the frame ends.
        asio::co_spawn(executor, serve_tls(std::move(stream), connection), asio::detached);
      } else {
        asio::co_spawn(executor, serve_plain(std::move(stream), connection), asio::detached);
      }
    } else {
      asio::co_spawn(executor, serve_unix(UnixStream(std::move(socket)), connection), asio::detached);
    }
  }
}

asio::awaitable<void> PlatformSimulator::Impl::serve_plain(beast::tcp_stream stream,
                                                           std::uint64_t connection) {
  // Lives in this frame for as long as serve() runs, since serve() only holds a reference to it.
  StreamOf<beast::tcp_stream> plain(std::move(stream));
  co_await serve(plain, connection);
}

asio::awaitable<void> PlatformSimulator::Impl::serve_unix(UnixStream stream, std::uint64_t connection) {
  StreamOf<UnixStream> local(std::move(stream));
  co_await serve(local, connection);
}

asio::awaitable<void> PlatformSimulator::Impl::serve_tls(beast::tcp_stream stream, std::uint64_t connection) {
  StreamOf<TlsStream> tls(std::move(stream), tls_context);
  beast::get_lowest_layer(tls.stream()).expires_after(kHandshakeTime);
  auto [ec] = co_await tls.stream().async_handshake(asio::ssl::stream_base::server, kUseTuple);
  // A failed handshake leaves no entry in the record, though its connection number is used up.
  if (ec) co_return;
  // Lifts the handshake deadline, which would otherwise also cut off idle, delayed or held
  // requests later on.
  beast::get_lowest_layer(tls.stream()).expires_never();
  co_await serve(tls, connection);
}

// Handles the requests of one connection in turn: read, pick an answer and record under the lock,
// wake the waiters, then answer. Returning ends the connection, because the caller's frame then
// destroys the stream.
asio::awaitable<void> PlatformSimulator::Impl::serve(SimStream& stream, std::uint64_t connection) {
  beast::flat_buffer buffer;
  while (true) {
    // A parser takes a single message, so each round needs a new one, while `buffer` lives on
    // because it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeader);
    parser.body_limit(options.max_request_body);

    // The header is read on its own because a client that sent "Expect: 100-continue" may hold
    // back its body until it is told to go on.
    boost::system::error_code ec =
        co_await read_request(stream, buffer, parser, [&] { return parser.is_header_done(); });
    // A request without a body is done together with its header and skips this block.
    if (!ec && !parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [write_ec, written] = co_await stream.write(asio::buffer(kContinue));
        if (write_ec) co_return;
      }
      ec = co_await read_request(stream, buffer, parser, [&] { return parser.is_done(); });
    }
    // Anything but HTTP/1.0 is answered as 1.1, including a request that failed before its version
    // was parsed.
    const unsigned version = parser.get().version() == 10 ? 10 : 11;

    if (ec == http::error::header_limit) {
      co_await refuse(stream, 431, "request header too large", version);
      co_return;
    }
    if (ec && ec != http::error::body_limit) {
      // Only a genuine syntax error earns a 400. Socket errors and streams that just ended have
      // other codes, and those connections are dropped without an answer. None of these cases is
      // recorded.
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await refuse(stream, 400, "malformed request", version);
      }
      co_return;
    }
    // Such a request is still matched and recorded, with its headers but an empty body, so a test
    // can see that it came. It takes no scripted answer and is refused with 413.
    const bool over_limit = ec == http::error::body_limit;

    // Refers into the parser. The body is moved out below, but the headers stay, and keep_alive()
    // still reads them at the end of the round.
    http::request<http::string_body>& message = parser.get();
    SimRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const std::size_t question = request.target.find('?');
    // "/a?b=1" gives path "/a" and query "b=1". Without a '?' the position is npos, and substr
    // then returns the whole target.
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message)
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    if (!over_limit) request.body = std::move(message.body());
    request.received_at = std::chrono::steady_clock::now();
    request.connection = connection;

    std::optional<SimAnswer> scripted;
    std::shared_ptr<const SimHandler> handler;
    {
      // Matching, taking a scripted answer and recording are one step: two simultaneous requests
      // cannot get the same answer, and once a request shows up in the record its scripted answer
      // has already left the queue.
      std::lock_guard lock(mutex);
      // Newest first, so a test can override a default route such as "GET /healthz" by registering
      // it again.
      for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
        if (route->method != request.method) continue;
        if (auto params = route->pattern.match(request.path, request.query)) {
          request.params = std::move(*params);
          handler = route->handler;
          break;
        }
      }
      if (!over_limit) {
        // Also newest first. A script without answers left is skipped, so an older matching
        // script, or else the route's handler, takes over.
        for (auto script = scripts.rbegin(); script != scripts.rend(); ++script) {
          if (script->method == request.method && !script->answers.empty() &&
              script->pattern.match(request.path, request.query)) {
            scripted = std::move(script->answers.front());
            script->answers.pop_front();
            break;
          }
        }
      }
      // A copy, as the request is still needed for the answer. Recording comes before answering,
      // so a test can observe a request whose answer is delayed or held.
      record.push_back(request);
    }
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

// Returns true if the connection can take another request, and false if it must end. A scripted
// answer has priority; without one the route's handler answers.
asio::awaitable<bool> PlatformSimulator::Impl::answer(SimStream& stream, const SimRequest& request,
                                                      std::optional<SimAnswer> scripted,
                                                      std::shared_ptr<const SimHandler> handler,
                                                      unsigned version, bool keep_alive) {
  if (!scripted) co_return co_await send(stream, route_answer(request, handler), version, keep_alive);

  switch (scripted->kind) {
    case SimAnswer::Kind::kRespond:
    case SimAnswer::Kind::kMalformedBody:
      co_return co_await send(stream, *scripted->response, version, keep_alive);

    case SimAnswer::Kind::kDelay: {
      // Waiting suspends only this coroutine and not its thread, so other connections are served
      // meanwhile.
      asio::steady_timer timer(stream.executor(), scripted->delay_for);
      auto [timer_ec] = co_await timer.async_wait(kUseTuple);
      if (timer_ec) co_return false;
      // Without a scripted response the handler runs after the delay, so its effects on state also
      // come late.
      const SimResponse response = scripted->response ? *scripted->response : route_answer(request, handler);
      co_return co_await send(stream, response, version, keep_alive);
    }

    case SimAnswer::Kind::kDropConnection: {
      // A connection that dies before the first line of its answer looks like a kept-alive connection
      // the server closed while idle, and clients send the request again on a fresh one: breaking off
      // inside the head makes the loss unmistakable.
      static constexpr std::string_view kBrokenHead = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n";
      co_await stream.write(asio::buffer(kBrokenHead));
      stream.shutdown(asio::socket_base::shutdown_both);
      stream.close();
      co_return false;
    }

    case SimAnswer::Kind::kCloseUnanswered: {
      // The handler runs for its effects and its response is thrown away: the request has been
      // carried out, but the client cannot tell.
      route_answer(request, handler);
      stream.shutdown(asio::socket_base::shutdown_both);
      stream.close();
      co_return false;
    }

    case SimAnswer::Kind::kTruncatedBody: {
      // The head announces the length of the whole body. With a 100-byte body and sent_bytes 10,
      // the client reads "Content-Length: 100", gets 10 bytes and then the end of the connection.
      const http::response<http::string_body> full = to_beast(*scripted->response, version, false);
      const std::string head = wire_text(full.base());
      auto [header_ec, header_bytes] = co_await stream.write(asio::buffer(head));
      if (!header_ec) {
        // Without sent_bytes nothing of the body is sent, and a larger value is capped at the
        // body's size.
        const std::size_t sent = std::min(scripted->sent_bytes.value_or(0), full.body().size());
        co_await stream.write(asio::buffer(full.body().data(), sent));
      }
      stream.shutdown(asio::socket_base::shutdown_both);
      stream.close();
      co_return false;
    }

    case SimAnswer::Kind::kHugeBody: {
      // A copy, so the scripted status and other headers are kept while the content type and body
      // are replaced.
      SimResponse response = *scripted->response;
      response.headers.set("Content-Type", "application/json");
      response.body = huge_body(scripted->size);
      co_return co_await send(stream, response, version, keep_alive);
    }
  }
  co_return false;
}

// Runs the handler on an io thread without the lock. Handlers for different connections can run at
// the same time, so state they share needs its own synchronization, and one that blocks occupies a
// thread.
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

asio::awaitable<bool> PlatformSimulator::Impl::send(SimStream& stream, const SimResponse& response,
                                                    unsigned version, bool keep_alive) {
  if (response.hold) {
    // Read (and discard) until the client gives up and closes, or the simulator stops.
    std::array<char, 4096> sink;
    // Whatever the client sends here is dropped, including further requests, so the connection can
    // only end afterwards.
    while (true) {
      auto [ec, n] = co_await stream.read_some(asio::buffer(sink));
      if (ec) co_return false;
    }
  }
  const http::response<http::string_body> out = to_beast(response, version, keep_alive);
  // Head and body go out as one buffer, so a single result covers the whole answer.
  const std::string text = wire_text(out.base()) + out.body();
  auto [ec, written] = co_await stream.write(asio::buffer(text));
  if (ec) co_return false;
  // Holds here when the response does not keep the connection alive.
  if (out.need_eof()) {
    // Closes only the sending side: the client sees the end of the answer, while refuse() can
    // still read what the client has left to send.
    stream.shutdown(asio::socket_base::shutdown_send);
    co_return false;
  }
  co_return true;
}

// Sends the refusal with keep-alive off, then drains. Callers must end the connection afterwards,
// because the rest of the input was never parsed as requests.
asio::awaitable<void> PlatformSimulator::Impl::refuse(SimStream& stream, int status, std::string message,
                                                      unsigned version) {
  co_await send(stream, error_response(status, std::move(message)), version, false);
  // Set once before the loop, so it limits the drain as a whole and not each read. The byte limit
  // ends it earlier for a fast sender.
  stream.expires_after(kDrainTime);
  std::array<char, 64 * 1024> sink;
  std::size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    auto [ec, n] = co_await stream.read_some(asio::buffer(sink));
    if (ec) break;
    drained += n;
  }
}

std::size_t PlatformSimulator::Impl::count_matching(std::string_view method,
                                                    const RoutePattern* pattern) const {
  if (!pattern) return record.size();
  return static_cast<std::size_t>(std::count_if(record.begin(), record.end(), [&](const SimRequest& request) {
    return request.method == method && pattern->match(request.path, request.query).has_value();
  }));
}

PlatformSimulator::PlatformSimulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is a complete type, as unique_ptr needs in order to delete it.
PlatformSimulator::~PlatformSimulator() = default;

std::expected<std::unique_ptr<PlatformSimulator>, std::string> PlatformSimulator::start() {
  return start(Options{});
}

// Certificates and listeners come first and threads last, so an early error return destroys an
// Impl on which nothing runs yet.
std::expected<std::unique_ptr<PlatformSimulator>, std::string> PlatformSimulator::start(Options options) {
  auto impl = std::make_unique<Impl>(options);
  if (auto tls = impl->set_up_tls(); !tls) return std::unexpected(tls.error());
  // Binds to loopback only and returns the real port: with port 0 the system chooses one, which is
  // known only after the bind.
  auto listen = [](tcp::acceptor& listener, std::uint16_t port) -> std::expected<std::uint16_t, std::string> {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    listener.open(endpoint.protocol(), ec);
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    return listener.local_endpoint().port();
  };
  auto port = listen(impl->acceptor, options.port);
  if (!port) return std::unexpected(port.error());
  auto tls_port = listen(impl->tls_acceptor, options.https_port);
  if (!tls_port) return std::unexpected(tls_port.error());
  impl->port = *port;
  impl->tls_port = *tls_port;
  if (!options.unix_socket.empty()) {
    const asio::local::stream_protocol::endpoint endpoint(options.unix_socket);
    boost::system::error_code ec;
    impl->unix_acceptor.open(endpoint.protocol(), ec);
    // Creates the socket file and fails if the path already exists.
    if (!ec) impl->unix_acceptor.bind(endpoint, ec);
    if (!ec) impl->unix_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on " + options.unix_socket + ": " + ec.message());
    asio::co_spawn(impl->ioc, impl->accept_loop(impl->unix_acceptor, false), asio::detached);
  }

  // The loops are queued before the threads start, because io_context::run() returns at once when
  // there is no work.
  asio::co_spawn(impl->ioc, impl->accept_loop(impl->acceptor, false), asio::detached);
  asio::co_spawn(impl->ioc, impl->accept_loop(impl->tls_acceptor, true), asio::detached);
  // A setting of 0 still gives one thread; without any, connections would never be accepted.
  const std::size_t thread_count = std::max<std::size_t>(1, options.threads);
  for (std::size_t i = 0; i < thread_count; ++i) {
    // Captures the io_context's address and not `impl`, which is moved from below; the Impl itself
    // stays where it is on the heap.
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

// A client that verifies certificates needs the authority in ca_file() to accept this origin.
std::string PlatformSimulator::https_origin() const {
  return "https://127.0.0.1:" + std::to_string(impl_->tls_port);
}

std::uint16_t PlatformSimulator::https_port() const {
  return impl_->tls_port;
}

std::string PlatformSimulator::ca_file() const {
  return impl_->ca_file.string();
}

// May be called while requests are being served; it affects those matched after the lock is taken.
// A later route wins over an earlier one that matches the same request.
void PlatformSimulator::on(std::string_view method, std::string_view pattern, SimHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(
      {std::string(method), RoutePattern(pattern), std::make_shared<const SimHandler>(std::move(handler))});
}

void PlatformSimulator::script(std::string_view method, std::string_view pattern,
                               std::vector<SimAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  // The same method and pattern text extend the existing queue, so answers from two calls are
  // given in call order. A different text that matches the same path makes a separate script, and
  // the newer script is searched first.
  auto existing = std::find_if(impl_->scripts.begin(), impl_->scripts.end(), [&](const Impl::Script& script) {
    return script.method == method && script.pattern_text == pattern;
  });
  if (existing == impl_->scripts.end()) {
    impl_->scripts.push_back({std::string(method), std::string(pattern), RoutePattern(pattern), {}});
    // push_back may reallocate the vector, which invalidates the iterator found above.
    existing = std::prev(impl_->scripts.end());
  }
  for (SimAnswer& answer : answers) existing->answers.push_back(std::move(answer));
}

void PlatformSimulator::fail_next(std::string_view method, std::string_view pattern, SimFault fault,
                                  std::size_t count) {
  // The faults go behind answers already queued for this pattern, so they come next only when that
  // queue is empty.
  script(method, pattern, std::vector<SimAnswer>(count, SimAnswer::fault(fault)));
}

// Counts scripted answers not yet taken, over all scripts; 0 means that each one was given to a
// request.
std::size_t PlatformSimulator::pending_answers() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t pending = 0;
  for (const Impl::Script& script : impl_->scripts) pending += script.answers.size();
  return pending;
}

std::vector<SimRequest> PlatformSimulator::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy made under the lock, so the caller can go through it while further requests
  // arrive.
  return impl_->record;
}

std::vector<SimRequest> PlatformSimulator::requests_for(std::string_view method,
                                                        std::string_view pattern) const {
  // Parsed before locking, to keep the time during which requests wait for the mutex short.
  const RoutePattern matcher(pattern);
  std::lock_guard lock(impl_->mutex);
  std::vector<SimRequest> matching;
  for (const SimRequest& request : impl_->record) {
    if (request.method == method && matcher.match(request.path, request.query)) matching.push_back(request);
  }
  return matching;
}

// Counts requests since the start or the last clear_requests(), including those that came before
// this call, so it may return at once. False means the timeout passed first.
bool PlatformSimulator::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->count_matching({}, nullptr) >= count; });
}

bool PlatformSimulator::wait_for_requests(std::string_view method, std::string_view pattern,
                                          std::size_t count, std::chrono::milliseconds timeout) const {
  const RoutePattern matcher(pattern);
  std::unique_lock lock(impl_->mutex);
  // The count is checked under the mutex that also covers recording, so a request arriving between
  // the check and the wait is not missed.
  return impl_->arrived.wait_for(lock, timeout,
                                 [&] { return impl_->count_matching(method, &matcher) >= count; });
}

// Resets the counts that wait_for_requests() compares against; routes and unused scripted answers
// stay.
void PlatformSimulator::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->record.clear();
}

}  // namespace velkor::testing
