#pragma once

// Runs one awaitable on a run time and waits for it, at most a minute.
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"

namespace velkor::engine::test {

template <class T>
T run_on(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto done = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    throw std::runtime_error("the task did not end in time");
  }
  return done.get();
}

}  // namespace velkor::engine::test
