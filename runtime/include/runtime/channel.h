#pragma once

// A bounded first-in first-out channel for commands and work items between tasks: many senders,
// one or more receivers, each item delivered to exactly one receiver. Senders wait while the channel
// is full. The receiving side sees the end once every sender is gone and the buffer is drained; the
// sending side fails once every receiver is gone or a receiver closed the channel. Handles are
// thread-safe and may be used from any executor; try_send works from threads outside the runtime.

#include "runtime/detail/waiter.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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

  // Hold mu for these.
  bool send_closed() const { return closed || receivers == 0; }
  bool recv_closed() const { return closed || senders == 0; }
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
      if (state_->send_closed()) {
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::kClosed, std::move(value)});
      }
      if (state_->items.size() >= state_->capacity) {
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::kFull, std::move(value)});
      }
      state_->items.push_back(std::move(value));
    }
    detail::notify_all(state_->mu, state_->recv_waiters);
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

  void adjust(int delta) {
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      state_->senders = delta > 0 ? state_->senders + 1 : state_->senders - 1;
      last = state_->senders == 0;
    }
    if (last) detail::notify_all(state_->mu, state_->recv_waiters);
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
    detail::notify_all(state->mu, state->recv_waiters);
    co_return std::expected<void, SendError<T>>{};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_) { adjust(+1); }
  Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (state_) adjust(-1);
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
    detail::notify_all(state_->mu, state_->send_waiters);
    return result;
  }

  // Waits until recv() would complete (an item is there or the channel has ended), taking nothing.
  boost::asio::awaitable<void> ready() { return ready_impl(state_); }

  // For Select: true when recv() would complete now; otherwise registers `waiter` to be woken when it
  // may, until disarm_ready().
  bool arm_ready(const std::shared_ptr<detail::Waiter>& waiter) {
    return detail::arm_unless_ready(state_->mu, state_->recv_waiters, waiter,
                                    [&] { return !state_->items.empty() || state_->recv_closed(); });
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
    detail::notify_all(state_->mu, state_->send_waiters);
    detail::notify_all(state_->mu, state_->recv_waiters);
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
    if (last) detail::notify_all(state_->mu, state_->send_waiters);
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
    if (item) detail::notify_all(state->mu, state->send_waiters);
    co_return item;
  }

  static boost::asio::awaitable<void> ready_impl(std::shared_ptr<detail::ChannelState<T>> state) {
    co_await detail::park_until(state->mu, state->recv_waiters, [&]() -> std::optional<bool> {
      if (!state->items.empty() || state->recv_closed()) return true;
      return std::nullopt;
    });
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` items (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(capacity, 1));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velkor::runtime
