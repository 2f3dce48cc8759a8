/*
 * Checks that AsyncMutex admits one holder at a time even while that holder is suspended, that a
 * release passes the lock to a waiting task, and that abandoned waits leave it free. Competing
 * tasks capture the test's locals by reference, so they are joined before those locals go away.
 * Where a task must already be waiting, a yield() first lets it reach lock().
 */
#include "runtime/async_mutex.h"

#include "runtime/spawn.h"
#include "support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace velkor::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

TEST(AsyncMutex, HoldersNeverOverlapAcrossThreadsAndWaits) {
  AsyncMutex<int> mutex(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        std::vector<JoinHandle<void>> tasks;
        for (int t = 0; t < 8; ++t) {
          tasks.push_back(spawn(executor, owned([&]() -> boost::asio::awaitable<void> {
                                  for (int i = 0; i < 25; ++i) {
                                    auto guard = co_await mutex.lock();
                                    // fetch_add returns the count before this holder, so anything
                                    // but 0 means another task is between its own add and sub.
                                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                                    // Read before the wait and written back after it: a second
                                    // holder in between would overwrite an increment, and the
                                    // total would fall short of 8 * 25 = 200.
                                    const int seen = *guard;
                                    co_await yield(1);  // held across a wait
                                    *guard = seen + 1;
                                    inside.fetch_sub(1);
                                  }
                                })));
        }
        for (auto& task : tasks) EXPECT_TRUE(co_await task.join());
      }(),
      4);
  EXPECT_EQ(overlaps.load(), 0);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 200);
}

TEST(AsyncMutex, AWaiterGetsTheLockWhenTheHolderLetsGo) {
  AsyncMutex<std::vector<int>> mutex;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto held = co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock());
    auto waiter = spawn(executor, owned([&]() -> boost::asio::awaitable<void> {
                          auto guard = co_await mutex.lock();
                          guard->push_back(2);
                        }));
    co_await yield();
    EXPECT_FALSE(waiter.is_finished());
    held->push_back(1);
    // The guard stays in scope until the coroutine ends, so without this explicit unlock the join
    // below would wait for a task that is itself waiting for this lock.
    held.unlock();
    EXPECT_TRUE(co_await waiter.join());
    auto again = mutex.try_lock();
    CO_ASSERT(again);
    EXPECT_EQ(**again, (std::vector<int>{1, 2}));
  }());
}

TEST(AsyncMutex, ACancelledWaitTakesNothing) {
  AsyncMutex<int> mutex;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // The optional lets reset() free the lock before the last check, while the coroutine is still
    // running.
    std::optional<AsyncMutexGuard<int>> held(co_await mutex.lock());
    // The lock wait loses the race and is cancelled.
    auto raced = co_await (mutex.lock() || yield());
    EXPECT_EQ(raced.index(), 1u);
    auto aborted =
        spawn(executor, owned([&]() -> boost::asio::awaitable<void> { (void)co_await mutex.lock(); }));
    co_await yield();
    aborted.abort();
    EXPECT_EQ((co_await aborted.join()).error().kind, JoinErrorKind::kAborted);
    held.reset();
    // Neither the cancelled waits nor the aborted task kept the lock.
    EXPECT_TRUE(mutex.try_lock());
  }());
}

}  // namespace
}  // namespace velkor::runtime
