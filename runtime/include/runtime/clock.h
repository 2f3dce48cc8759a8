#pragma once

// The clock that code which waits or expires is given, so tests can drive time by hand instead of
// sleeping. `SystemClock` is the real one; `ManualClock` moves only when told to. Both are
// thread-safe; sleeps may be awaited on any executor and end with operation_aborted when the awaiting
// coroutine is cancelled.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velkor::runtime {

namespace detail {
class Waiter;

// A clock's pending wake-up of a waiter; destroying it calls the wake-up off.
class Alarm {
 public:
  virtual ~Alarm() = default;
};
}  // namespace detail

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual time_point now() const = 0;
  // Wall-clock time in milliseconds since the Unix epoch, for timestamps and expiry stamps.
  virtual std::int64_t unix_ms() const = 0;
  // Completes once now() has reached `deadline` (at once if it already has).
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

  // For Select, which waits on many things with one waiter: wakes `waiter` once now() has reached
  // `deadline` (at once if it already has) unless the answer is destroyed first. `executor` is that
  // of the task that parks on the waiter.
  virtual std::unique_ptr<detail::Alarm> alarm(time_point deadline, std::shared_ptr<detail::Waiter> waiter,
                                               const boost::asio::any_io_executor& executor) = 0;

  // Sleeps for `d` from now; a `d` too large for the clock sleeps until the end of time.
  boost::asio::awaitable<void> sleep_for(duration d);

  // now() + d, held at the clock's limits instead of overflowing.
  time_point deadline_after(duration d) const;
};

class SystemClock final : public Clock {
 public:
  time_point now() const override;
  std::int64_t unix_ms() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  std::unique_ptr<detail::Alarm> alarm(time_point deadline, std::shared_ptr<detail::Waiter> waiter,
                                       const boost::asio::any_io_executor& executor) override;
};

// Time stands still until advance() moves it; sleepers whose deadline has been reached are then
// woken in deadline order (equal deadlines in the order they went to sleep).
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary steady time well away from the epoch, and at `unix_ms` on the wall clock.
  explicit ManualClock(std::int64_t unix_ms = 1'700'000'000'000);

  time_point now() const override;
  std::int64_t unix_ms() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  std::unique_ptr<detail::Alarm> alarm(time_point deadline, std::shared_ptr<detail::Waiter> waiter,
                                       const boost::asio::any_io_executor& executor) override;

  // Moves both clocks forward by `d` (a negative `d` is ignored) and wakes the sleepers now due.
  void advance(duration d);
  // Sets the wall clock only; steady time and sleepers are not affected.
  void set_unix_ms(std::int64_t unix_ms);

  // How many sleeps (and Select alarms) are parked; lets a test wait until a task has gone to sleep
  // before advancing.
  std::size_t sleeper_count() const;
  // The earliest deadline a sleeper is parked on, if any: a test reads the length of a wait from it
  // instead of probing around it, which races with a task that wakes and sleeps again at once.
  std::optional<time_point> next_deadline() const;
  // Every deadline a sleeper is parked on, earliest first: one task's wait among others'.
  std::vector<time_point> deadlines() const;

 private:
  class SleeperAlarm;

  mutable std::mutex mu_;
  time_point now_;
  std::int64_t unix_ms_;
  std::multimap<time_point, std::shared_ptr<detail::Waiter>> sleepers_;
};

}  // namespace velkor::runtime
