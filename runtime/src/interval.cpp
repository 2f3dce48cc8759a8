/*
 * Produces ticks on a grid of start plus multiples of the period, the first one due at the start
 * itself. Taking a tick moves the next deadline on; ready() only waits for it.
 */
#include "runtime/interval.h"

#include <algorithm>

namespace velkor::runtime {

// The clock is copied, not moved, because now() is read from it in the same argument list.
Interval::Interval(std::shared_ptr<Clock> clock, Clock::duration period, MissedTicks missed)
    : Interval(clock, clock->now(), period, missed) {}

// The period is at least one clock unit, since try_tick() divides by it.
Interval::Interval(std::shared_ptr<Clock> clock, Clock::time_point start, Clock::duration period,
                   MissedTicks missed)
    : clock_(std::move(clock)),
      start_(start),
      next_(start),
      period_(std::max(period, Clock::duration(1))),
      missed_(missed) {}

std::optional<Clock::time_point> Interval::try_tick() {
  const auto now = clock_->now();
  if (now < next_) return std::nullopt;
  const auto fired = next_;
  const auto later = [](Clock::time_point t, Clock::duration d) {
    return d > Clock::time_point::max() - t ? Clock::time_point::max() : t + d;
  };
  if (missed_ == MissedTicks::kBurst || now - fired < period_) {
    next_ = later(fired, period_);
  } else {
    // Round up to the first multiple of the period from the start that is not in the past.
    const auto since_start = now - start_;
    // With start 0, period 10 and now 35, (35 + 9) / 10 is 4, so the next tick is at 40.
    const auto periods = (since_start + period_ - Clock::duration(1)) / period_;
    next_ = later(start_, periods * period_);
  }
  return fired;
}

boost::asio::awaitable<void> Interval::ready() {
  co_await clock_->sleep_until(next_);
}

boost::asio::awaitable<Clock::time_point> Interval::tick() {
  for (;;) {
    if (auto fired = try_tick()) co_return *fired;
    co_await clock_->sleep_until(next_);
  }
}

}  // namespace velkor::runtime
