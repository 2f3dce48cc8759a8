#pragma once

// Threads for blocking work (files, the credential store, synchronous library calls) so that it never
// runs on the asynchronous workers. run() may be awaited from any executor; the awaiting coroutine
// resumes on its own executor. A job cannot be interrupted: cancelling the awaiting coroutine takes
// effect once the job has returned. Jobs still queued when the pool is destroyed are dropped with
// their awaiters, so destroy the pool before the execution contexts of those awaiters.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace velkor::runtime {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for running jobs; jobs not yet started are dropped with their awaiters.
  ~BlockingPool();

  // Runs `f` on a pool thread and answers its result; an exception thrown by `f` is rethrown in the
  // awaiting coroutine.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
          Initiate{this}, boost::asio::use_awaitable, std::move(f));
    } else {
      // The optional lets R be anything movable: the completion needs a value even when `f` threw.
      auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                         void(std::exception_ptr, std::optional<R>)>(
          Initiate{this}, boost::asio::use_awaitable, std::move(f));
      co_return std::move(*result);
    }
  }

  // Stops taking jobs; idempotent.
  void stop();
  // Waits for the pool's threads to end after stop(); idempotent.
  void join();

 private:
  struct Initiate {
    BlockingPool* pool;
    template <class Handler, class F>
    void operator()(Handler handler, F f) const {
      const boost::asio::any_io_executor owner = boost::asio::get_associated_executor(handler);
      boost::asio::io_context* io = io_context_of(owner);
      // Keeps the awaiter's context running while the job is away from it.
      boost::asio::any_io_executor work =
          boost::asio::prefer(owner, boost::asio::execution::outstanding_work.tracked);
      pool->submit([handler = std::move(handler), f = std::move(f), work = std::move(work), io]() mutable {
        using R = std::invoke_result_t<F&>;
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
          try {
            f();
          } catch (...) {
            error = std::current_exception();
          }
          complete(io, std::move(handler), std::move(work), std::move(error));
        } else {
          std::optional<R> value;
          try {
            value.emplace(f());
          } catch (...) {
            error = std::current_exception();
          }
          complete(io, std::move(handler), std::move(work), std::move(error), std::move(value));
        }
      });
    }
  };

  // Runs on a pool thread. Everything that belongs to the awaiter's context (handler, executors, work)
  // travels inside the completion, so that once it is queued this thread holds nothing of a context
  // that may then finish and be destroyed at any moment.
  template <class Handler, class... Args>
  static void complete(boost::asio::io_context* io, Handler handler, boost::asio::any_io_executor work,
                       Args... args) {
    std::optional<boost::asio::any_io_executor> elsewhere;
    if (!io) elsewhere = work;
    auto completion = [handler = std::move(handler), work = std::move(work),
                       ... args = std::move(args)]() mutable {
      auto owner = boost::asio::get_associated_executor(handler);
      boost::asio::dispatch(owner, [handler = std::move(handler), ... args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
      });
    };
    if (io) {
      post_to(*io, std::move(completion));
    } else {
      boost::asio::post(*elsewhere, std::move(completion));
    }
  }

  // The io_context under `executor` when there is one: its bare executor's copies own nothing.
  static boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& executor);
  static void post_to(boost::asio::io_context& io, std::move_only_function<void()> completion);

  void submit(std::move_only_function<void()> job);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::runtime
