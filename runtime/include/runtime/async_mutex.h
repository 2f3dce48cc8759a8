#pragma once

// An asynchronous mutex around a value: a task waits for the lock without blocking its thread and may
// hold it across waits (network requests, joins). Unlocking happens when the guard is destroyed.
// A wait for the lock can be cancelled through the awaiting coroutine's cancellation slot; a cancelled
// wait takes nothing. Waiters are not queued in order: whoever asks first after an unlock gets it.
// The mutex must outlive its guards; it is neither copyable nor movable.

#include "runtime/detail/waiter.h"

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace velkor::runtime {

namespace detail {

struct AsyncLockState {
  std::mutex mu;
  bool locked = false;
  WaitList waiters;
};

// Owns one acquisition of an AsyncLockState; releases it when destroyed.
class AsyncLockHold {
 public:
  AsyncLockHold() = default;
  explicit AsyncLockHold(AsyncLockState* state) : state_(state) {}
  AsyncLockHold(AsyncLockHold&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  AsyncLockHold& operator=(AsyncLockHold&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  AsyncLockHold(const AsyncLockHold&) = delete;
  AsyncLockHold& operator=(const AsyncLockHold&) = delete;
  ~AsyncLockHold() { release(); }

  bool holds() const { return state_ != nullptr; }
  void release();

 private:
  AsyncLockState* state_ = nullptr;
};

boost::asio::awaitable<AsyncLockHold> acquire(AsyncLockState& state);
AsyncLockHold try_acquire(AsyncLockState& state);

}  // namespace detail

template <class T>
class AsyncMutex;

// Access to the protected value while the lock is held. Move-only; destroying it (or unlock())
// releases the lock and lets one of the waiters in.
template <class T>
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept = default;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

  // Releases the lock before the guard goes away; the guard must not be used afterwards.
  void unlock() {
    hold_.release();
    value_ = nullptr;
  }

 private:
  friend class AsyncMutex<T>;
  AsyncMutexGuard(detail::AsyncLockHold hold, T* value) : hold_(std::move(hold)), value_(value) {}

  detail::AsyncLockHold hold_;
  T* value_;
};

template <class T>
class AsyncMutex {
 public:
  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is free and takes it.
  boost::asio::awaitable<AsyncMutexGuard<T>> lock() {
    auto hold = co_await detail::acquire(state_);
    co_return AsyncMutexGuard<T>(std::move(hold), &value_);
  }

  // Takes the lock when it is free right now; nothing otherwise.
  std::optional<AsyncMutexGuard<T>> try_lock() {
    auto hold = detail::try_acquire(state_);
    if (!hold.holds()) return std::nullopt;
    return AsyncMutexGuard<T>(std::move(hold), &value_);
  }

 private:
  detail::AsyncLockState state_;
  T value_{};
};

}  // namespace velkor::runtime
