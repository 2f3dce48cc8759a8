// A blocking job whose caller may stop waiting for it. The blocking pool finishes a job before its
// awaiter sees a cancellation, so a NATS flush or connect racing a shutdown or a 2 s limit would hold
// that caller for as long as the library waits. Here the job runs in a task of its own; the caller
// awaits that task's join, which a cancellation ends at once, and an abandoned job's result is
// dropped when the job returns.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/blocking_pool.h"
#include "runtime/spawn.h"

namespace velkor::compute_core::detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_job(runtime::BlockingPool* pool, F job) {
  // The pool gets a reference: the job stays in this frame, which lives until the job returns.
  co_return co_await pool->run([&job] { return job(); });
}

// The job's result, or the text of what it threw.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_abandonable(
    runtime::BlockingPool& pool, F job) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto task = runtime::spawn(executor, run_job(&pool, std::move(job)));
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(std::move(joined.error().message));
  co_return std::move(*joined);
}

}  // namespace velkor::compute_core::detail
