#pragma once
// An asynchronous read-write lock without data: many readers at once or one writer, each holding it
// across waits without blocking a thread. Guards release when destroyed. A wait for the lock can be
// cancelled through the awaiting coroutine's cancellation slot; a cancelled wait takes nothing.
// Waiters are not queued in order. The lock must outlive its guards; it is neither copyable nor
// movable.

#include "runtime/detail/waiter.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace velkor::runtime {

class AsyncRwLock {
 public:
  // One hold of the lock, shared (read) or exclusive (write); move-only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool exclusive() const { return exclusive_; }
    // Lets go before the guard goes away.
    void release() {
      if (auto* lock = std::exchange(lock_, nullptr)) lock->release(exclusive_);
    }

   private:
    friend class AsyncRwLock;
    Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    AsyncRwLock* lock_;
    bool exclusive_;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waits until no writer holds the lock, then holds it shared.
  boost::asio::awaitable<Guard> read() {
    co_return co_await detail::park_until(mu_, waiters_, [this]() -> std::optional<Guard> {
      if (writer_) return std::nullopt;
      ++readers_;
      return std::optional<Guard>(Guard(this, false));
    });
  }

  // Waits until nobody holds the lock, then holds it alone.
  boost::asio::awaitable<Guard> write() {
    co_return co_await detail::park_until(mu_, waiters_, [this]() -> std::optional<Guard> {
      if (writer_ || readers_ > 0) return std::nullopt;
      writer_ = true;
      return std::optional<Guard>(Guard(this, true));
    });
  }

  std::optional<Guard> try_read() {
    std::lock_guard lock(mu_);
    if (writer_) return std::nullopt;
    ++readers_;
    return Guard(this, false);
  }

  std::optional<Guard> try_write() {
    std::lock_guard lock(mu_);
    if (writer_ || readers_ > 0) return std::nullopt;
    writer_ = true;
    return Guard(this, true);
  }

 private:
  void release(bool exclusive) {
    {
      std::lock_guard lock(mu_);
      if (exclusive) {
        writer_ = false;
      } else {
        --readers_;
      }
    }
    // Every waiter retries; those that cannot take the lock park again.
    detail::notify_all(mu_, waiters_);
  }

  std::mutex mu_;
  detail::WaitList waiters_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace velkor::runtime
