#pragma once

// Test helpers: run a coroutine to completion on a fresh io_context with a given number of threads,
// bounded in time, and small awaitable utilities.

#include "runtime/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

// ASSERT_* cannot be used inside coroutines: this records the failure and leaves the coroutine.
#define CO_ASSERT(condition)                            \
  do {                                                  \
    if (!(condition)) {                                 \
      ADD_FAILURE() << "assertion failed: " #condition; \
      co_return;                                        \
    }                                                   \
  } while (false)

namespace velkor::runtime::testing {

using namespace std::chrono_literals;

inline constexpr auto kTestLimit = std::chrono::seconds(30);

// Runs `task` on its own strand of an io_context served by `threads` threads and answers its result.
// The context (with anything still pending on it) is destroyed before returning. Fails the test when
// the task does not finish within `limit`.
template <class T>
T block_on(boost::asio::awaitable<T> task, std::size_t threads = 1, std::chrono::seconds limit = kTestLimit) {
  boost::asio::io_context io(static_cast<int>(threads));
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  bool timed_out = false;
  boost::asio::steady_timer watchdog(io, limit);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      io.stop();
    }
  });
  auto done = [&](std::exception_ptr e, auto... value) {
    error = e;
    if constexpr (sizeof...(value) == 0) {
      result.emplace(true);
    } else {
      if (!e) result.emplace(std::move(value)...);
    }
    io.stop();
  };
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), done);
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  if (timed_out) throw std::runtime_error("test task did not finish in time");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Turns a capturing coroutine lambda into an awaitable that owns the lambda: calling the lambda
// directly would leave its captures in a temporary that dies before the coroutine runs.
template <class F>
std::invoke_result_t<F&> owned(F f) {
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
    co_await f();
  } else {
    co_return co_await f();
  }
}

// Lets other handlers run: a few round trips through the executor.
inline boost::asio::awaitable<void> yield(int rounds = 8) {
  for (int i = 0; i < rounds; ++i) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::steady_clock::time_point{});
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

// Real sleep, for the few tests that need another thread to make progress.
inline boost::asio::awaitable<void> sleep_real(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Waits (bounded) until `clock` has `count` sleepers parked.
inline boost::asio::awaitable<void> until_sleepers(const ManualClock& clock, std::size_t count) {
  for (int i = 0; i < 5000 && clock.sleeper_count() != count; ++i) co_await sleep_real(1ms);
  EXPECT_EQ(clock.sleeper_count(), count);
}

// True when `f` throws boost::system::system_error carrying operation_aborted.
template <class F>
boost::asio::awaitable<bool> ends_aborted(F f) {
  try {
    co_await f();
  } catch (const boost::system::system_error& e) {
    co_return e.code() == boost::asio::error::operation_aborted;
  }
  co_return false;
}

}  // namespace velkor::runtime::testing
