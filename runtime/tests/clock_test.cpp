/*
 * Checks a clock moved by hand, a real clock, and a periodic ticker that runs on a clock. The
 * tests with spawned sleepers follow one pattern: wait with until_sleepers until the coroutines
 * are registered, move time with advance(), then yield so that the woken ones can record
 * themselves. Interval is driven both by polling try_tick() and by awaiting tick(), and expected
 * times are offsets from the clock's reading at the start.
 */
#include "runtime/clock.h"
#include "runtime/interval.h"

#include "support.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace velkor::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

TEST(ManualClock, WakesDueSleepersInDeadlineOrderAndLeavesTheRestAsleep) {
  // (deadline in seconds, arrival order): equal deadlines wake in arrival order.
  const std::vector<int> deadlines = {30, 10, 20, 10, 50};
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now();
  std::vector<int> woken;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    for (std::size_t i = 0; i < deadlines.size(); ++i) {
      boost::asio::co_spawn(
          executor,
          [&, i]() -> boost::asio::awaitable<void> {
            co_await clock->sleep_until(start + std::chrono::seconds(deadlines[i]));
            woken.push_back(static_cast<int>(i));
          },
          boost::asio::detached);
    }
    // All five must be parked before time moves. A late one would find its deadline already passed
    // and return without waiting, which would spoil the wake order.
    co_await until_sleepers(*clock, deadlines.size());
    clock->advance(30s);
    co_await yield();
    // At 30 s the indexes 1 and 3 (10 s), 2 (20 s) and 0 (30 s) are due, while index 4 waits for
    // 50 s.
    EXPECT_EQ(woken, (std::vector<int>{1, 3, 2, 0}));
    EXPECT_EQ(clock->sleeper_count(), 1u);
    // 30 + 19 = 49 s, one second short of the last deadline.
    clock->advance(19s);
    co_await yield();
    EXPECT_EQ(woken.size(), 4u);
    clock->advance(1s);
    co_await yield();
    EXPECT_EQ(woken, (std::vector<int>{1, 3, 2, 0, 4}));
  }());
}

TEST(ManualClock, TimeMovesOnlyWhenTold) {
  ManualClock clock(1'000);
  const auto start = clock.now();
  clock.advance(1500ms);
  // A negative step is ignored: now() stays at 1500 ms past the start and Unix time at 1000 + 1500
  // = 2500.
  clock.advance(-5s);
  EXPECT_EQ(clock.now() - start, 1500ms);
  EXPECT_EQ(clock.unix_ms(), 2'500);
  // Unix time can be set backwards without moving now(), so deadlines are unaffected.
  clock.set_unix_ms(10);
  EXPECT_EQ(clock.unix_ms(), 10);
  EXPECT_EQ(clock.now() - start, 1500ms);
  // Deadlines that cannot be represented saturate instead of wrapping into the past.
  EXPECT_EQ(clock.deadline_after(Clock::duration::max()), Clock::time_point::max());
}

TEST(ManualClock, PastDeadlinesReturnAtOnceAndCancelledSleepsUnpark) {
  ManualClock clock;
  block_on([&]() -> boost::asio::awaitable<void> {
    // A deadline equal to now counts as reached. Nothing advances the clock here, so a sleep that
    // parked would never wake.
    co_await clock.sleep_until(clock.now());
    co_await clock.sleep_for(-1s);
    // The sleep loses the race and must leave the clock's sleeper list.
    auto r = co_await (clock.sleep_for(1h) || yield(1));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(clock.sleeper_count(), 0u);
  }());
  // Passes the cancelled sleep's 1 h deadline after its coroutine is gone, when a leftover entry
  // would be woken.
  clock.advance(2h);
}

TEST(SystemClock, SleepsForRealAndIsCancellable) {
  SystemClock clock;
  EXPECT_GT(clock.unix_ms(), 1'600'000'000'000);
  block_on([&]() -> boost::asio::awaitable<void> {
    const auto before = clock.now();
    co_await clock.sleep_for(5ms);
    // Only a lower bound is checked, because a real timer may fire late.
    EXPECT_GE(clock.now() - before, 5ms);
    // A sleep far beyond the clock's range neither overflows nor fires.
    auto r = co_await (clock.sleep_for(Clock::duration::max()) || clock.sleep_for(1ms));
    EXPECT_EQ(r.index(), 1u);
  }());
}

// One missed-tick policy with the ticks it should produce, all in seconds from the start. The name
// becomes the suffix of the test's name.
struct IntervalCase {
  const char* name;
  MissedTicks missed;
  // Ticks taken without waiting after the clock has moved 35 s past the start (period 10 s).
  std::vector<int> late_ticks;
  // The following scheduled tick.
  int next;
};

class IntervalMissedTicks : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalMissedTicks, DeliversOrDropsTicksThatFellDueWhileBusy) {
  const auto& c = GetParam();
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now();
  Interval interval(clock, 10s, c.missed);
  ASSERT_EQ(interval.try_tick(), start);  // the first tick is due at once
  EXPECT_EQ(interval.try_tick(), std::nullopt);
  clock->advance(35s);
  std::vector<int> ticks;
  while (auto t = interval.try_tick()) {
    ticks.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(*t - start).count()));
    // Stops a ticker that never runs dry, so the comparison below fails instead of the loop going
    // on for ever.
    if (ticks.size() > 10) break;
  }
  EXPECT_EQ(ticks, c.late_ticks);
  EXPECT_EQ(interval.next() - start, std::chrono::seconds(c.next));
}

// At 35 s the ticks for 10, 20 and 30 s are overdue. Burst delivers all three, Skip delivers 10
// and drops the other two, and both go on at 40 s.
INSTANTIATE_TEST_SUITE_P(Interval, IntervalMissedTicks,
                         ::testing::Values(IntervalCase{"Burst", MissedTicks::kBurst, {10, 20, 30}, 40},
                                           IntervalCase{"Skip", MissedTicks::kSkip, {10}, 40}),
                         [](const auto& info) { return info.param.name; });

TEST(Interval, SkipKeepsTheScheduleAlignedToTheStart) {
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now();
  Interval interval(clock, 500ms, MissedTicks::kSkip);
  interval.try_tick();
  clock->advance(1700ms);
  EXPECT_EQ(interval.try_tick(), start + 500ms);
  // At 1700 ms the ticks at 1000 and 1500 are dropped and the next is the following multiple of
  // 500. Counting from the late call would give 2200 instead.
  EXPECT_EQ(interval.next(), start + 2000ms);
}

TEST(Interval, TickWaitsOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now();
  Interval interval(clock, 15s);
  std::vector<Clock::time_point> ticks;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) ticks.push_back(co_await interval.tick());
        },
        boost::asio::detached);
    co_await yield();
    // The first tick is due at once, so it arrives without any advance.
    EXPECT_EQ(ticks.size(), 1u);
    co_await until_sleepers(*clock, 1);
    clock->advance(14s);
    co_await yield();
    EXPECT_EQ(ticks.size(), 1u);
    clock->advance(1s);
    // The tick at 15 s has to be taken and the wait for 30 s registered before time moves again.
    co_await until_sleepers(*clock, 1);
    clock->advance(15s);
    co_await yield();
  }());
  EXPECT_EQ(ticks, (std::vector<Clock::time_point>{start, start + 15s, start + 30s}));
}

}  // namespace
}  // namespace velkor::runtime
