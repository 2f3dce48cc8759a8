/*
 * Runs coroutines as tasks through spawn and spawn_detached and checks how their endings are
 * reported. In the spawn tests, a body driven by block_on spawns tasks on its own executor, gives
 * them time with yield, then joins or aborts them and compares the value or the error kind.
 * Detached tasks give no handle to join, so those tests watch a flag, or the exit code and
 * standard error of a child process.
 */
#include "runtime/spawn.h"

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/panic.h"
#include "support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velkor::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<int> answer() {
  co_return 42;
}
boost::asio::awaitable<void> nothing() {
  co_return;
}
boost::asio::awaitable<int> fails() {
  // Suspends once first, so the exception leaves a resumed coroutine and not its first step.
  co_await yield(1);
  throw std::runtime_error("state load failed");
}

TEST(Spawn, JoinGivesTheResultOrThePanicText) {
  block_on([]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto value = spawn(executor, answer());
    auto empty = spawn(executor, nothing());
    auto failed = spawn(executor, fails());
    EXPECT_EQ(co_await value.join(), 42);
    EXPECT_TRUE(co_await empty.join());
    auto error = co_await failed.join();
    // Leaves here if the join gave a value, because the checks below read error(), which needs the
    // failed case.
    CO_ASSERT(!error);
    EXPECT_EQ(error.error().kind, JoinErrorKind::kPanicked);
    EXPECT_EQ(error.error().message, "state load failed");
    EXPECT_TRUE(value.is_finished());
    // The result is handed out once.
    EXPECT_EQ((co_await value.join()).error().kind, JoinErrorKind::kPanicked);
  }());
}

TEST(Spawn, AbortCancelsAWaitingTaskAndJoinReportsAborted) {
  // Nothing cancels this token, so the task waiting on it can end only through abort(). It is
  // declared outside block_on because the task refers to it until the context is destroyed.
  CancellationToken never;
  bool resumed_normally = false;
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto handle = spawn(executor, owned([&]() -> boost::asio::awaitable<void> {
                              co_await never.cancelled();
                              resumed_normally = true;
                            }));
        // Gives the task time to reach its wait, so that the abort meets a suspended task.
        co_await yield();
        EXPECT_FALSE(handle.is_finished());
        handle.abort();
        auto r = co_await handle.join();
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().kind, JoinErrorKind::kAborted);
      }(),
      2);
  // A plain bool is enough: block_on has joined its extra threads by now.
  EXPECT_FALSE(resumed_normally);
}

TEST(Spawn, AbortAfterTheTaskFinishedKeepsItsResult) {
  block_on([]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto handle = spawn(executor, answer());
    // Polls for at most 100 rounds instead of joining, since a join would take the one result that
    // the last check needs.
    for (int i = 0; i < 100 && !handle.is_finished(); ++i) co_await yield(1);
    handle.abort();
    // Lets any delayed effect of the abort run before the result is read.
    co_await yield();
    EXPECT_EQ(co_await handle.join(), 42);
  }());
}

TEST(Spawn, DroppingTheHandleLeavesTheTaskRunning) {
  auto [tx, rx] = make_channel<int>(1);
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        {
          // The sender is a parameter, not a capture, so it lives in the coroutine's frame after
          // the temporary lambda is gone.
          auto detached = spawn(executor, [](Sender<int> out) -> boost::asio::awaitable<void> {
            co_await yield();
            co_await out.send(5);
          }(std::move(tx)));
        }
        EXPECT_EQ(co_await rx.recv(), 5);
      }(),
      2);
}

TEST(Spawn, ACancelledJoinLeavesTheResultForALaterJoin) {
  block_on([]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Shared by the test and the task, so the token lives as long as either needs it.
    auto gate = std::make_shared<CancellationToken>();
    auto handle = spawn(executor, [](std::shared_ptr<CancellationToken> g) -> boost::asio::awaitable<int> {
      co_await g->cancelled();
      co_return 7;
    }(gate));
    // The gate is still closed, so yield() finishes first: the index is 1 and the losing join is
    // cancelled.
    auto r = co_await (handle.join() || yield());
    EXPECT_EQ(r.index(), 1u);
    gate->cancel();
    EXPECT_EQ(co_await handle.join(), 7);
  }());
}

TEST(Spawn, AbortsRacingCompletionOnManyThreadsAlwaysSettle) {
  constexpr int kTasks = 300;
  int aborted = 0;
  int finished = 0;
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        std::vector<JoinHandle<int>> handles;
        for (int i = 0; i < kTasks; ++i) {
          // Rounds run from 0 to 4, so some tasks end without suspending while others may still be
          // waiting when the aborts arrive.
          handles.push_back(spawn(executor, [](int rounds) -> boost::asio::awaitable<int> {
            co_await yield(rounds);
            co_return rounds;
          }(i % 5)));
        }
        // Aborts the 150 even tasks only. Each may still finish first, so the loop below accepts
        // both outcomes for them.
        for (int i = 0; i < kTasks; i += 2) handles[i].abort();
        for (int i = 0; i < kTasks; ++i) {
          auto r = co_await handles[i].join();
          if (r) {
            EXPECT_EQ(*r, i % 5);
            ++finished;
          } else {
            EXPECT_EQ(r.error().kind, JoinErrorKind::kAborted);
            // An odd task was not aborted, so it must not report kAborted.
            EXPECT_EQ(i % 2, 0);
            ++aborted;
          }
        }
      }(),
      4);
  EXPECT_EQ(aborted + finished, kTasks);
  // The 150 odd tasks must all finish; even tasks that beat their abort only raise the count.
  EXPECT_GE(finished, kTasks / 2);
}

}  // namespace
}  // namespace velkor::runtime

namespace velkor::runtime {
namespace {

// A panic handler for death tests: names the exception and the place on standard error, then exits
// with a code of its own, so that the test sees that the handler, not the terminate path, ended it.
void exit_naming_the_panic(std::exception_ptr error, std::source_location where) noexcept {
  std::fprintf(stderr, "panic '%s' at %s:%u\n", detail::describe_exception(error).c_str(), where.file_name(),
               static_cast<unsigned>(where.line()));
  // Skips exit handlers and static destructors, so nothing else runs after the message, whatever
  // other threads are doing.
  std::_Exit(7);
}

TEST(SpawnDetached, RunsToTheEndAndDropsTheResult) {
  std::atomic<int> seen{0};
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    spawn_detached(executor, owned([&]() -> boost::asio::awaitable<int> {
                     co_await yield(1);
                     seen = 1;
                     co_return 3;
                   }));
    // The limit of 1000 rounds makes a lost task fail the check below instead of hanging until
    // block_on's time limit.
    for (int i = 0; i < 1000 && seen == 0; ++i) co_await yield(1);
    EXPECT_EQ(seen, 1);
  }());
}

TEST(SpawnDetached, AnEscapingExceptionGoesToThePanicHandlerWithTheSpawnSite) {
  // Captured once and used both as the spawn site and in the expected text, so the two agree when
  // lines move.
  const auto spawned_at = std::source_location::current();
  // The statement runs in a child process, so the handler set there does not reach the other
  // tests. If the handler does not run, the child exits with 0 and the test fails.
  EXPECT_EXIT(
      {
        set_panic_handler(&exit_naming_the_panic);
        block_on([&]() -> boost::asio::awaitable<void> {
          spawn_detached(co_await boost::asio::this_coro::executor, fails(), spawned_at);
          // Keeps the context running while the task throws, since block_on stops it as soon as
          // this body returns.
          for (int i = 0; i < 1000; ++i) co_await yield(1);
        }());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7),
      "panic 'state load failed' at .*spawn_test.cpp:" + std::to_string(spawned_at.line()) + "\n");

  const auto started_at = std::source_location::current();
  EXPECT_EXIT(
      {
        set_panic_handler(&exit_naming_the_panic);
        std::thread thread([started_at] {
          // The exception must be caught inside the thread's entry: leaving a std::thread function
          // would call std::terminate, and the exit code would not be 7.
          guard_thread_entry([] { throw std::logic_error("thread body failed"); }, started_at);
        });
        thread.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7),
      "panic 'thread body failed' at .*spawn_test.cpp:" + std::to_string(started_at.line()) + "\n");
}

}  // namespace
}  // namespace velkor::runtime
