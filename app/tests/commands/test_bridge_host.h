#pragma once
// The interface's test host: one loopback port that serves the built interface (its files at the root
// of the origin) and, at /bridge, the WebSocket the page's test transport talks to. Each call
// {id, name, args} goes to a handler (the real dispatcher, or a table of canned answers) and its one
// answer goes back as {id, ok, value|error}; events go to every open socket as {event, payload}.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_types.h"
#include "commands/forward_watch.h"

namespace velkor::app::test {

class BridgeSocket;

class TestBridgeHost {
 public:
  using CallHandler = std::function<void(std::string_view name, nlohmann::json args, CommandAnswer answer)>;

  // Serves `root` (index.html for "/") and hands every call to `handler`.
  TestBridgeHost(std::filesystem::path root, CallHandler handler);
  // Closes the port and every socket, then joins the host's thread.
  ~TestBridgeHost();
  TestBridgeHost(const TestBridgeHost&) = delete;
  TestBridgeHost& operator=(const TestBridgeHost&) = delete;

  // The page's address, with the bridge's address in its `bridge` query parameter.
  std::string page_url() const;
  std::uint16_t port() const { return port_; }
  // Sends {event, payload} to every open socket; `payload` is JSON text, as the forwarders give it.
  void emit(std::string_view event, const std::string& payload);
  EventEmitter emitter() {
    return [this](std::string_view event, const std::string& payload) { emit(event, payload); };
  }
  // The Cache-Control of every file served ("no-store" unless set before the page loads).
  void set_cache_control(std::string value);
  // The names of the calls received so far, in order.
  std::vector<std::string> call_names() const;
  // The args of every call of `name` received so far, in order.
  std::vector<nlohmann::json> call_args(std::string_view name) const;

 private:
  friend class BridgeSocket;
  void accept();
  void record_call(std::string name, nlohmann::json args);
  void forget(const BridgeSocket* socket);

  std::filesystem::path root_;
  CallHandler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<BridgeSocket>> sockets_;
  std::vector<std::pair<std::string, nlohmann::json>> calls_;
  std::string cache_control_ = "no-store";
  std::thread thread_;
};

// The real dispatcher behind the host, as the product's bridge calls it.
TestBridgeHost::CallHandler dispatcher_handler(CommandContext context);

// Interface-only cases: each command answers what the table says; any other is not found.
TestBridgeHost::CallHandler scripted_handler(std::map<std::string, CommandOutcome, std::less<>> answers);

}  // namespace velkor::app::test
