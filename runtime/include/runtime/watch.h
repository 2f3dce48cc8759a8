#pragma once

// A watch channel: one writer publishes a whole value, any number of receivers read the latest one
// and wait for newer ones. Receivers see only the latest value, never a history. The channel closes
// when the sender is destroyed. All members are thread-safe; a single receiver object is used by one
// task at a time (copy it to give another task its own).

#include "runtime/detail/waiter.h"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velkor::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
class WatchReceiver {
 public:
  // Copies start from this receiver's seen version.
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;

  // A copy of the latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // A copy of the latest value, marking it seen in the same step.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }

  // Whether a value newer than the last seen one is there.
  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }

  // Whether the sender has published anything since the channel was made: the initial value is a
  // placeholder to readers that must not act on it.
  bool ever_sent() const {
    std::lock_guard lock(state_->mu);
    return state_->version != 0;
  }

  void mark_seen() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
  }

  // Waits for a value newer than the last seen one and marks it seen: true. False once the sender is
  // gone and no unseen value is left. Cancelling the wait marks nothing. The receiver must stay in
  // place until the wait ends.
  boost::asio::awaitable<bool> changed() { return changed_impl(state_, this); }

  // changed() without waiting: true (marked seen) or false as above, nothing while neither holds.
  std::optional<bool> try_changed() {
    std::lock_guard lock(state_->mu);
    return attempt_changed();
  }

  // Waits until changed() would complete, without marking anything seen.
  boost::asio::awaitable<void> ready() { return ready_impl(state_, seen_); }

  // For Select: true when changed() would complete now; otherwise registers `waiter` to be woken when
  // it may, until disarm_ready().
  bool arm_ready(const std::shared_ptr<detail::Waiter>& waiter) {
    return detail::arm_unless_ready(state_->mu, state_->waiters, waiter,
                                    [&] { return state_->version != seen_ || state_->closed; });
  }
  void disarm_ready(const detail::Waiter* waiter) { detail::disarm(state_->mu, state_->waiters, waiter); }

 private:
  template <class>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  // Holds state->mu.
  std::optional<bool> attempt_changed() {
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (state_->closed) return false;
    return std::nullopt;
  }

  static boost::asio::awaitable<bool> changed_impl(std::shared_ptr<detail::WatchState<T>> state,
                                                   WatchReceiver* self) {
    co_return co_await detail::park_until(state->mu, state->waiters,
                                          [self] { return self->attempt_changed(); });
  }

  static boost::asio::awaitable<void> ready_impl(std::shared_ptr<detail::WatchState<T>> state,
                                                 std::uint64_t seen) {
    co_await detail::park_until(state->mu, state->waiters, [&]() -> std::optional<bool> {
      if (state->version != seen || state->closed) return true;
      return std::nullopt;
    });
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes the receivers, whether or not any exist.
  void send(T value) { send_replace(std::move(value)); }

  // Replaces the value and answers the previous one.
  T send_replace(T value) {
    {
      std::lock_guard lock(state_->mu);
      std::swap(state_->value, value);
      ++state_->version;
    }
    detail::notify_all(state_->mu, state_->waiters);
    return value;
  }

  // Lets `modify` change the value in place under the channel's lock (so it must not use the channel
  // itself); only when it answers true is the new version published and are receivers woken.
  template <class F>
  requires std::same_as < std::invoke_result_t<F&, T&>,
  bool > bool send_if_modified(F modify) {
    {
      std::lock_guard lock(state_->mu);
      if (!modify(state_->value)) return false;
      ++state_->version;
    }
    detail::notify_all(state_->mu, state_->waiters);
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mu);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    detail::notify_all(state_->mu, state_->waiters);
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A watch channel holding `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state, 0);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace velkor::runtime
