#include "http/curl_engine.h"

#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "runtime/detail/waiter.h"

namespace velkor::client_core::http_detail {

namespace asio = boost::asio;

// A socket curl asked the engine to watch. The descriptor only borrows the file descriptor: curl
// opens and closes it, and says CURL_POLL_REMOVE before it closes it.
struct CurlEngine::Socket {
  Socket(const Strand& strand, curl_socket_t fd) : descriptor(strand), fd(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { forget(); }

  // Stops watching (pending waits end with operation_aborted) and hands the descriptor back.
  void forget() {
    active = false;
    if (descriptor.is_open()) descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  const curl_socket_t fd;
  int wanted = CURL_POLL_NONE;
  bool reading = false;  // a wait for reading is pending
  bool writing = false;  // a wait for writing is pending
  bool active = true;
};

CurlEngine::CurlEngine(asio::io_context& io)
    : asio::execution_context::service(io), strand_(asio::make_strand(io)), timer_(strand_) {
  if (!global_init()) return;
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  if (multi_ == nullptr || share_ == nullptr) return;
  bool ok = curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::on_socket) == CURLM_OK;
  ok = ok && curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this) == CURLM_OK;
  ok = ok && curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::on_timer) == CURLM_OK;
  ok = ok && curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this) == CURLM_OK;
  // Connections stay in the multi handle's cache; names and TLS sessions are shared as well, so a
  // new connection to a known server skips the lookup and the full handshake.
  ok = ok && curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  ok = ok && curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  usable_ = ok;
}

CurlEngine::~CurlEngine() {
  // The io_context calls shutdown() first; this only covers an engine that never ran.
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

CurlEngine* CurlEngine::of(const asio::any_io_executor& executor) {
  asio::io_context* io = runtime::detail::io_context_of(executor);
  if (io == nullptr) return nullptr;
  return &asio::use_service<CurlEngine>(*io);
}

void CurlEngine::start(std::shared_ptr<Transfer> transfer) {
  asio::post(strand_, [this, transfer = std::move(transfer)] { begin(transfer); });
}

void CurlEngine::cancel(std::shared_ptr<Transfer> transfer) {
  transfer->cancelled.store(true);
  asio::post(strand_, [this, transfer = std::move(transfer)] { abandon(transfer); });
}

void CurlEngine::resume(std::weak_ptr<Transfer> weak) {
  asio::post(strand_, [this, weak = std::move(weak)] {
    const auto transfer = weak.lock();
    if (!transfer || transfer->phase != Transfer::Phase::kRunning) return;
    // Delivers the piece the receiver refused, then reads on.
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    collect_finished();
  });
}

void CurlEngine::shutdown() {
  // The io_context is going away and runs no handler any more: end every transfer without an answer.
  // The awaiting tasks' handlers are destroyed last, after curl is done with everything.
  shutting_down_ = true;
  timer_.cancel();
  std::vector<std::move_only_function<void(TransferResult)>> orphaned;
  for (auto& [easy, transfer] : running_) {
    curl_multi_remove_handle(multi_, easy);
    release_handle(*transfer);
    transfer->phase = Transfer::Phase::kFinished;
    if (transfer->request.body_stream) BodyStreamAccess::attach(*transfer->request.body_stream, nullptr);
    orphaned.push_back(std::move(transfer->done));
  }
  running_.clear();
  for (auto& [fd, socket] : sockets_) socket->forget();
  sockets_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  if (share_ != nullptr) curl_share_cleanup(share_);
  share_ = nullptr;
  orphaned.clear();
}

void CurlEngine::begin(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->phase != Transfer::Phase::kWaiting) return;
  if (transfer->cancelled.load()) return finish(transfer, common::fail(HttpErrorKind::kCancelled));
  if (!usable_)
    return finish(transfer, common::fail(HttpErrorKind::kFailed, "the HTTP engine could not be set up"));
  if (auto prepared = prepare(*transfer, share_); !prepared) {
    return finish(transfer, common::fail(HttpErrorKind::kFailed, std::move(prepared.error())));
  }
  if (transfer->request.body_stream) {
    BodyStreamAccess::attach(*transfer->request.body_stream,
                             [this, weak = std::weak_ptr<Transfer>(transfer)] { resume(weak); });
  }
  transfer->phase = Transfer::Phase::kRunning;
  running_.emplace(transfer->easy, transfer);
  if (const CURLMcode added = curl_multi_add_handle(multi_, transfer->easy); added != CURLM_OK) {
    running_.erase(transfer->easy);
    release_handle(*transfer);
    return finish(transfer,
                  common::fail(HttpErrorKind::kFailed,
                               "cannot start the HTTP transfer: " + std::string(curl_multi_strerror(added))));
  }
}

void CurlEngine::abandon(const std::shared_ptr<Transfer>& transfer) {
  // A transfer still waiting may not have its completion yet: `begin`, always queued behind the
  // completion, sees the flag and ends it.
  if (transfer->phase != Transfer::Phase::kRunning) return;
  curl_multi_remove_handle(multi_, transfer->easy);
  running_.erase(transfer->easy);
  release_handle(*transfer);
  finish(transfer, common::fail(HttpErrorKind::kCancelled));
}

void CurlEngine::finish(const std::shared_ptr<Transfer>& transfer, TransferResult result) {
  transfer->phase = Transfer::Phase::kFinished;
  if (transfer->request.body_stream) BodyStreamAccess::attach(*transfer->request.body_stream, nullptr);
  auto done = std::move(transfer->done);
  if (done) done(std::move(result));
}

void CurlEngine::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collect_finished();
}

void CurlEngine::collect_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message is gone once its handle leaves the multi handle: read it first.
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    const auto found = running_.find(easy);
    if (found == running_.end()) continue;
    const std::shared_ptr<Transfer> transfer = std::move(found->second);
    running_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    finish(transfer, conclude(*transfer, code));
  }
}

int CurlEngine::on_socket(CURL*, curl_socket_t fd, int what, void* engine_data, void*) {
  auto& engine = *static_cast<CurlEngine*>(engine_data);
  if (what == CURL_POLL_REMOVE) {
    if (const auto found = engine.sockets_.find(fd); found != engine.sockets_.end()) {
      found->second->forget();
      engine.sockets_.erase(found);
    }
    return 0;
  }
  if (engine.shutting_down_) return 0;
  std::shared_ptr<Socket>& socket = engine.sockets_[fd];
  if (!socket) {
    auto watched = std::make_shared<Socket>(engine.strand_, fd);
    boost::system::error_code ec;
    watched->descriptor.assign(fd, ec);
    if (ec) {
      // Unwatchable: curl fails the transfers on this socket.
      engine.sockets_.erase(fd);
      return -1;
    }
    socket = std::move(watched);
  }
  socket->wanted = what;
  engine.watch(socket);
  return 0;
}

int CurlEngine::on_timer(CURLM*, long timeout_ms, void* engine_data) {
  auto& engine = *static_cast<CurlEngine*>(engine_data);
  if (!engine.shutting_down_) engine.set_timer(timeout_ms);
  return 0;
}

void CurlEngine::watch(const std::shared_ptr<Socket>& socket) {
  if ((socket->wanted & CURL_POLL_IN) != 0 && !socket->reading) wait_on(socket, true);
  if ((socket->wanted & CURL_POLL_OUT) != 0 && !socket->writing) wait_on(socket, false);
}

void CurlEngine::wait_on(const std::shared_ptr<Socket>& socket, bool for_reading) {
  (for_reading ? socket->reading : socket->writing) = true;
  const auto kind =
      for_reading ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
  socket->descriptor.async_wait(kind, [this, socket, for_reading](boost::system::error_code ec) {
    (for_reading ? socket->reading : socket->writing) = false;
    if (!socket->active || ec == asio::error::operation_aborted) return;
    // Curl may have stopped wanting this direction while the wait was pending.
    if ((socket->wanted & (for_reading ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
    const int events = ec ? CURL_CSELECT_ERR : (for_reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    act(socket->fd, events);
    if (socket->active) watch(socket);
  });
}

void CurlEngine::set_timer(long timeout_ms) {
  if (timeout_ms < 0) {
    timer_.cancel();
    return;
  }
  // Zero means "as soon as possible", but never from inside the callback: the wait completes later.
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    act(CURL_SOCKET_TIMEOUT, 0);
  });
}

}  // namespace velkor::client_core::http_detail
