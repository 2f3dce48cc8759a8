#pragma once
// Small helpers of the connection tests: running a step on the runtime between its tasks, waiting
// for a task's result with a bound, the connection's log lines, and the watches a connection holds.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "common/log.h"
#include "runtime/channel.h"
#include "runtime/spawn.h"
#include "runtime/watch.h"
#include "server/connection/viewer_connection.h"

namespace velkor::server::connection_test {

inline constexpr auto kTaskLimit = std::chrono::seconds(30);

// Runs `step` as one handler of `executor`: on a single-threaded runtime, no task runs meanwhile.
inline void run_on(const boost::asio::any_io_executor& executor, std::function<void()> step) {
  std::promise<void> done;
  auto finished = done.get_future();
  boost::asio::post(executor, [&] {
    step();
    done.set_value();
  });
  finished.wait();
}

// The task's result; fails the test (and gives `fallback`) when it does not come within the limit.
template <class T>
T result_of(std::future<T>& task, T fallback = T{}) {
  if (task.wait_for(kTaskLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish in time";
    return fallback;
  }
  return task.get();
}

// The texts of the connection's log lines, in order, optionally only those beginning with `prefix`.
inline std::vector<std::string> connection_lines(const common::LogCapture& capture,
                                                 std::string_view prefix = {}) {
  std::vector<std::string> texts;
  for (const auto& line : capture.lines()) {
    if (line.target == kConnectionLogTarget && std::string_view(line.text).starts_with(prefix)) {
      texts.push_back(line.text);
    }
  }
  return texts;
}

// A watch whose sender the test keeps to drive the connection.
template <class T>
struct Watched {
  explicit Watched(T initial) : Watched(runtime::make_watch(std::move(initial))) {}
  runtime::WatchSender<T> tx;
  runtime::WatchReceiver<T> rx;

 private:
  explicit Watched(std::pair<runtime::WatchSender<T>, runtime::WatchReceiver<T>> pair)
      : tx(std::move(pair.first)), rx(std::move(pair.second)) {}
};

// A channel whose both ends the test keeps.
template <class T>
struct Channel {
  explicit Channel(std::size_t capacity) : Channel(runtime::make_channel<T>(capacity)) {}
  runtime::Sender<T> tx;
  runtime::Receiver<T> rx;

 private:
  explicit Channel(std::pair<runtime::Sender<T>, runtime::Receiver<T>> pair)
      : tx(std::move(pair.first)), rx(std::move(pair.second)) {}
};

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver(runtime::JoinHandle<T> task, std::shared_ptr<std::promise<T>> done,
                                     T if_failed) {
  auto joined = co_await task.join();
  if (joined) {
    done->set_value(std::move(*joined));
  } else {
    done->set_value(std::move(if_failed));
  }
}
}  // namespace detail

// The result of `task`, run on `executor`, for a thread outside the runtime; `if_failed` when the task
// ends without one. Unlike a future of co_spawn, the result needs no default value.
template <class T>
std::future<T> spawn_for_result(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task,
                                T if_failed) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  auto handle = runtime::spawn(executor, std::move(task));
  runtime::spawn_detached(executor,
                          detail::deliver(std::move(handle), std::move(done), std::move(if_failed)));
  return result;
}

inline std::shared_ptr<runtime::WatchSender<std::uint64_t>> make_viewer_count() {
  return std::make_shared<runtime::WatchSender<std::uint64_t>>(runtime::make_watch<std::uint64_t>(0).first);
}

}  // namespace velkor::server::connection_test
