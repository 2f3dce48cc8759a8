#pragma once

// A biased select for task loops: branches are checked in the order they were added and the first
// that is ready runs its handler; the others are left as they were. Waiting never consumes: each
// branch first waits until it is ready without taking anything, then the branches are polled in
// order and only the winner takes its item, so a losing channel branch loses no item. Build the
// Select afresh for each pass of a loop and run() it on the task that owns the branches' receivers;
// that task must run on a strand (every task started with spawn() does), because the branch waits run
// on its executor and are cancelled from it.
//
//   Select select;
//   select.on(branch::cancelled(shutdown), [&] { stop = true; })
//       .on(branch::recv(commands), [&](std::optional<Command> c) -> boost::asio::awaitable<void> { ... })
//       .on(branch::deadline(*clock, refresh_at), [&] { ... });
//   co_await select.run();

#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/interval.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::runtime {

// What Select needs of a branch: wait() completes once the branch is ready and takes nothing (it
// must be safe to cancel); poll() takes the branch's value if it is ready, without waiting.
template <class S>
concept SelectSource = requires(S& s) {
  { s.wait() } -> std::same_as<boost::asio::awaitable<void>>;
  {s.poll()};
};

template <class S>
using SelectValue = typename decltype(std::declval<S&>().poll())::value_type;

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Adds a branch after the ones already added. `handler` takes the branch's value (nothing for
  // branches without one) and returns void or awaitable<void>.
  template <SelectSource Source, class Handler>
  Select& on(Source source, Handler handler) {
    branches_.push_back(std::make_unique<Branch<Source, Handler>>(std::move(source), std::move(handler)));
    return *this;
  }

  // Waits until a branch is ready, runs the handler of the first ready one in order and answers its
  // position. With no branches it waits until cancelled.
  boost::asio::awaitable<std::size_t> run();

 private:
  struct BranchBase {
    virtual ~BranchBase() = default;
    virtual boost::asio::awaitable<void> wait() = 0;
    virtual bool poll() = 0;
    virtual boost::asio::awaitable<void> fire() = 0;
  };

  template <class Source, class Handler>
  struct Branch final : BranchBase {
    using Value = SelectValue<Source>;
    Branch(Source s, Handler h) : source(std::move(s)), handler(std::move(h)) {}

    boost::asio::awaitable<void> wait() override { return source.wait(); }
    bool poll() override {
      taken = source.poll();
      return taken.has_value();
    }
    boost::asio::awaitable<void> fire() override {
      if constexpr (std::is_same_v<Value, std::monostate>) {
        if constexpr (std::is_void_v<std::invoke_result_t<Handler&>>) {
          handler();
        } else {
          co_await handler();
        }
      } else {
        if constexpr (std::is_void_v<std::invoke_result_t<Handler&, Value&&>>) {
          handler(std::move(*taken));
        } else {
          co_await handler(std::move(*taken));
        }
      }
    }

    Source source;
    Handler handler;
    std::optional<Value> taken;
  };

  std::vector<std::unique_ptr<BranchBase>> branches_;
};

// Branch sources. Each refers to its primitive, which must outlive the Select.
namespace branch {

class Cancelled {
 public:
  explicit Cancelled(CancellationToken token) : token_(std::move(token)) {}
  boost::asio::awaitable<void> wait() { return token_.cancelled(); }
  std::optional<std::monostate> poll() {
    if (token_.is_cancelled()) return std::monostate{};
    return std::nullopt;
  }

 private:
  CancellationToken token_;
};
inline Cancelled cancelled(CancellationToken token) {
  return Cancelled(std::move(token));
}

// Ready once the clock reaches `deadline`.
class Deadline {
 public:
  Deadline(Clock& clock, Clock::time_point deadline) : clock_(&clock), deadline_(deadline) {}
  boost::asio::awaitable<void> wait() { return clock_->sleep_until(deadline_); }
  std::optional<std::monostate> poll() {
    if (clock_->now() >= deadline_) return std::monostate{};
    return std::nullopt;
  }

 private:
  Clock* clock_;
  Clock::time_point deadline_;
};
inline Deadline deadline(Clock& clock, Clock::time_point at) {
  return Deadline(clock, at);
}

// Gives the tick's scheduled time.
class Tick {
 public:
  explicit Tick(Interval& interval) : interval_(&interval) {}
  boost::asio::awaitable<void> wait() { return interval_->ready(); }
  std::optional<Clock::time_point> poll() { return interval_->try_tick(); }

 private:
  Interval* interval_;
};
inline Tick tick(Interval& interval) {
  return Tick(interval);
}

// Gives the item, or nothing once the channel has ended.
template <class T>
class Recv {
 public:
  explicit Recv(Receiver<T>& rx) : rx_(&rx) {}
  boost::asio::awaitable<void> wait() { return rx_->ready(); }
  std::optional<std::optional<T>> poll() {
    auto r = rx_->try_recv();
    if (r) return std::optional<T>(std::move(*r));
    if (r.error() == TryRecvError::kClosed) return std::optional<std::optional<T>>(std::in_place);
    return std::nullopt;
  }

 private:
  Receiver<T>* rx_;
};
template <class T>
Recv<T> recv(Receiver<T>& rx) {
  return Recv<T>(rx);
}

// Gives what BroadcastReceiver::recv() would.
template <class T>
class BroadcastRecv {
 public:
  explicit BroadcastRecv(BroadcastReceiver<T>& rx) : rx_(&rx) {}
  boost::asio::awaitable<void> wait() { return rx_->ready(); }
  std::optional<std::expected<T, BroadcastRecvError>> poll() {
    auto r = rx_->try_recv();
    if (r) return std::expected<T, BroadcastRecvError>(std::move(*r));
    if (const auto* lagged = std::get_if<Lagged>(&r.error())) {
      return std::expected<T, BroadcastRecvError>(std::unexpected(*lagged));
    }
    if (std::holds_alternative<Closed>(r.error())) {
      return std::expected<T, BroadcastRecvError>(std::unexpected(Closed{}));
    }
    return std::nullopt;
  }

 private:
  BroadcastReceiver<T>* rx_;
};
template <class T>
BroadcastRecv<T> recv(BroadcastReceiver<T>& rx) {
  return BroadcastRecv<T>(rx);
}

// Gives what OneshotReceiver::recv() would.
template <class T>
class OneshotRecv {
 public:
  explicit OneshotRecv(OneshotReceiver<T>& rx) : rx_(&rx) {}
  boost::asio::awaitable<void> wait() { return rx_->ready(); }
  std::optional<std::expected<T, OneshotError>> poll() {
    auto r = rx_->try_recv();
    if (r) return std::expected<T, OneshotError>(std::move(*r));
    if (r.error() == OneshotTryError::kSenderDropped) {
      return std::expected<T, OneshotError>(std::unexpected(OneshotError::kSenderDropped));
    }
    return std::nullopt;
  }

 private:
  OneshotReceiver<T>* rx_;
};
template <class T>
OneshotRecv<T> recv(OneshotReceiver<T>& rx) {
  return OneshotRecv<T>(rx);
}

// Gives what WatchReceiver::changed() would: true for a new value (marked seen), false once the
// sender is gone.
template <class T>
class Changed {
 public:
  explicit Changed(WatchReceiver<T>& rx) : rx_(&rx) {}
  boost::asio::awaitable<void> wait() { return rx_->ready(); }
  std::optional<bool> poll() { return rx_->try_changed(); }

 private:
  WatchReceiver<T>* rx_;
};
template <class T>
Changed<T> changed(WatchReceiver<T>& rx) {
  return Changed<T>(rx);
}

// Runs `factory()` while waiting. Unlike the other sources this one consumes: if another branch wins
// the same pass, the awaitable's result is dropped, and the factory is called again on every wait.
// Use it for awaitables whose result may be lost (or that never finish).
template <class F>
class Completes {
 public:
  using Result = typename decltype(std::declval<F&>()())::value_type;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

  explicit Completes(F factory) : factory_(std::move(factory)) {}
  boost::asio::awaitable<void> wait() { return wait_impl(this); }
  std::optional<Value> poll() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::exchange(result_, std::nullopt);
  }

 private:
  static boost::asio::awaitable<void> wait_impl(Completes* self) {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<Result>) {
        co_await self->factory_();
        self->result_.emplace();
      } else {
        self->result_.emplace(co_await self->factory_());
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) co_return;
    // A loser's cancellation is not the branch's outcome; anything else is, and poll() rethrows it.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(error);
    self->error_ = error;
  }

  F factory_;
  std::optional<Value> result_;
  std::exception_ptr error_;
};
template <class F>
Completes<F> completes(F factory) {
  return Completes<F>(std::move(factory));
}

}  // namespace branch

}  // namespace velkor::runtime
