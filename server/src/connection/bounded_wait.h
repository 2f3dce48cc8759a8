#pragma once
// Waiting for one operation of a connection's teardown with a bound: the connection must end in
// bounded time even when the stack or a task never answers. The operation runs as a task of its own
// that hands its result over a one-shot channel, so that whoever waits may stop waiting without
// losing a result that was already made, and ending the operation early goes through its abort.

#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

namespace velkor::server {

namespace bounded_wait_detail {

template <class T>
boost::asio::awaitable<void> forward_result(boost::asio::awaitable<T> operation,
                                            runtime::OneshotSender<T> result) {
  (void)result.send(co_await std::move(operation));
}

}  // namespace bounded_wait_detail

// An operation started as a task of its own; its result arrives on `result`.
template <class T>
struct StartedOperation {
  runtime::JoinHandle<void> task;
  runtime::OneshotReceiver<T> result;
};

template <class T>
StartedOperation<T> start_operation(const boost::asio::any_io_executor& executor,
                                    boost::asio::awaitable<T> operation) {
  auto [result_tx, result_rx] = runtime::make_oneshot<T>();
  auto task = runtime::spawn(executor,
                             bounded_wait_detail::forward_result(std::move(operation), std::move(result_tx)));
  return StartedOperation<T>{std::move(task), std::move(result_rx)};
}

// The value that arrives on `result` within `bound` on `clock`; nothing when the bound passes first
// or the sender goes without a value. A value ready together with the bound wins.
template <class T>
boost::asio::awaitable<std::optional<T>> receive_within(runtime::OneshotReceiver<T>& result,
                                                        runtime::Clock& clock,
                                                        runtime::Clock::duration bound) {
  const auto deadline = clock.deadline_after(bound);
  std::optional<T> received;
  runtime::Select select;
  select
      .on(runtime::branch::recv(result),
          [&](std::expected<T, runtime::OneshotError> done) {
            if (done) received.emplace(std::move(*done));
          })
      .on(runtime::branch::deadline(clock, deadline), [] {});
  co_await select.run();
  co_return received;
}

// The result of `operation` if it completes within `bound`; nothing otherwise, and the operation is
// then aborted.
template <class T>
boost::asio::awaitable<std::optional<T>> within(runtime::Clock& clock, runtime::Clock::duration bound,
                                                boost::asio::awaitable<T> operation) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto started = start_operation(executor, std::move(operation));
  auto result = co_await receive_within(started.result, clock, bound);
  if (!result) started.task.abort();
  co_return result;
}

// Waits for `task` at most `bound`: its join result, or nothing when the bound passed first; then
// `overdue` runs (to say so) and the task is aborted and awaited to its end.
template <class T, class Overdue>
boost::asio::awaitable<std::optional<std::expected<T, runtime::JoinError>>> join_within(
    runtime::JoinHandle<T>& task, runtime::Clock& clock, runtime::Clock::duration bound, Overdue overdue) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto ended = start_operation(executor, task.join()).result;
  auto result = co_await receive_within(ended, clock, bound);
  if (!result) {
    overdue();
    task.abort();
    (void)co_await ended.recv();
  }
  co_return result;
}

}  // namespace velkor::server
