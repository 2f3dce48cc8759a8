#pragma once

// The process's asynchronous run time: one io_context run by a small pool of worker threads, plus a
// separate BlockingPool for blocking work. Tasks are started on executor() with spawn(). stop() and
// join() may be called from any thread other than the workers; the destructor does both, then
// destroys tasks that have not finished. Threads outside the runtime that feed its tasks (senders on
// channels, broadcasts, watches) must stop doing so before the runtime is destroyed.

#include "runtime/blocking_pool.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

namespace velkor::runtime {

// Blocking jobs are few and short (files, credential store); enough threads that a slow credential
// store prompt does not hold up file work behind it.
inline constexpr std::size_t kDefaultBlockingThreads = 8;

class Runtime {
 public:
  // min(4, hardware threads), at least one.
  static std::size_t default_threads();

  explicit Runtime(std::size_t threads = default_threads(),
                   std::size_t blocking_threads = kDefaultBlockingThreads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::any_io_executor executor() const;
  BlockingPool& blocking();

  // Makes the workers return as soon as they finish their current handler; idempotent.
  void stop();
  // Waits for the workers to return (after stop()); idempotent.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::runtime
