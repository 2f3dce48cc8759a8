// The HTTP engine under every HttpClient: one libcurl multi handle per io_context, driven by that
// context's reactor. Curl tells the engine which sockets to watch and when to wake it; the engine
// waits on them with Asio and hands readiness back to curl, so a transfer holds no thread while it
// waits. All clients of a context share the engine, hence its connection cache, its DNS cache and
// its TLS sessions.
//
// Every call into curl's multi interface, and every callback curl makes, runs on the engine's strand:
// the run time's io_context has several threads, and a multi handle is not thread-safe.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/curl_transfer.h"

namespace velkor::client_core::http_detail {

class CurlEngine final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit CurlEngine(boost::asio::io_context& io);
  ~CurlEngine() override;

  // The engine of the io_context behind `executor`; null when there is no io_context behind it.
  static CurlEngine* of(const boost::asio::any_io_executor& executor);

  // Any thread. Starts the transfer; its `done` is called once, from the strand.
  void start(std::shared_ptr<Transfer> transfer);
  // Any thread. Ends the transfer with "request cancelled" unless it has finished already.
  void cancel(std::shared_ptr<Transfer> transfer);
  // Any thread. Lets a transfer paused by its body stream read on.
  void resume(std::weak_ptr<Transfer> transfer);

 private:
  struct Socket;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  void shutdown() override;

  // On the strand.
  void begin(const std::shared_ptr<Transfer>& transfer);
  void abandon(const std::shared_ptr<Transfer>& transfer);
  void act(curl_socket_t fd, int events);
  void collect_finished();
  void finish(const std::shared_ptr<Transfer>& transfer, TransferResult result);
  void watch(const std::shared_ptr<Socket>& socket);
  void wait_on(const std::shared_ptr<Socket>& socket, bool for_reading);
  void set_timer(long timeout_ms);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* engine, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* engine);

  Strand strand_;
  boost::asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  bool usable_ = false;
  bool shutting_down_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

}  // namespace velkor::client_core::http_detail
