#pragma once

// A one-shot channel: one value, sent once, received once; typically the reply to a request sent
// over another channel. The receiver learns when the sender was dropped without sending. Both ends
// are thread-safe; the sender may be used from threads outside the runtime.

#include "runtime/detail/waiter.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velkor::runtime {

enum class OneshotError {
  // The sender was dropped without sending, or the value was already received.
  kSenderDropped,
};

enum class OneshotTryError { kEmpty, kSenderDropped };

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Sends the value and spends the sender. The value comes back when the receiver is gone or the
  // sender was already spent.
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    auto state = std::exchange(state_, nullptr);
    {
      std::lock_guard lock(state->mu);
      state->sender_alive = false;
      if (!state->receiver_alive) return std::unexpected(std::move(value));
      state->value.emplace(std::move(value));
    }
    detail::notify_all(state->mu, state->waiters);
    return {};
  }

  // The receiver is gone; nobody would get a value.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_alive = false;
    }
    detail::notify_all(state_->mu, state_->waiters);
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value once sent; sender_dropped if the sender went away without sending. A cancelled wait
  // takes nothing.
  boost::asio::awaitable<std::expected<T, OneshotError>> recv() { return recv_impl(state_); }

  std::expected<T, OneshotTryError> try_recv() {
    std::lock_guard lock(state_->mu);
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    if (!state_->sender_alive) return std::unexpected(OneshotTryError::kSenderDropped);
    return std::unexpected(OneshotTryError::kEmpty);
  }

  // Waits until recv() would complete, taking nothing.
  boost::asio::awaitable<void> ready() { return ready_impl(state_); }

  // For Select: true when recv() would complete now; otherwise registers `waiter` to be woken when it
  // may, until disarm_ready().
  bool arm_ready(const std::shared_ptr<detail::Waiter>& waiter) {
    return detail::arm_unless_ready(state_->mu, state_->waiters, waiter,
                                    [&] { return state_->value.has_value() || !state_->sender_alive; });
  }
  void disarm_ready(const detail::Waiter* waiter) { detail::disarm(state_->mu, state_->waiters, waiter); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    // The state may die with this handle: unlock before letting it go.
    auto state = std::exchange(state_, nullptr);
    std::optional<T> unreceived;
    std::lock_guard lock(state->mu);
    state->receiver_alive = false;
    unreceived = std::move(state->value);
    state->value.reset();
  }

  static boost::asio::awaitable<std::expected<T, OneshotError>> recv_impl(
      std::shared_ptr<detail::OneshotState<T>> state) {
    co_return co_await detail::park_until(
        state->mu, state->waiters, [&]() -> std::optional<std::expected<T, OneshotError>> {
          if (state->value) {
            std::expected<T, OneshotError> r(std::move(*state->value));
            state->value.reset();
            return r;
          }
          if (!state->sender_alive) {
            return std::expected<T, OneshotError>(std::unexpected(OneshotError::kSenderDropped));
          }
          return std::nullopt;
        });
  }

  static boost::asio::awaitable<void> ready_impl(std::shared_ptr<detail::OneshotState<T>> state) {
    co_await detail::park_until(state->mu, state->waiters, [&]() -> std::optional<bool> {
      if (state->value || !state->sender_alive) return true;
      return std::nullopt;
    });
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace velkor::runtime
