#include "runtime/select.h"

#include "runtime/spawn.h"

#include "support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <bitset>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

// Four branches of different kinds, each made ready or not: shutdown token, deadline, channel, watch.
struct BiasCase {
  std::bitset<4> ready;  // bit i: branch i is ready before the select runs
  std::size_t winner;
};

class SelectBias : public ::testing::TestWithParam<BiasCase> {};

TEST_P(SelectBias, TheFirstReadyBranchInOrderWinsAndTheOthersKeepTheirItems) {
  const auto& c = GetParam();
  CancellationToken shutdown;
  ManualClock clock;
  const auto deadline = clock.now() + 10s;
  auto [tx, rx] = make_channel<int>(4);
  auto [wtx, wrx] = make_watch<int>(0);
  if (c.ready[0]) shutdown.cancel();
  if (c.ready[1]) clock.advance(10s);
  if (c.ready[2]) {
    ASSERT_TRUE(tx.try_send(1));
  }
  if (c.ready[3]) wtx.send(1);

  std::vector<std::size_t> fired;
  const auto index = block_on([&]() -> boost::asio::awaitable<std::size_t> {
    Select select;
    select.on(branch::cancelled(shutdown), [&] { fired.push_back(0); })
        .on(branch::deadline(clock, deadline), [&] { fired.push_back(1); })
        .on(branch::recv(rx), [&](std::optional<int> item) { fired.push_back(item ? 2 : 99); })
        .on(branch::changed(wrx), [&](bool changed) { fired.push_back(changed ? 3 : 98); });
    co_return co_await select.run();
  }());
  EXPECT_EQ(index, c.winner);
  EXPECT_EQ(fired, (std::vector<std::size_t>{c.winner}));
  // The losers took nothing.
  EXPECT_EQ(rx.try_recv().has_value(), c.ready[2] && c.winner != 2);
  EXPECT_EQ(wrx.has_changed(), c.ready[3] && c.winner != 3);
}

INSTANTIATE_TEST_SUITE_P(Select, SelectBias,
                         ::testing::Values(BiasCase{0b1111, 0}, BiasCase{0b1110, 1}, BiasCase{0b1100, 2},
                                           BiasCase{0b1000, 3}, BiasCase{0b0101, 0}, BiasCase{0b1010, 1},
                                           BiasCase{0b0100, 2}));

TEST(Select, LosingBroadcastAndOneshotBranchesKeepTheirItems) {
  CancellationToken shutdown;
  shutdown.cancel();
  auto [btx, brx] = make_broadcast<int>(4);
  auto [otx, orx] = make_oneshot<int>();
  btx.send(1);
  ASSERT_TRUE(otx.send(2));
  block_on([&]() -> boost::asio::awaitable<void> {
    Select select;
    select.on(branch::cancelled(shutdown), [] {})
        .on(branch::recv(brx), [](std::expected<int, BroadcastRecvError>) { ADD_FAILURE(); })
        .on(branch::recv(orx), [](std::expected<int, OneshotError>) { ADD_FAILURE(); });
    EXPECT_EQ(co_await select.run(), 0u);
  }());
  EXPECT_EQ(brx.try_recv(), 1);
  EXPECT_EQ(orx.try_recv(), 2);
}

TEST(Select, WaitsUntilABranchBecomesReadyAndRunsItsHandlerToTheEnd) {
  CancellationToken shutdown;
  ManualClock clock;
  auto [tx, rx] = make_channel<std::string>(4);
  std::vector<std::string> log;
  bool sent_while_suspended = false;
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        // The producer shares the select's strand, so it runs only while the select is suspended; the
        // deadline, armed last, shows that every branch is waiting.
        boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            [&]() -> boost::asio::awaitable<void> {
              co_await until_sleepers(clock, 1);
              sent_while_suspended = log.empty() && clock.sleeper_count() == 1;
              EXPECT_TRUE(tx.try_send("command"));
            },
            boost::asio::detached);
        Select select;
        select.on(branch::cancelled(shutdown), [&] { log.push_back("shutdown"); })
            .on(branch::recv(rx),
                [&](std::optional<std::string> item) -> boost::asio::awaitable<void> {
                  co_await yield(2);
                  log.push_back(*item);
                  co_await yield(2);
                  log.push_back("handled");
                })
            .on(branch::deadline(clock, clock.now() + 1h), [&] { log.push_back("deadline"); });
        EXPECT_EQ(co_await select.run(), 1u);
      }(),
      2);
  EXPECT_TRUE(sent_while_suspended);
  EXPECT_EQ(log, (std::vector<std::string>{"command", "handled"}));
  // The losers' registrations are gone: the deadline's alarm left the clock.
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

// A producer waiting for its first receiver: ready at once while one is there, woken by a
// subscription from another thread while nobody is, and registered nowhere once it has won.
TEST(Select, ASubscribedBranchWaitsForTheFirstReceiver) {
  ManualClock clock;
  auto tx = make_broadcast<int>(4).first;
  std::atomic<bool> won = false;
  bool parked_alone = false;
  std::optional<BroadcastReceiver<int>> first;
  std::thread subscriber([&] {
    // The select's deadline, armed last, is on the clock once every branch waits.
    for (int i = 0; i < 5000 && clock.sleeper_count() == 0; ++i) std::this_thread::sleep_for(1ms);
    parked_alone = !won;
    first.emplace(tx.subscribe());
  });
  const auto select_once = [&]() -> boost::asio::awaitable<std::size_t> {
    Select select;
    select.on(branch::subscribed(tx), [&] { won = true; }).on(branch::deadline(clock, clock.now() + 1h), [] {
    });
    co_return co_await select.run();
  };
  EXPECT_EQ(block_on(select_once()), 0u);
  subscriber.join();
  EXPECT_TRUE(parked_alone);
  EXPECT_EQ(clock.sleeper_count(), 0u);

  won = false;
  EXPECT_EQ(block_on(select_once()), 0u);
  EXPECT_TRUE(won);
}

TEST(Select, ClockBranchesFireWhenTheClockGetsThere) {
  auto clock = std::make_shared<ManualClock>();
  Interval sync_tick(clock, 300s);
  sync_tick.try_tick();  // the immediate first tick
  auto [tx, rx] = make_channel<int>(1);
  std::vector<std::string> fired;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          for (int pass = 0; pass < 2; ++pass) {
            Select select;
            select.on(branch::deadline(*clock, clock->now() + 100s), [&] { fired.push_back("deadline"); })
                .on(branch::tick(sync_tick), [&](Clock::time_point) { fired.push_back("tick"); })
                .on(branch::recv(rx), [&](std::optional<int>) { fired.push_back("recv"); });
            co_await select.run();
          }
        },
        boost::asio::detached);
    co_await until_sleepers(*clock, 2);
    clock->advance(99s);
    co_await yield();
    EXPECT_TRUE(fired.empty());
    clock->advance(1s);
    co_await until_sleepers(*clock, 2);  // second pass: a new deadline at 200 s and the tick at 300 s
    clock->advance(250s);
    co_await yield();
  }());
  EXPECT_EQ(fired, (std::vector<std::string>{"deadline", "deadline"}));
  // The losing tick took its alarm off the clock.
  EXPECT_EQ(clock->sleeper_count(), 0u);
}

TEST(Select, AnEndedChannelIsReportedThroughItsBranch) {
  auto [tx, rx] = make_channel<int>(1);
  { auto gone = std::move(tx); }
  std::optional<std::optional<int>> got;
  block_on([&]() -> boost::asio::awaitable<void> {
    Select select;
    select.on(branch::recv(rx), [&](std::optional<int> item) { got = item; });
    co_await select.run();
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(Select, ACancelledSelectTakesNothing) {
  auto [tx, rx] = make_channel<int>(1);
  block_on([&]() -> boost::asio::awaitable<void> {
    auto run_select = [&]() -> boost::asio::awaitable<void> {
      Select select;
      select.on(branch::recv(rx), [](std::optional<int>) { ADD_FAILURE(); });
      co_await select.run();
    };
    auto r = co_await (run_select() || yield());
    EXPECT_EQ(r.index(), 1u);
  }());
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(Select, CompletesBranchRacesAnyAwaitable) {
  CancellationToken shutdown;
  std::vector<std::string> fired;
  block_on([&]() -> boost::asio::awaitable<void> {
    Select select;
    select.on(branch::cancelled(shutdown), [&] { fired.push_back("shutdown"); })
        .on(branch::completes([]() -> boost::asio::awaitable<int> {
              co_await yield(2);
              co_return 5;
            }),
            [&](int v) { fired.push_back("completed " + std::to_string(v)); });
    co_await select.run();

    // A failure of the awaitable comes out of run().
    Select failing;
    failing.on(branch::completes([]() -> boost::asio::awaitable<void> {
                 co_await yield(1);
                 throw std::runtime_error("subscription failed");
               }),
               [&] { fired.push_back("unexpected"); });
    try {
      co_await failing.run();
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      fired.push_back(e.what());
    }
  }());
  EXPECT_EQ(fired, (std::vector<std::string>{"completed 5", "subscription failed"}));
}

// A completes branch that loses is cancelled, and its awaitable has ended (so nothing of it can touch
// the Select) by the time run() returns.
TEST(Select, ALosingCompletesBranchHasEndedWhenRunReturns) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(1);
  bool awaitable_ended = false;
  std::vector<std::string> fired;
  block_on([&]() -> boost::asio::awaitable<void> {
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&]() -> boost::asio::awaitable<void> {
          co_await until_sleepers(clock, 1);  // the awaitable sleeps: it has started
          EXPECT_TRUE(tx.try_send(7));
        },
        boost::asio::detached);
    Select select;
    select
        .on(branch::completes([&]() -> boost::asio::awaitable<void> {
              struct MarkEnd {
                bool& ended;
                ~MarkEnd() { ended = true; }
              } mark{awaitable_ended};
              co_await clock.sleep_for(1h);
            }),
            [&] { fired.push_back("completed"); })
        .on(branch::recv(rx), [&](std::optional<int> item) {
          fired.push_back("recv " + std::to_string(item.value_or(-1)));
          EXPECT_TRUE(awaitable_ended);
        });
    EXPECT_EQ(co_await select.run(), 1u);
    EXPECT_TRUE(awaitable_ended);
  }());
  EXPECT_EQ(fired, (std::vector<std::string>{"recv 7"}));
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

// Two busy channels on a multi-threaded context: the first wins whenever both are ready, so the
// second loses many passes while items keep arriving. Every item of both must come out exactly once,
// whether the second is a channel branch (which takes only as it wins) or a completes branch around
// its recv (which takes as its awaitable finishes).
class SelectUnderProducers : public ::testing::TestWithParam<bool> {};

TEST_P(SelectUnderProducers, LosingBranchesLoseNoItems) {
  const bool data_through_completes = GetParam();
  constexpr int kItems = 2000;
  auto [noise_tx, noise_rx] = make_channel<int>(2);
  auto [data_tx, data_rx] = make_channel<int>(2);
  std::vector<int> noise;
  std::vector<int> data;
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto produce = [](Sender<int> out) -> boost::asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await out.send(i));
        };
        spawn_detached(executor, produce(std::move(noise_tx)));
        spawn_detached(executor, produce(std::move(data_tx)));
        bool noise_open = true;
        bool data_open = true;
        auto into = [](std::vector<int>& items, bool& open) {
          return [&items, &open](std::optional<int> item) {
            if (item) {
              items.push_back(*item);
            } else {
              open = false;
            }
          };
        };
        auto next_data = [&] { return data_rx.recv(); };
        for (int pass = 0; pass < 4 * kItems && (noise_open || data_open); ++pass) {
          Select select;
          if (noise_open) select.on(branch::recv(noise_rx), into(noise, noise_open));
          if (data_open && data_through_completes)
            select.on(branch::completes(next_data), into(data, data_open));
          if (data_open && !data_through_completes) select.on(branch::recv(data_rx), into(data, data_open));
          co_await select.run();
        }
      }(),
      4);
  std::vector<int> expected(kItems);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(noise, expected);
  EXPECT_EQ(data, expected);
}

INSTANTIATE_TEST_SUITE_P(Select, SelectUnderProducers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Completes" : "Recv";
                         });

// run() checks its strand rule; assertions exist only in builds that keep them.
TEST(SelectDeathTest, RunningOutsideAStrandIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        boost::asio::io_context io;
        CancellationToken shutdown;
        shutdown.cancel();
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
              Select select;
              select.on(branch::cancelled(shutdown), [] {});
              co_await select.run();
            },
            boost::asio::detached);
        io.run();
      },
      "must run on its task's strand");
#endif
}

}  // namespace
}  // namespace velkor::runtime
