#pragma once

// A unix socket in front of the test engine that passes every byte on both ways and keeps what the
// clients sent, so a test can read the requests as they went over the wire (the engine does not tell
// which query parameters it was given). One thread of its own; stopped and joined on destruction.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velkor::compute_core::container::test {

class RecordingEngineProxy {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  RecordingEngineProxy(const std::filesystem::path& socket, std::string engine_socket)
      : engine_socket_(std::move(engine_socket)),
        acceptor_(io_, boost::asio::local::stream_protocol::endpoint(socket.string())) {
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  RecordingEngineProxy(const RecordingEngineProxy&) = delete;
  RecordingEngineProxy& operator=(const RecordingEngineProxy&) = delete;
  ~RecordingEngineProxy() {
    io_.stop();
    thread_.join();
  }

  // Every byte the clients sent so far (pieces of connections open at once may interleave).
  std::string sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code error;
      auto client = std::make_shared<Socket>(io_);
      co_await acceptor_.async_accept(*client,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error) co_return;
      auto engine = std::make_shared<Socket>(io_);
      engine->connect(boost::asio::local::stream_protocol::endpoint(engine_socket_), error);
      if (error) continue;
      boost::asio::co_spawn(io_, pump(client, engine, true), boost::asio::detached);
      boost::asio::co_spawn(io_, pump(engine, client, false), boost::asio::detached);
    }
  }

  // Copies `from` to `to` until `from` ends, then ends the writing side of `to`.
  boost::asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to, bool record) {
    char buffer[16 * 1024];
    for (;;) {
      boost::system::error_code error;
      const std::size_t read = co_await from->async_read_some(
          boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (read > 0) {
        if (record) {
          std::lock_guard lock(mutex_);
          sent_.append(buffer, read);
        }
        boost::system::error_code write_error;
        co_await boost::asio::async_write(
            *to, boost::asio::buffer(buffer, read),
            boost::asio::redirect_error(boost::asio::use_awaitable, write_error));
        if (write_error) break;
      }
      if (error) break;
    }
    boost::system::error_code ignored;
    to->shutdown(Socket::shutdown_send, ignored);
  }

  std::string engine_socket_;
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string sent_;
};

}  // namespace velkor::compute_core::container::test
