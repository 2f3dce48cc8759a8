#pragma once

// Starting tasks: spawn() runs a coroutine as its own task and gives a JoinHandle to wait for its
// result or abort it. Each task runs on its own strand of the given executor, so a task never runs on
// two threads at once even on a multi-threaded io_context. Dropping the handle leaves the task
// running. Handles are thread-safe. spawn_detached() starts a task nothing waits for; an exception
// escaping such a task ends the process (runtime/panic.h), since no join would ever report it.

#include "runtime/detail/waiter.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velkor::runtime {

enum class JoinErrorKind {
  // abort() reached the task before it finished.
  kAborted,
  // The task ended with an exception (or its result was already taken by an earlier join).
  kPanicked,
};

struct JoinError {
  JoinErrorKind kind;
  // The exception's text for `panicked`; empty for `aborted`.
  std::string message;
};

namespace detail {

struct JoinSignal;

// The part of a task's shared record that does not depend on its result type.
struct JoinCore {
  std::mutex mu;
  bool finished = false;
  bool abort_requested = false;
  std::exception_ptr error;
  WaitList joiners;
  boost::asio::any_io_executor strand;
  std::shared_ptr<JoinSignal> signal;
};

template <class T>
struct JoinState : JoinCore {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> output;
  bool taken = false;
};

void launch_task(std::shared_ptr<JoinCore> core, const boost::asio::any_io_executor& executor,
                 boost::asio::awaitable<void> body);
void abort_task(const std::shared_ptr<JoinCore>& core);
boost::asio::awaitable<void> wait_task(std::shared_ptr<JoinCore> core);
std::string describe_exception(const std::exception_ptr& error);
void launch_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                     std::source_location where);

template <class T>
boost::asio::awaitable<void> discard_result(boost::asio::awaitable<T> task) {
  (void)co_await std::move(task);
}

template <class T>
boost::asio::awaitable<void> run_and_store(std::shared_ptr<JoinState<T>> state,
                                           boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    std::lock_guard lock(state->mu);
    state->output.emplace();
  } else {
    auto value = co_await std::move(task);
    std::lock_guard lock(state->mu);
    state->output.emplace(std::move(value));
  }
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Waits for the task and answers its result. The result is handed out once; cancelling the wait
  // leaves it for a later join().
  boost::asio::awaitable<std::expected<T, JoinError>> join() { return join_impl(state_); }

  // Cancels the task through its cancellation slot: its current or next wait ends with
  // operation_aborted and join() reports `aborted`. No effect once the task has finished.
  void abort() { detail::abort_task(state_); }

  bool is_finished() const {
    std::lock_guard lock(state_->mu);
    return state_->finished;
  }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<U> task);

  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  static boost::asio::awaitable<std::expected<T, JoinError>> join_impl(
      std::shared_ptr<detail::JoinState<T>> state) {
    co_await detail::wait_task(state);
    std::lock_guard lock(state->mu);
    if (state->abort_requested) co_return std::unexpected(JoinError{JoinErrorKind::kAborted, {}});
    if (state->error) {
      co_return std::unexpected(
          JoinError{JoinErrorKind::kPanicked, detail::describe_exception(state->error)});
    }
    if (state->taken || !state->output) {
      co_return std::unexpected(JoinError{JoinErrorKind::kPanicked, "task result already taken"});
    }
    state->taken = true;
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, JoinError>{};
    } else {
      co_return std::move(*state->output);
    }
  }

  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `task` on a new strand of `executor`. The handle is how the task's end and any exception
// escaping it are seen: a task nobody joins is started with spawn_detached instead.
template <class T>
[[nodiscard]] JoinHandle<T> spawn(const boost::asio::any_io_executor& executor,
                                  boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>();
  detail::launch_task(state, executor, detail::run_and_store<T>(state, std::move(task)));
  return JoinHandle<T>(std::move(state));
}

// Starts `task` on a new strand of `executor` and keeps no handle. An exception escaping the task is
// handed to runtime::panic with `where` (the spawn site), which ends the process.
template <class T>
void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task,
                    std::source_location where = std::source_location::current()) {
  if constexpr (std::is_void_v<T>) {
    detail::launch_detached(executor, std::move(task), where);
  } else {
    detail::launch_detached(executor, detail::discard_result(std::move(task)), where);
  }
}

}  // namespace velkor::runtime
