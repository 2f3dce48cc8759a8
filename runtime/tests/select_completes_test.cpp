// What a completes branch promises when it races the other branches: the value its awaitable made is
// handed over, never dropped, and a losing awaitable is cancelled and has ended when run() returns.

#include "runtime/select.h"

#include "runtime/spawn.h"

#include "support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkor::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

// What the completes branch waits on, and which of its value and the rival branch comes first.
enum class CompletesWaitsOn { kChannelRecv, kTaskJoin };

struct CompletesRaceCase {
  CompletesWaitsOn waits_on;
  bool value_first;
  std::size_t threads;
};

std::string completes_race_name(const ::testing::TestParamInfo<CompletesRaceCase>& info) {
  const auto& c = info.param;
  return std::string(c.waits_on == CompletesWaitsOn::kChannelRecv ? "Recv" : "Join") +
         (c.value_first ? "ValueFirst" : "RivalFirst") + std::to_string(c.threads) + "Threads";
}

class SelectCompletesRace : public ::testing::TestWithParam<CompletesRaceCase> {};

// The awaitable's value and a rival branch (a cancellation first in order, a deadline) arrive
// together, over and over. Whichever branch wins, the value is either handed to the completes
// handler or still there for the next receiver: a value the awaitable took is never dropped.
TEST_P(SelectCompletesRace, AValueTheAwaitableTookIsHandedOverOrLeftInPlace) {
  constexpr int kRounds = 300;
  const auto& c = GetParam();
  int handed = 0;
  int left = 0;
  int rival_won = 0;
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        for (int round = 0; round < kRounds; ++round) {
          CancellationToken shutdown;
          ManualClock clock;
          const auto deadline = clock.now() + 1s;
          auto [tx, rx] = make_channel<int>(1);
          // Either the select's awaitable receives directly, or a task does and the select joins it.
          std::optional<JoinHandle<std::optional<int>>> task;
          if (c.waits_on == CompletesWaitsOn::kTaskJoin) {
            task.emplace(spawn(executor, owned([&rx]() -> boost::asio::awaitable<std::optional<int>> {
                                 co_return co_await rx.recv();
                               })));
          }
          auto next = [&]() -> boost::asio::awaitable<std::optional<int>> {
            if (!task) return rx.recv();
            return owned([&]() -> boost::asio::awaitable<std::optional<int>> {
              auto joined = co_await task->join();
              co_return joined ? *joined : std::nullopt;
            });
          };
          // Runs once the select and its awaitable are both parked on this strand.
          auto release = [&, round]() -> boost::asio::awaitable<void> {
            co_await yield(1);
            const auto rival = [&] {
              if (c.waits_on == CompletesWaitsOn::kChannelRecv) {
                shutdown.cancel();
              } else {
                clock.advance(1s);
              }
            };
            if (!c.value_first) rival();
            EXPECT_TRUE(tx.try_send(round));
            if (c.value_first) rival();
          };
          boost::asio::co_spawn(executor, owned(release), boost::asio::detached);

          std::optional<int> got;
          Select select;
          select.on(branch::cancelled(shutdown), [&] { ++rival_won; })
              .on(branch::completes(next), [&](std::optional<int> v) { got = v; })
              .on(branch::deadline(clock, deadline), [&] { ++rival_won; });
          co_await select.run();

          if (got) {
            EXPECT_EQ(*got, round);
            ++handed;
          } else if (task) {
            // The task's result is still there for a later join.
            auto later = co_await task->join();
            CO_ASSERT(later.has_value());
            EXPECT_EQ(*later, round);
            ++left;
          } else {
            EXPECT_EQ(rx.try_recv(), round);
            ++left;
          }
        }
      }(),
      c.threads);
  EXPECT_EQ(handed + left, kRounds);
  EXPECT_EQ(left, rival_won);
}

INSTANTIATE_TEST_SUITE_P(Select, SelectCompletesRace,
                         ::testing::Values(CompletesRaceCase{CompletesWaitsOn::kChannelRecv, true, 1},
                                           CompletesRaceCase{CompletesWaitsOn::kChannelRecv, false, 1},
                                           CompletesRaceCase{CompletesWaitsOn::kChannelRecv, true, 4},
                                           CompletesRaceCase{CompletesWaitsOn::kChannelRecv, false, 4},
                                           CompletesRaceCase{CompletesWaitsOn::kTaskJoin, true, 1},
                                           CompletesRaceCase{CompletesWaitsOn::kTaskJoin, false, 1},
                                           CompletesRaceCase{CompletesWaitsOn::kTaskJoin, true, 4},
                                           CompletesRaceCase{CompletesWaitsOn::kTaskJoin, false, 4}),
                         completes_race_name);

// Passes whose awaitable finished at once (its item was already there) are followed by one where it
// waits and a cancellation wins: the waiting awaitable must still hear its cancellation, or run()
// would wait for it for ever. The spawned coroutine of an earlier pass touches its cancellation
// signal once more after that pass's run() has returned.
TEST(SelectCompletes, ALoserIsCancelledAfterPassesThatFinishedAtOnce) {
  constexpr int kRounds = 50;
  constexpr int kAtOnce = 3;
  auto [tx, rx] = make_channel<int>(kAtOnce);
  int received = 0;
  int cancelled = 0;
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto next = [&] { return rx.recv(); };
        for (int round = 0; round < kRounds; ++round) {
          for (int i = 0; i < kAtOnce; ++i) EXPECT_TRUE(tx.try_send(i));
          for (int pass = 0; pass <= kAtOnce; ++pass) {
            CancellationToken shutdown;
            if (pass == kAtOnce) {
              auto cancel_later = [shutdown]() -> boost::asio::awaitable<void> {
                co_await yield(2);
                shutdown.cancel();
              };
              boost::asio::co_spawn(executor, owned(cancel_later), boost::asio::detached);
            }
            Select select;
            select.on(branch::cancelled(shutdown), [&] { ++cancelled; })
                .on(branch::completes(next), [&](std::optional<int>) { ++received; });
            co_await select.run();
          }
        }
      }(),
      1, std::chrono::seconds(10));
  EXPECT_EQ(received, kRounds * kAtOnce);
  EXPECT_EQ(cancelled, kRounds);
}

// Cancelling run() itself cancels a running awaitable too, and run() ends only after it has, so
// nothing of it outlives the Select.
TEST(SelectCompletes, ACancelledRunEndsItsAwaitableBeforeItEnds) {
  ManualClock clock;
  bool awaitable_ended = false;
  bool ended_before_run = false;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto run_select = [&]() -> boost::asio::awaitable<void> {
      Select select;
      select.on(branch::completes([&]() -> boost::asio::awaitable<void> {
                  struct MarkEnd {
                    bool& ended;
                    ~MarkEnd() { ended = true; }
                  } mark{awaitable_ended};
                  co_await clock.sleep_for(1h);
                }),
                [] { ADD_FAILURE(); });
      try {
        co_await select.run();
      } catch (...) {
        ended_before_run = awaitable_ended;
        throw;
      }
    };
    auto r = co_await (run_select() || until_sleepers(clock, 1));
    EXPECT_EQ(r.index(), 1u);
  }());
  EXPECT_TRUE(awaitable_ended);
  EXPECT_TRUE(ended_before_run);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

}  // namespace
}  // namespace velkor::runtime
