#include "test_bridge_host.h"

#include <deque>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "commands/dispatcher.h"
#include "shell/serve_interface.h"

namespace velkor::app::test {

namespace bridge_beast = boost::beast;
namespace bridge_http = boost::beast::http;
namespace bridge_ws = boost::beast::websocket;

namespace {


// The file a request's target names under `root`: "/" is index.html; anything that leaves the root,
// or is not a regular file, is nothing.
std::optional<std::filesystem::path> bridge_file_for(const std::filesystem::path& root,
                                                     std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::filesystem::path relative(target.substr(1));
  if (relative.empty()) relative = "index.html";
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  auto file = root / relative;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  return file;
}

std::string bridge_answer_text(const nlohmann::json& id, const CommandOutcome& outcome) {
  nlohmann::ordered_json message{{"id", id}, {"ok", outcome.has_value()}};
  if (outcome)
    message["value"] = *outcome;
  else
    message["error"] = outcome.error().value;
  return message.dump();
}

}  // namespace

// One page socket: reads calls, writes answers and events one at a time on the host's thread.
class BridgeSocket : public std::enable_shared_from_this<BridgeSocket> {
 public:
  BridgeSocket(TestBridgeHost& host, boost::asio::ip::tcp::socket socket)
      : host_(host), ws_(std::move(socket)) {}

  void start(bridge_http::request<bridge_http::string_body> request) {
    ws_.async_accept(request, [self = shared_from_this()](bridge_beast::error_code error) {
      if (error) return self->close();
      self->read();
    });
  }

  // Safe from any thread.
  void send(std::string text) {
    boost::asio::post(host_.io_, [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      if (self->queue_.size() == 1) self->write();
    });
  }

  void stop() {
    boost::asio::post(host_.io_, [self = shared_from_this()] {
      bridge_beast::error_code ignored;
      bridge_beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](bridge_beast::error_code error, std::size_t) {
      if (error) return self->close();
      self->take(bridge_beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void take(const std::string& text) {
    auto call = nlohmann::json::parse(text, nullptr, false);
    if (!call.is_object() || !call.contains("id") || !call.contains("name") || !call["name"].is_string())
      return;
    auto name = call["name"].get<std::string>();
    auto args = call.contains("args") ? call["args"] : nlohmann::json::object();
    host_.record_call(name, args);
    std::weak_ptr<BridgeSocket> weak = shared_from_this();
    host_.handler_(name, std::move(args), CommandAnswer([weak, id = call["id"]](CommandOutcome outcome) {
                     if (auto self = weak.lock()) self->send(bridge_answer_text(id, outcome));
                   }));
  }

  void write() {
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(queue_.front()),
                    [self = shared_from_this()](bridge_beast::error_code error, std::size_t) {
                      if (error) return self->close();
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write();
                    });
  }

  void close() { host_.forget(this); }

  TestBridgeHost& host_;
  bridge_ws::stream<bridge_beast::tcp_stream> ws_;
  bridge_beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
};

namespace {

// One HTTP exchange: a file, a 404, or the hand-over of the connection to a bridge socket.
class PageExchange : public std::enable_shared_from_this<PageExchange> {
 public:
  PageExchange(
      const std::filesystem::path& root, std::string cache_control, boost::asio::ip::tcp::socket socket,
      std::function<void(boost::asio::ip::tcp::socket, bridge_http::request<bridge_http::string_body>)>
          upgrade)
      : root_(root),
        cache_control_(std::move(cache_control)),
        stream_(std::move(socket)),
        upgrade_(std::move(upgrade)) {}

  void start() {
    bridge_http::async_read(stream_, buffer_, request_,
                            [self = shared_from_this()](bridge_beast::error_code error, std::size_t) {
                              if (error) return;
                              self->answer();
                            });
  }

 private:
  void answer() {
    if (bridge_ws::is_upgrade(request_) && request_.target() == "/bridge") {
      upgrade_(stream_.release_socket(), std::move(request_));
      return;
    }
    response_.version(request_.version());
    response_.keep_alive(false);
    const auto file = bridge_file_for(root_, request_.target());
    if (request_.method() != bridge_http::verb::get || !file) {
      response_.result(bridge_http::status::not_found);
      response_.set(bridge_http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "not found";
    } else {
      std::ifstream in(*file, std::ios::binary);
      std::ostringstream body;
      body << in.rdbuf();
      response_.result(bridge_http::status::ok);
      response_.set(bridge_http::field::content_type, interface_content_type(file->string()));
      response_.set(bridge_http::field::cache_control, cache_control_);
      response_.body() = std::move(body).str();
    }
    response_.prepare_payload();
    bridge_http::async_write(
        stream_, response_, [self = shared_from_this()](bridge_beast::error_code, std::size_t) {
          bridge_beast::error_code ignored;
          self->stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        });
  }

  const std::filesystem::path& root_;
  std::string cache_control_;
  bridge_beast::tcp_stream stream_;
  std::function<void(boost::asio::ip::tcp::socket, bridge_http::request<bridge_http::string_body>)> upgrade_;
  bridge_beast::flat_buffer buffer_;
  bridge_http::request<bridge_http::string_body> request_;
  bridge_http::response<bridge_http::string_body> response_;
};

}  // namespace

TestBridgeHost::TestBridgeHost(std::filesystem::path root, CallHandler handler)
    : root_(std::move(root)),
      handler_(std::move(handler)),
      acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

TestBridgeHost::~TestBridgeHost() {
  boost::asio::post(io_, [this] {
    bridge_beast::error_code ignored;
    acceptor_.close(ignored);
  });
  std::vector<std::shared_ptr<BridgeSocket>> open;
  {
    std::lock_guard lock(mu_);
    open = sockets_;
  }
  for (const auto& socket : open) socket->stop();
  io_.stop();
  thread_.join();
  std::lock_guard lock(mu_);
  sockets_.clear();
}

std::string TestBridgeHost::page_url() const {
  const auto origin = "127.0.0.1:" + std::to_string(port_);
  return "http://" + origin + "/?bridge=ws://" + origin + "/bridge";
}

void TestBridgeHost::emit(std::string_view event, const std::string& payload) {
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  const auto text =
      nlohmann::json{{"event", event}, {"payload", parsed.is_discarded() ? nlohmann::json() : parsed}}.dump();
  std::lock_guard lock(mu_);
  for (const auto& socket : sockets_) socket->send(text);
}

void TestBridgeHost::set_cache_control(std::string value) {
  std::lock_guard lock(mu_);
  cache_control_ = std::move(value);
}

std::vector<std::string> TestBridgeHost::call_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& call : calls_) names.push_back(call.first);
  return names;
}

std::vector<nlohmann::json> TestBridgeHost::call_args(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> args;
  for (const auto& call : calls_) {
    if (call.first == name) args.push_back(call.second);
  }
  return args;
}

void TestBridgeHost::accept() {
  acceptor_.async_accept([this](bridge_beast::error_code error, boost::asio::ip::tcp::socket socket) {
    if (error) return;
    auto upgrade = [this](boost::asio::ip::tcp::socket raw,
                          bridge_http::request<bridge_http::string_body> request) {
      // Answers and events are small writes, each sent at once rather than held for the last one's ACK.
      bridge_beast::error_code ignored;
      raw.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
      auto socket = std::make_shared<BridgeSocket>(*this, std::move(raw));
      {
        std::lock_guard lock(mu_);
        sockets_.push_back(socket);
      }
      socket->start(std::move(request));
    };
    std::string cache_control;
    {
      std::lock_guard lock(mu_);
      cache_control = cache_control_;
    }
    std::make_shared<PageExchange>(root_, std::move(cache_control), std::move(socket), std::move(upgrade))
        ->start();
    accept();
  });
}

void TestBridgeHost::record_call(std::string name, nlohmann::json args) {
  std::lock_guard lock(mu_);
  calls_.emplace_back(std::move(name), std::move(args));
}

void TestBridgeHost::forget(const BridgeSocket* socket) {
  std::lock_guard lock(mu_);
  std::erase_if(sockets_, [socket](const auto& open) { return open.get() == socket; });
}

TestBridgeHost::CallHandler dispatcher_handler(CommandContext context) {
  return [context = std::move(context)](std::string_view name, nlohmann::json args, CommandAnswer answer) {
    bridge_invoke(context, name, std::move(args), std::move(answer));
  };
}

TestBridgeHost::CallHandler scripted_handler(std::map<std::string, CommandOutcome, std::less<>> answers) {
  return [answers = std::move(answers)](std::string_view name, nlohmann::json, CommandAnswer answer) {
    const auto found = answers.find(name);
    answer.answer(found == answers.end() ? CommandOutcome(std::unexpected(
                                               CommandRejection::bridge(command_not_found_text(name))))
                                         : found->second);
  };
}

}  // namespace velkor::app::test
