#include "runtime/select.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cassert>

namespace velkor::runtime {

namespace {

boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// Whether the calling code runs inside the strand `executor` is (the strands spawn() and the tests
// make: over an io_context's executor or over any executor).
[[maybe_unused]] bool running_in_strand(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* s = executor.target<boost::asio::strand<IoExecutor>>()) return s->running_in_this_thread();
  if (const auto* s = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return s->running_in_this_thread();
  }
  return false;
}

}  // namespace

boost::asio::awaitable<std::size_t> Select::run() {
  const auto executor = co_await boost::asio::this_coro::executor;
  assert(running_in_strand(executor) && "Select::run() must run on its task's strand");
  if (branches_.empty()) {
    boost::asio::steady_timer never(executor, boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
  }

  SelectWake wake{nullptr, executor};
  // Takes every registration back however run() ends, also when its frame is destroyed unresumed.
  struct DisarmAll {
    std::vector<std::unique_ptr<BranchBase>>& branches;
    ~DisarmAll() {
      for (auto& b : branches) b->disarm();
    }
  } disarm_all{branches_};

  std::size_t winner = 0;
  std::exception_ptr failure;
  const auto all_settled = [this] {
    return std::all_of(branches_.begin(), branches_.end(), [](auto& b) { return b->settled(); });
  };
  try {
    for (;;) {
      // Once this task is cancelled nothing more may be taken.
      co_await throw_if_cancelled();
      // A completes branch whose awaitable has finished has taken its item already: it wins.
      const auto produced =
          std::find_if(branches_.begin(), branches_.end(), [](auto& b) { return b->produced(); });
      if (produced != branches_.end() && (*produced)->poll()) {
        winner = static_cast<std::size_t>(produced - branches_.begin());
        break;
      }
      // The others take their item as they win, so only while no awaitable runs beside the select.
      if (all_settled()) {
        const auto ready =
            std::find_if(branches_.begin(), branches_.end(), [](auto& b) { return b->poll(); });
        if (ready != branches_.end()) {
          winner = static_cast<std::size_t>(ready - branches_.begin());
          break;
        }
      }
      // Nothing taken: one waiter for all branches. A branch that became ready meanwhile says so
      // instead of arming, and the next pass polls again in order.
      if (!wake.waiter) wake.waiter = detail::make_waiter(executor);
      const bool armed_all =
          std::none_of(branches_.begin(), branches_.end(), [&](auto& b) { return b->arm(wake); });
      if (armed_all) co_await detail::park(wake.waiter);
      for (auto& b : branches_) b->disarm();
      // Another branch is ready while an awaitable still runs: that awaitable ends first, so that
      // whatever it takes meanwhile is handed over rather than dropped.
      const bool other_ready = !armed_all && std::none_of(branches_.begin(), branches_.end(),
                                                          [](auto& b) { return b->produced(); });
      if (other_ready && !all_settled()) {
        for (auto& b : branches_) b->stop();
        while (!all_settled()) co_await detail::park(wake.waiter);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  for (auto& b : branches_) b->retire();
  if (!all_settled()) {
    // Work a branch started (a completes branch's awaitable) may refer to the Select: it ends before
    // run() does, even when run() itself was cancelled.
    const bool throws_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    // A second cancellation of this task ends a park, not the wait.
    while (!all_settled()) {
      try {
        co_await detail::park(wake.waiter);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  }
  if (failure) std::rethrow_exception(failure);

  if (auto handler = branches_[winner]->fire()) co_await std::move(*handler);
  co_return winner;
}

}  // namespace velkor::runtime
