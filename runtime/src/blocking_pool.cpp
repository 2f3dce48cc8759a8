/*
 * Runs jobs on a thread pool of its own, with at least one thread, and posts completions to an
 * io_context, so that work which may block stays off that context's threads.
 */
#include "runtime/blocking_pool.h"

#include "runtime/detail/waiter.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>

namespace velkor::runtime {

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

BlockingPool::~BlockingPool() {
  // Stopping first makes join() wait only for jobs already running; without it, join() would wait
  // for the whole queue to run.
  stop();
  join();
}

void BlockingPool::stop() {
  impl_->pool.stop();
}

void BlockingPool::join() {
  impl_->pool.join();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  boost::asio::post(impl_->pool, std::move(job));
}

boost::asio::io_context* BlockingPool::io_context_of(const boost::asio::any_io_executor& executor) {
  return detail::io_context_of(executor);
}

void BlockingPool::post_to(boost::asio::io_context& io, std::move_only_function<void()> completion) {
  boost::asio::post(io.get_executor(), std::move(completion));
}

}  // namespace velkor::runtime
