#pragma once

// A bounded first-in first-out channel for commands and work items between tasks: many senders,
// one or more receivers, each item delivered to exactly one receiver. Senders wait while the channel
// is full. The receiving side sees the end once every sender is gone and the buffer is drained; the
// sending side fails once every receiver is gone or a receiver closed the channel. Handles are
// thread-safe and may be used from any executor; try_send works from threads outside the runtime.
// A dedicated thread outside the runtime may also block on a channel (blocking_recv, recv_for,
// blocking_send_for) or poll a receiver's readiness descriptor beside its other descriptors; those
// calls must never run on a worker of the runtime, whose other tasks they would stall.

#include "runtime/detail/ready_fd.h"
#include "runtime/detail/waiter.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace velkor::runtime {

// Every receiver is gone or the channel was closed; the value comes back.
template <class T>
struct SendError {
  T value;
};

template <class T>
struct TrySendError {
  enum class Kind { kFull, kClosed };
  Kind kind;
  T value;
};

enum class TryRecvError { kEmpty, kClosed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  bool closed = false;
  WaitList recv_waiters;
  WaitList send_waiters;
  // Threads blocked outside the runtime, beside the parked coroutines of the wait lists.
  std::condition_variable recv_cv;
  std::condition_variable send_cv;
  ReadyFds ready_fds;

  // Hold mu for these.
  bool send_closed() const { return closed || receivers == 0; }
  bool recv_closed() const { return closed || senders == 0; }
  bool recv_ready() const { return !items.empty() || recv_closed(); }

  // After a change that may let receivers (items or the end) or senders (room or the end) go on.
  // Readiness descriptors follow the state as it is now, whatever change came first.
  void wake_receivers() { wake(recv_waiters, recv_cv); }
  void wake_senders() { wake(send_waiters, send_cv); }

 private:
  void wake(WaitList& list, std::condition_variable& cv) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mu);
      woken = list.take_all();
      ready_fds.sync(recv_ready());
    }
    cv.notify_all();
    wake_all(std::move(woken));
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { adjust(+1); }
  Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) adjust(-1);
  }

  // Waits for room, then enqueues. Fails, handing the value back, when the channel is closed before
  // there is room. Cancelling the wait drops the value without enqueueing it.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    return send_impl(state_, std::move(value));
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    {
      std::lock_guard lock(state_->mu);
      if (auto refused = push_locked(value)) return std::unexpected(std::move(*refused));
    }
    state_->wake_receivers();
    return {};
  }

  // For a thread outside the runtime: waits for room until `deadline`, then enqueues. Fails with
  // kFull when the deadline passes first and kClosed when the channel closes first, handing the
  // value back either way.
  std::expected<void, TrySendError<T>> blocking_send_for(T value,
                                                         std::chrono::steady_clock::time_point deadline) {
    {
      std::unique_lock lock(state_->mu);
      state_->send_cv.wait_until(
          lock, deadline, [&] { return state_->send_closed() || state_->items.size() < state_->capacity; });
      if (auto refused = push_locked(value)) return std::unexpected(std::move(*refused));
    }
    state_->wake_receivers();
    return {};
  }

  // Every receiver is gone or the channel was closed.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->send_closed();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Enqueues `value` unless the channel is closed or full; hold mu. A refusal carries the value.
  std::optional<TrySendError<T>> push_locked(T& value) {
    if (state_->send_closed()) return TrySendError<T>{TrySendError<T>::Kind::kClosed, std::move(value)};
    if (state_->items.size() >= state_->capacity) {
      return TrySendError<T>{TrySendError<T>::Kind::kFull, std::move(value)};
    }
    state_->items.push_back(std::move(value));
    return std::nullopt;
  }

  void adjust(int delta) {
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      state_->senders = delta > 0 ? state_->senders + 1 : state_->senders - 1;
      last = state_->senders == 0;
    }
    if (last) state_->wake_receivers();
  }

  static boost::asio::awaitable<std::expected<void, SendError<T>>> send_impl(
      std::shared_ptr<detail::ChannelState<T>> state, T value) {
    const bool sent =
        co_await detail::park_until(state->mu, state->send_waiters, [&]() -> std::optional<bool> {
          if (state->send_closed()) return false;
          if (state->items.size() >= state->capacity) return std::nullopt;
          state->items.push_back(std::move(value));
          return true;
        });
    if (!sent) co_return std::unexpected(SendError<T>{std::move(value)});
    state->wake_receivers();
    co_return std::expected<void, SendError<T>>{};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  // A copy is a receiver of its own: it shares the queue, not the readiness descriptor.
  Receiver(const Receiver& other) : state_(other.state_) { adjust(+1); }
  Receiver(Receiver&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), ready_fd_(std::exchange(other.ready_fd_, -1)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(ready_fd_, other.ready_fd_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    if (ready_fd_ >= 0) {
      std::lock_guard lock(state_->mu);
      state_->ready_fds.remove(ready_fd_);
    }
    adjust(-1);
  }

  // The next item; nothing once every sender is gone (or the channel was closed) and the buffer is
  // drained. A cancelled wait takes nothing.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_impl(state_); }

  std::expected<T, TryRecvError> try_recv() {
    std::expected<T, TryRecvError> result = std::unexpected(TryRecvError::kEmpty);
    {
      std::lock_guard lock(state_->mu);
      if (!state_->items.empty()) {
        result = std::move(state_->items.front());
        state_->items.pop_front();
      } else if (state_->recv_closed()) {
        return std::unexpected(TryRecvError::kClosed);
      } else {
        return result;
      }
    }
    state_->wake_senders();
    return result;
  }

  // For a thread outside the runtime: blocks for the next item; nothing once every sender is gone
  // (or the channel was closed) and the buffer is drained.
  std::optional<T> blocking_recv() {
    std::optional<T> item;
    {
      std::unique_lock lock(state_->mu);
      state_->recv_cv.wait(lock, [&] { return state_->recv_ready(); });
      if (state_->items.empty()) return item;
      item.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    state_->wake_senders();
    return item;
  }

  // For a thread outside the runtime: blocks for the next item until `deadline`; kEmpty when the
  // deadline passes first, kClosed at the end of the channel.
  std::expected<T, TryRecvError> recv_for(std::chrono::steady_clock::time_point deadline) {
    std::expected<T, TryRecvError> result = std::unexpected(TryRecvError::kEmpty);
    {
      std::unique_lock lock(state_->mu);
      state_->recv_cv.wait_until(lock, deadline, [&] { return state_->recv_ready(); });
      if (state_->items.empty()) {
        if (state_->recv_closed()) return std::unexpected(TryRecvError::kClosed);
        return result;
      }
      result = std::move(state_->items.front());
      state_->items.pop_front();
    }
    state_->wake_senders();
    return result;
  }

  // This receiver's readiness descriptor (made on first call, closed with the receiver): readable
  // exactly while recv() would complete at once, so a thread can poll() it beside other descriptors
  // and then try_recv(). Reading it is the channel's business, never the caller's.
  std::expected<int, std::error_code> ready_fd() {
    std::lock_guard lock(state_->mu);
    if (ready_fd_ < 0) {
      auto fd = state_->ready_fds.add(state_->recv_ready());
      if (!fd) return fd;
      ready_fd_ = *fd;
    }
    return ready_fd_;
  }

  // Waits until recv() would complete (an item is there or the channel has ended), taking nothing.
  boost::asio::awaitable<void> ready() { return ready_impl(state_); }

  // For Select: true when recv() would complete now; otherwise registers `waiter` to be woken when it
  // may, until disarm_ready().
  bool arm_ready(const std::shared_ptr<detail::Waiter>& waiter) {
    return detail::arm_unless_ready(state_->mu, state_->recv_waiters, waiter,
                                    [&] { return state_->recv_ready(); });
  }
  void disarm_ready(const detail::Waiter* waiter) {
    detail::disarm(state_->mu, state_->recv_waiters, waiter);
  }

  // Refuses further sends; items already queued can still be received.
  void close() {
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->wake_senders();
    state_->wake_receivers();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void adjust(int delta) {
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      state_->receivers = delta > 0 ? state_->receivers + 1 : state_->receivers - 1;
      last = state_->receivers == 0;
    }
    if (last) state_->wake_senders();
  }

  static boost::asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<detail::ChannelState<T>> state) {
    auto item =
        co_await detail::park_until(state->mu, state->recv_waiters, [&]() -> std::optional<std::optional<T>> {
          if (!state->items.empty()) {
            std::optional<T> front(std::move(state->items.front()));
            state->items.pop_front();
            return front;
          }
          if (state->recv_closed()) return std::optional<std::optional<T>>(std::in_place);
          return std::nullopt;
        });
    if (item) state->wake_senders();
    co_return item;
  }

  static boost::asio::awaitable<void> ready_impl(std::shared_ptr<detail::ChannelState<T>> state) {
    co_await detail::park_until(state->mu, state->recv_waiters, [&]() -> std::optional<bool> {
      if (state->recv_ready()) return true;
      return std::nullopt;
    });
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  int ready_fd_ = -1;
};

// A channel holding at most `capacity` items (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(capacity, 1));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velkor::runtime
