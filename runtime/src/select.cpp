#include "runtime/select.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace velkor::runtime {

namespace {

boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

boost::asio::awaitable<std::size_t> Select::run() {
  const auto executor = co_await boost::asio::this_coro::executor;
  if (branches_.empty()) {
    boost::asio::steady_timer never(executor, boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
  }
  for (;;) {
    // Once this task is cancelled nothing more may be taken.
    co_await throw_if_cancelled();
    for (std::size_t i = 0; i < branches_.size(); ++i) {
      if (branches_[i]->poll()) {
        co_await branches_[i]->fire();
        co_return i;
      }
    }
    // Nothing ready: wait for any branch to become ready. The waits take nothing, so the losers are
    // simply cancelled and the next pass polls again in order.
    using Wait = decltype(boost::asio::co_spawn(executor, std::declval<boost::asio::awaitable<void>>(),
                                                boost::asio::deferred));
    std::vector<Wait> waits;
    waits.reserve(branches_.size());
    for (auto& b : branches_)
      waits.push_back(boost::asio::co_spawn(executor, b->wait(), boost::asio::deferred));
    auto [order, errors] =
        co_await boost::asio::experimental::make_parallel_group(std::move(waits))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    co_await throw_if_cancelled();
    // A wait that failed for another reason than cancellation would fail again on every pass.
    const auto& first = errors[order.front()];
    if (first && !is_cancellation(first)) std::rethrow_exception(first);
  }
}

}  // namespace velkor::runtime
