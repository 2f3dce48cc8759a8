#include "runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/panic.h"

namespace velkor::runtime {

// Member order matters: the blocking pool is declared after the io_context so that it is destroyed
// first, because pending jobs hold coroutines of the context and finished jobs post back to it.
struct Runtime::Impl {
  Impl(std::size_t threads, std::size_t blocking_threads)
      : io(static_cast<int>(threads)), work(io.get_executor()), blocking(blocking_threads) {}

  boost::asio::io_context io;
  // Keeps the workers running while no task is ready.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::mutex join_mu;
  std::vector<std::thread> workers;
  BlockingPool blocking;
};

std::size_t Runtime::default_threads() {
  const std::size_t hardware = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hardware, 1, 4);
}

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1), blocking_threads)) {
  const std::size_t count = std::max<std::size_t>(threads, 1);
  impl_->workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    impl_->workers.emplace_back([io = &impl_->io] { guard_thread_entry([io] { io->run(); }); });
  }
}

Runtime::~Runtime() {
  stop();
  join();
  // Jobs still queued hold coroutines of the io_context: drop them while it exists.
  impl_->blocking.stop();
  impl_->blocking.join();
}

boost::asio::any_io_executor Runtime::executor() const {
  return impl_->io.get_executor();
}

BlockingPool& Runtime::blocking() {
  return impl_->blocking;
}

void Runtime::stop() {
  impl_->io.stop();
}

void Runtime::join() {
  std::lock_guard lock(impl_->join_mu);
  for (auto& worker : impl_->workers) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace velkor::runtime
