/*
 * Checks that AsyncRwLock lets readers in together, keeps a writer alone, and is left free by an
 * aborted wait. The first test puts load on the lock and counts conflicts in atomics; the others
 * step through fixed sequences, using yield() to let a spawned task reach its wait before the
 * guard blocking it is released. Guards carry the holds, so ending one by scope, release() or
 * reset() is what lets the other side in.
 */
#include "runtime/async_rw_lock.h"

#include "runtime/spawn.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace velkor::runtime {
namespace {

using namespace testing;

TEST(AsyncRwLock, ReadersShareTheLockAndAWriterHoldsItAlone) {
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> readers_together{0};
  block_on(
      [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        std::vector<JoinHandle<void>> tasks;
        for (int t = 0; t < 8; ++t) {
          // Tasks 0 and 4 write; the other six read.
          const bool writes = t % 4 == 0;
          // The flag lasts for one pass of the loop, so it is captured by value; the lock and the
          // counters outlive the tasks and go by reference.
          tasks.push_back(spawn(executor, owned([&, writes]() -> boost::asio::awaitable<void> {
                                  for (int i = 0; i < 20; ++i) {
                                    if (writes) {
                                      auto guard = co_await lock.write();
                                      if (writers.fetch_add(1) != 0 || readers.load() != 0)
                                        overlaps.fetch_add(1);
                                      co_await yield(1);  // held across a wait
                                      writers.fetch_sub(1);
                                    } else {
                                      auto guard = co_await lock.read();
                                      if (writers.load() != 0) overlaps.fetch_add(1);
                                      // Counts a reader that enters while another is inside. The
                                      // total must end above 0, or a lock that also kept readers
                                      // apart would pass the overlap checks.
                                      if (readers.fetch_add(1) > 0) readers_together.fetch_add(1);
                                      co_await yield(1);
                                      readers.fetch_sub(1);
                                    }
                                  }
                                })));
        }
        for (auto& task : tasks) EXPECT_TRUE(co_await task.join());
      }(),
      4);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(readers_together.load(), 0);
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, AWriterWaitsForEveryReaderAndAReaderForTheWriter) {
  AsyncRwLock lock;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto first = co_await lock.read();
    auto second = lock.try_read();
    CO_ASSERT(second.has_value());
    EXPECT_FALSE(lock.try_write());
    auto writer =
        spawn(executor, owned([&]() -> boost::asio::awaitable<void> { auto guard = co_await lock.write(); }));
    co_await yield();
    first.release();
    co_await yield();
    // One of the two read guards is still alive, so the writer has to keep waiting after the first
    // release.
    EXPECT_FALSE(writer.is_finished());
    second.reset();
    EXPECT_TRUE(co_await writer.join());

    auto held = co_await lock.write();
    EXPECT_FALSE(lock.try_read());
    auto reader =
        spawn(executor, owned([&]() -> boost::asio::awaitable<void> { auto guard = co_await lock.read(); }));
    co_await yield();
    EXPECT_FALSE(reader.is_finished());
    held.release();
    EXPECT_TRUE(co_await reader.join());
  }());
}

TEST(AsyncRwLock, ACancelledWaitTakesNothing) {
  AsyncRwLock lock;
  block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto held = co_await lock.write();
    auto waiter =
        spawn(executor, owned([&]() -> boost::asio::awaitable<void> { auto guard = co_await lock.read(); }));
    co_await yield();
    waiter.abort();
    EXPECT_FALSE(co_await waiter.join());
    held.release();
    // A write attempt fails beside a reader too, so success here shows that the aborted read wait
    // left no hold behind.
    EXPECT_TRUE(lock.try_write());
  }());
}

}  // namespace
}  // namespace velkor::runtime
