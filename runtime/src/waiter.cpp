#include "runtime/detail/waiter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>

namespace velkor::runtime::detail {

// A one-slot channel gives the parked coroutine cancellation, work tracking and clean destruction at
// context shutdown; the slot keeps a wake that arrives before the coroutine starts receiving.
class Waiter {
 public:
  explicit Waiter(const boost::asio::any_io_executor& executor)
      : io_(io_context_of(executor)), executor_(executor), signal_(executor, 1) {}

  // Posted: the channel may resume the receiver inline, and wakers often hold their own locks.
  static void wake(std::shared_ptr<Waiter> self) noexcept {
    try {
      auto* io = self->io_;
      if (io) {
        boost::asio::post(io->get_executor(), [self = std::move(self)] { self->signal(); });
      } else {
        auto executor = self->executor_;
        boost::asio::post(executor, [self = std::move(self)] { self->signal(); });
      }
    } catch (...) {
      // Wakes come from releases and destructors, which cannot fail. A post throws only for an empty
      // executor (a waiter has its coroutine's own) or when out of memory; a lost wake would leave the
      // waiter parked for ever, so the process ends instead.
      std::terminate();
    }
  }

  boost::asio::awaitable<void> park() {
    auto [ec] = co_await signal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  void signal() { signal_.try_send(boost::system::error_code{}); }

  boost::asio::io_context* io_;
  boost::asio::any_io_executor executor_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

std::shared_ptr<Waiter> make_waiter(const boost::asio::any_io_executor& executor) {
  return std::make_shared<Waiter>(executor);
}

void wake(std::shared_ptr<Waiter> waiter) noexcept {
  Waiter::wake(std::move(waiter));
}

boost::asio::awaitable<void> park(std::shared_ptr<Waiter> waiter) {
  co_await waiter->park();
}

void WaitList::add(std::shared_ptr<Waiter> waiter) {
  waiters_.push_back(std::move(waiter));
}

void WaitList::remove(const Waiter* waiter) {
  std::erase_if(waiters_, [waiter](const std::shared_ptr<Waiter>& w) { return w.get() == waiter; });
}

std::vector<std::shared_ptr<Waiter>> WaitList::take_all() {
  return std::exchange(waiters_, {});
}

void wake_all(std::vector<std::shared_ptr<Waiter>> waiters) noexcept {
  for (auto& w : waiters) Waiter::wake(std::move(w));
}

void notify_all(std::mutex& mu, WaitList& list) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu);
    woken = list.take_all();
  }
  wake_all(std::move(woken));
}

boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* e = executor.target<IoExecutor>()) return &e->context();
  if (const auto* s = executor.target<boost::asio::strand<IoExecutor>>())
    return &s->get_inner_executor().context();
  if (const auto* s = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return io_context_of(s->get_inner_executor());
  }
  return nullptr;
}

}  // namespace velkor::runtime::detail
