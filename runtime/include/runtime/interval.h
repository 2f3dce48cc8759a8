#pragma once

// A periodic tick on a Clock, for heartbeats, sweeps and poll timers. The first tick is due at the
// start time. One owner task uses an Interval; it is not thread-safe.

#include "runtime/clock.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace velkor::runtime {

// What happens to ticks that fell due while the owner was busy.
enum class MissedTicks {
  // Delivered back to back until the schedule has caught up.
  kBurst,
  // Dropped; the next tick is the next multiple of the period from the start, at or after now.
  kSkip,
};

class Interval {
 public:
  // Ticks at now, now + period, ... A period below one clock tick is taken as one tick.
  Interval(std::shared_ptr<Clock> clock, Clock::duration period, MissedTicks missed = MissedTicks::kBurst);
  Interval(std::shared_ptr<Clock> clock, Clock::time_point start, Clock::duration period,
           MissedTicks missed = MissedTicks::kBurst);

  // Waits for the next tick and answers its scheduled time.
  boost::asio::awaitable<Clock::time_point> tick();
  // Takes the next tick if it is due, without waiting.
  std::optional<Clock::time_point> try_tick();
  // Waits until the next tick is due without taking it.
  boost::asio::awaitable<void> ready();

  Clock::time_point next() const { return next_; }
  Clock& clock() const { return *clock_; }
  Clock::duration period() const { return period_; }

 private:
  std::shared_ptr<Clock> clock_;
  Clock::time_point start_;
  Clock::time_point next_;
  Clock::duration period_;
  MissedTicks missed_;
};

}  // namespace velkor::runtime
