#include "runtime/blocking_pool.h"

#include "support.h"
#include "testing/eventually.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace velkor::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

TEST(BlockingPool, RunsOffTheCallerAndResumesOnTheCallersStrand) {
  block_on(
      []() -> boost::asio::awaitable<void> {
        BlockingPool pool(2);
        auto executor = co_await boost::asio::this_coro::executor;
        auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
        CO_ASSERT(strand != nullptr);
        const auto caller = std::this_thread::get_id();
        auto job_thread = co_await pool.run([] { return std::this_thread::get_id(); });
        EXPECT_NE(job_thread, caller);
        EXPECT_TRUE(strand->running_in_this_thread());
        // Move-only results and void jobs.
        auto owned = co_await pool.run([] { return std::make_unique<int>(3); });
        EXPECT_EQ(*owned, 3);
        int side_effect = 0;
        co_await pool.run([&] { side_effect = 1; });
        EXPECT_EQ(side_effect, 1);
        EXPECT_TRUE(strand->running_in_this_thread());
      }(),
      4);
}

TEST(BlockingPool, ExceptionsOfTheJobReachTheAwaiter) {
  block_on([]() -> boost::asio::awaitable<void> {
    BlockingPool pool(1);
    try {
      co_await pool.run([]() -> int { throw std::runtime_error("policy persist failed"); });
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "policy persist failed");
    }
    try {
      co_await pool.run([] { throw std::logic_error("void job failed"); });
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "void job failed");
    }
  }());
}

TEST(BlockingPool, ACancelledAwaiterStillLetsTheJobFinish) {
  std::atomic<bool> finished = false;
  block_on([&]() -> boost::asio::awaitable<void> {
    BlockingPool pool(1);
    auto job = [&]() -> boost::asio::awaitable<void> {
      co_await pool.run([&] {
        std::this_thread::sleep_for(20ms);
        finished = true;
      });
    };
    co_await (job() || yield(1));
    // The race ends only once the job has returned: blocking work is never cut off midway.
    EXPECT_TRUE(finished.load());
  }());
}

// Test fixtures keep one pool for many short-lived contexts: a context may be destroyed the moment its
// awaiter has resumed, while the pool thread that resumed it is still returning.
TEST(BlockingPool, APoolMayOutliveTheContextsOfFinishedJobs) {
  BlockingPool pool(2);
  for (int i = 0; i < 50; ++i) {
    const int got = block_on(
        [&pool, i]() -> boost::asio::awaitable<int> { co_return co_await pool.run([i] { return i; }); }());
    EXPECT_EQ(got, i);
  }
}

TEST(BlockingPool, DestroyingThePoolDropsQueuedJobsWithTheirAwaiters) {
  std::atomic<int> ran = 0;
  std::atomic<bool> first_started = false;
  std::atomic<bool> release = false;
  int resumed = 0;
  boost::asio::io_context io;
  {
    BlockingPool pool(1);
    for (int i = 0; i < 4; ++i) {
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            co_await pool.run([&] {
              first_started = true;
              velkor::testing::eventually([&] { return release.load(); }, 10s, 1ms);
              ++ran;
            });
            ++resumed;
          },
          boost::asio::detached);
    }
    io.poll();  // submits the jobs
    EXPECT_TRUE(velkor::testing::eventually([&] { return first_started.load(); }, 10s, 1ms));
    pool.stop();
    release = true;
  }
  // The running job finished and resumes its awaiter; the queued ones were destroyed with theirs, so
  // the context runs out of work instead of waiting for them forever.
  io.run_for(kTestLimit);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(resumed, 1);
}

}  // namespace
}  // namespace velkor::runtime
