/*
 * Supplies the time and timed waits in two forms: one reads the system's clocks and waits on asio
 * timers, the other stands still until advance() moves it. Both let a coroutine sleep until a
 * deadline, or wake a given waiter through an alarm that is withdrawn by destroying it. The manual
 * clock keeps its time and its sleepers under one mutex, so a sleeper is either listed before an
 * advance or sees the time that advance set.
 */
#include "runtime/clock.h"

#include "runtime/detail/waiter.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace velkor::runtime {

Clock::time_point Clock::deadline_after(duration d) const {
  const auto start = now();
  if (d <= duration::zero()) return start;
  // Compares with the room left before adding, because the addition itself could overflow: a huge
  // duration gives the latest time point instead of wrapping into the past.
  if (d > time_point::max() - start) return time_point::max();
  return start + d;
}

boost::asio::awaitable<void> Clock::sleep_for(duration d) {
  co_await sleep_until(deadline_after(d));
}

Clock::time_point SystemClock::now() const {
  return std::chrono::steady_clock::now();
}

std::int64_t SystemClock::unix_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

boost::asio::awaitable<void> SystemClock::sleep_until(time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace {

// Destroying the timer cancels its wait, whose handler then drops the waiter unwoken.
class TimerAlarm final : public detail::Alarm {
 public:
  TimerAlarm(const boost::asio::any_io_executor& executor, Clock::time_point deadline,
             std::shared_ptr<detail::Waiter> waiter)
      : timer_(executor, deadline) {
    timer_.async_wait([waiter = std::move(waiter)](const boost::system::error_code& ec) mutable {
      if (!ec) detail::wake(std::move(waiter));
    });
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<detail::Alarm> SystemClock::alarm(time_point deadline, std::shared_ptr<detail::Waiter> waiter,
                                                  const boost::asio::any_io_executor& executor) {
  return std::make_unique<TimerAlarm>(executor, deadline, std::move(waiter));
}

// A steady start far from zero keeps `now() - some_duration` arithmetic in tests away from the
// clock's lower limit.
ManualClock::ManualClock(std::int64_t unix_ms)
    : now_(time_point{} + std::chrono::hours(24)), unix_ms_(unix_ms) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::int64_t ManualClock::unix_ms() const {
  std::lock_guard lock(mu_);
  return unix_ms_;
}

// Takes its sleeper off the clock's list unless advance() already woke it.
class ManualClock::SleeperAlarm final : public detail::Alarm {
 public:
  SleeperAlarm(ManualClock& clock, time_point deadline, std::shared_ptr<detail::Waiter> waiter)
      : clock_(clock), deadline_(deadline), waiter_(std::move(waiter)) {}
  ~SleeperAlarm() override {
    std::lock_guard lock(clock_.mu_);
    auto [first, last] = clock_.sleepers_.equal_range(deadline_);
    for (auto it = first; it != last; ++it) {
      // Sleepers with equal deadlines share a key, so the waiter's address picks out this alarm's
      // own entry.
      if (it->second == waiter_) {
        clock_.sleepers_.erase(it);
        break;
      }
    }
  }

 private:
  // The clock must outlive the alarm, whose destructor locks the clock's mutex.
  ManualClock& clock_;
  time_point deadline_;
  std::shared_ptr<detail::Waiter> waiter_;
};

std::unique_ptr<detail::Alarm> ManualClock::alarm(time_point deadline, std::shared_ptr<detail::Waiter> waiter,
                                                  const boost::asio::any_io_executor& /*executor*/) {
  {
    std::lock_guard lock(mu_);
    if (now_ < deadline) {
      // multimap inserts after equal keys, which keeps equal deadlines in arrival order.
      sleepers_.emplace(deadline, waiter);
      return std::make_unique<SleeperAlarm>(*this, deadline, std::move(waiter));
    }
  }
  // The deadline has already been reached: the waiter is woken at once, and the null result means
  // there is nothing to withdraw.
  detail::wake(std::move(waiter));
  return nullptr;
}

boost::asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  if (now() >= deadline) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto waiter = detail::make_waiter(executor);
  // Held in the frame so that a cancelled or destroyed sleep takes its sleeper off the list. If
  // the clock advances past the deadline after the check above, this call wakes the waiter before
  // it parks, and the waiter's slot keeps that wake.
  auto alarm = this->alarm(deadline, waiter, executor);
  co_await detail::park(waiter);
}

void ManualClock::advance(duration d) {
  std::vector<std::shared_ptr<detail::Waiter>> due;
  {
    std::lock_guard lock(mu_);
    if (d <= duration::zero()) return;
    now_ = d > time_point::max() - now_ ? time_point::max() : now_ + d;
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Includes deadlines equal to the new time, matching the test in alarm(): with the clock at 10
    // and sleepers at 12, 15 and 20, advancing by 5 wakes those at 12 and 15, in that order.
    const auto last = sleepers_.upper_bound(now_);
    for (auto it = sleepers_.begin(); it != last; ++it) due.push_back(it->second);
    sleepers_.erase(sleepers_.begin(), last);
  }
  // Woken from a local list once the mutex is free, so no wake is posted while the clock is
  // locked.
  detail::wake_all(std::move(due));
}

// Changes the wall time alone: deadlines are measured against now_, so this wakes no sleeper.
void ManualClock::set_unix_ms(std::int64_t unix_ms) {
  std::lock_guard lock(mu_);
  unix_ms_ = unix_ms;
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

std::optional<ManualClock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(mu_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

// Ascending, with one entry per sleeper, so equal deadlines appear repeatedly.
std::vector<ManualClock::time_point> ManualClock::deadlines() const {
  std::lock_guard lock(mu_);
  std::vector<time_point> parked;
  parked.reserve(sleepers_.size());
  for (const auto& [deadline, waiter] : sleepers_) parked.push_back(deadline);
  return parked;
}

}  // namespace velkor::runtime
