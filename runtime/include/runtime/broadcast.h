#pragma once

// A broadcast channel for streams that several consumers follow (encoded frames, cursor, audio,
// clipboard): every receiver gets every item in order, as a copy. The channel keeps the last
// `capacity` items; a receiver that falls further behind loses the oldest ones and is told how many
// once. Sending never waits, so producers may send from any thread, including threads outside the
// runtime. A single receiver object is used by one task at a time.

#include "runtime/detail/waiter.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::runtime {

// The receiver fell behind; `count` items were lost and it continues with the oldest kept item.
struct Lagged {
  std::uint64_t count;
};
// Every sender is gone and the receiver has had every item.
struct Closed {};
// Nothing to receive yet.
struct Empty {};

using BroadcastRecvError = std::variant<Lagged, Closed>;
using BroadcastTryRecvError = std::variant<Empty, Lagged, Closed>;

// Nobody was subscribed; the value comes back.
template <class T>
struct BroadcastSendError {
  T value;
};

namespace detail {

template <class T>
struct BroadcastState {
  struct Slot {
    std::uint64_t seq = 0;
    std::optional<T> value;
    // Receivers that have not taken this item yet; the value is dropped when it reaches zero.
    std::size_t remaining = 0;
  };
  explicit BroadcastState(std::size_t capacity) : slots(capacity) {}

  std::mutex mu;
  std::vector<Slot> slots;
  // Items [head, tail) are kept.
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;
  // Producers waiting for a receiver (Select's branch::subscribed), woken by every subscription.
  WaitList subscription_waiters;

  Slot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }
};

}  // namespace detail

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity);

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::exchange(other.state_, nullptr);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { leave(); }

  // The next item, Lagged once after falling behind, Closed at the end. A cancelled wait takes
  // nothing. The receiver must stay in place until the wait ends.
  boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() { return recv_impl(state_, this); }

  std::expected<T, BroadcastTryRecvError> try_recv() {
    std::lock_guard lock(state_->mu);
    auto r = attempt();
    if (!r) return std::unexpected(Empty{});
    if (*r) return std::move(**r);
    return std::visit([](auto e) { return std::expected<T, BroadcastTryRecvError>(std::unexpected(e)); },
                      r->error());
  }

  // How far this receiver is behind the sender: items sent that it has not taken, counting those it
  // has already lost to a lag. Lets a slow consumer see its backlog and shed it.
  std::uint64_t queued() const {
    std::lock_guard lock(state_->mu);
    return state_->tail - next_;
  }

  // Waits until recv() would complete, taking nothing.
  boost::asio::awaitable<void> ready() { return ready_impl(state_, next_); }

  // For Select: true when recv() would complete now; otherwise registers `waiter` to be woken when it
  // may, until disarm_ready().
  bool arm_ready(const std::shared_ptr<detail::Waiter>& waiter) {
    return detail::arm_unless_ready(state_->mu, state_->waiters, waiter,
                                    [&] { return next_ != state_->tail || state_->senders == 0; });
  }
  void disarm_ready(const detail::Waiter* waiter) { detail::disarm(state_->mu, state_->waiters, waiter); }

 private:
  friend class BroadcastSender<T>;

  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  // Holds state_->mu.
  std::optional<std::expected<T, BroadcastRecvError>> attempt() {
    auto& st = *state_;
    if (next_ < st.head) {
      const auto lost = st.head - next_;
      next_ = st.head;
      return std::unexpected(BroadcastRecvError(Lagged{lost}));
    }
    if (next_ < st.tail) {
      auto& slot = st.slot(next_++);
      if (--slot.remaining == 0) {
        T value = std::move(*slot.value);
        slot.value.reset();
        return value;
      }
      return *slot.value;
    }
    if (st.senders == 0) return std::unexpected(BroadcastRecvError(Closed{}));
    return std::nullopt;
  }

  void leave() {
    if (!state_) return;
    // The state may die with this handle: unlock before letting it go.
    auto state = std::exchange(state_, nullptr);
    std::lock_guard lock(state->mu);
    for (auto seq = std::max(next_, state->head); seq < state->tail; ++seq) {
      auto& slot = state->slot(seq);
      if (--slot.remaining == 0) slot.value.reset();
    }
    --state->receivers;
  }

  static boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv_impl(
      std::shared_ptr<detail::BroadcastState<T>> state, BroadcastReceiver* self) {
    co_return co_await detail::park_until(state->mu, state->waiters, [self] { return self->attempt(); });
  }

  static boost::asio::awaitable<void> ready_impl(std::shared_ptr<detail::BroadcastState<T>> state,
                                                 std::uint64_t next) {
    co_await detail::park_until(state->mu, state->waiters, [&]() -> std::optional<bool> {
      if (next != state->tail || state->senders == 0) return true;
      return std::nullopt;
    });
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) detail::notify_all(state_->mu, state_->waiters);
  }

  // Sends to every current receiver and answers how many there are; with none, the value comes back.
  std::expected<std::size_t, BroadcastSendError<T>> send(T value) {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mu);
      auto& st = *state_;
      receivers = st.receivers;
      if (receivers == 0) return std::unexpected(BroadcastSendError<T>{std::move(value)});
      // Full: the oldest item makes room; receivers that had not taken it see Lagged.
      if (st.tail - st.head == st.slots.size()) ++st.head;
      auto& slot = st.slot(st.tail);
      slot.seq = st.tail;
      slot.value = std::move(value);
      slot.remaining = receivers;
      ++st.tail;
    }
    detail::notify_all(state_->mu, state_->waiters);
    return receivers;
  }

  // A receiver that starts with the next item sent.
  BroadcastReceiver<T> subscribe() const {
    std::uint64_t next = 0;
    {
      std::lock_guard lock(state_->mu);
      ++state_->receivers;
      next = state_->tail;
    }
    detail::notify_all(state_->mu, state_->subscription_waiters);
    return BroadcastReceiver<T>(state_, next);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

  // For Select: true when anyone receives; otherwise registers `waiter` to be woken at the next
  // subscription, until disarm_ready().
  bool arm_ready(const std::shared_ptr<detail::Waiter>& waiter) const {
    return detail::arm_unless_ready(state_->mu, state_->subscription_waiters, waiter,
                                    [&] { return state_->receivers != 0; });
  }
  void disarm_ready(const detail::Waiter* waiter) const {
    detail::disarm(state_->mu, state_->subscription_waiters, waiter);
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A broadcast keeping the last `capacity` items (at least one), with one receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  BroadcastSender<T> sender(std::make_shared<detail::BroadcastState<T>>(std::max<std::size_t>(capacity, 1)));
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace velkor::runtime
