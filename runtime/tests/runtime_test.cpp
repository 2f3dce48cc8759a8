/*
 * Checks the runtime's worker threads, its separate pool for blocking jobs, and its shutdown.
 * Tests start coroutines on rt.executor() from the test's own thread, which is not a worker, and
 * get results back through a promise, join handles or an atomic counter. The shutdown test leaves
 * tasks waiting on objects that outlive the runtime, then uses those objects again.
 */
#include "runtime/runtime.h"

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/spawn.h"
#include "support.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace velkor::runtime {
namespace {

using namespace testing;

// Starts `task` on the runtime and waits for it from this (non-worker) thread.
template <class T>
T wait_on(Runtime& rt, boost::asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  // The lambda captures nothing and takes the task by value, so the coroutine frame owns the task
  // after the temporary lambda is gone.
  spawn_detached(rt.executor(),
                 [](boost::asio::awaitable<T> t, std::promise<T>& p) -> boost::asio::awaitable<void> {
                   p.set_value(co_await std::move(t));
                 }(std::move(task), promise));
  if (future.wait_for(kTestLimit) != std::future_status::ready) throw std::runtime_error("runtime task hung");
  return future.get();
}

TEST(Runtime, DefaultPoolIsSmall) {
  EXPECT_GE(Runtime::default_threads(), 1u);
  EXPECT_LE(Runtime::default_threads(), 4u);
}

TEST(Runtime, RunsTasksOnItsWorkersAndBlockingJobsOnItsPool) {
  Runtime rt(3, 2);
  std::mutex mu;
  std::set<std::thread::id> workers;
  const auto blocking_thread = wait_on(rt, [&]() -> boost::asio::awaitable<std::thread::id> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < 30; ++i) {
      handles.push_back(spawn(executor, owned([&]() -> boost::asio::awaitable<void> {
                                // Sends each task back to the scheduler before it records its
                                // thread, giving other workers a chance to pick it up.
                                co_await yield(2);
                                std::lock_guard lock(mu);
                                workers.insert(std::this_thread::get_id());
                              })));
    }
    for (auto& h : handles) EXPECT_TRUE(co_await h.join());
    co_return co_await rt.blocking().run([] { return std::this_thread::get_id(); });
  }());
  // Only an upper bound: scheduling may leave some of the three workers without a task.
  EXPECT_LE(workers.size(), 3u);
  EXPECT_FALSE(workers.contains(std::this_thread::get_id()));
  EXPECT_FALSE(workers.contains(blocking_thread));
}

TEST(Runtime, ShutsDownWithTasksStillWaitingEverywhere) {
  // The token, channel and clock are declared outside the inner block, so they are destroyed after
  // the runtime whose tasks wait on them.
  CancellationToken never;
  auto [tx, rx] = make_channel<int>(1);
  SystemClock clock;
  std::atomic<int> started = 0;
  {
    Runtime rt(2, 1);
    auto ex = rt.executor();
    spawn_detached(ex, owned([&]() -> boost::asio::awaitable<void> {
                     ++started;
                     co_await never.cancelled();
                   }));
    spawn_detached(ex, owned([&]() -> boost::asio::awaitable<void> {
                     ++started;
                     co_await rx.recv();
                   }));
    spawn_detached(ex, owned([&]() -> boost::asio::awaitable<void> {
                     ++started;
                     co_await clock.sleep_for(1h);
                   }));
    spawn_detached(ex, owned([&]() -> boost::asio::awaitable<void> {
                     ++started;
                     co_await rt.blocking().run([] { std::this_thread::sleep_for(20ms); });
                   }));
    // Each task counts itself just before its wait, so 4 means that all have started. Stopping
    // earlier could end the runtime before some had run.
    velkor::testing::eventually([&] { return started.load() == 4; }, 5s, 1ms);
    rt.stop();
    // A second stop() must do no harm, and the destructor then meets a runtime that is already
    // stopped.
    rt.stop();
  }
  // The primitives outlive the runtime: nothing may still refer to its waiters (ASan / LSan).
  never.cancel();
  // The abandoned recv neither closed the channel nor used up its one slot.
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_EQ(started.load(), 4);
}

}  // namespace
}  // namespace velkor::runtime
