#include "runtime/select.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cassert>
#include <optional>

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

// The steps of a pass take the Select's list of branches as it is (its element type is the Select's own).

bool all_settled(const auto& branches) {
  return std::all_of(branches.begin(), branches.end(), [](auto& b) { return b->settled(); });
}

// The position of the branch that has taken its item now, if any.
std::optional<std::size_t> take_ready(auto& branches) {
  // A completes branch whose awaitable has finished has taken its item already: it wins.
  const auto produced = std::find_if(branches.begin(), branches.end(), [](auto& b) { return b->produced(); });
  if (produced != branches.end() && (*produced)->poll()) {
    return static_cast<std::size_t>(produced - branches.begin());
  }
  // The others take their item as they win, so only while no awaitable runs beside the select.
  if (all_settled(branches)) {
    const auto ready = std::find_if(branches.begin(), branches.end(), [](auto& b) { return b->poll(); });
    if (ready != branches.end()) return static_cast<std::size_t>(ready - branches.begin());
  }
  return std::nullopt;
}

// Nothing taken: one waiter for all branches. A branch that became ready meanwhile says so instead of
// arming (the answer is false then), and the next pass polls again in order.
bool arm_all(auto& branches, SelectWake& wake) {
  if (!wake.waiter) wake.waiter = detail::make_waiter(wake.executor);
  return std::none_of(branches.begin(), branches.end(), [&](auto& b) { return b->arm(wake); });
}

// Another branch is ready while an awaitable still runs: that awaitable ends first, so that whatever
// it takes meanwhile is handed over rather than dropped.
bool ready_beside_running_work(const auto& branches, bool armed_all) {
  const bool other_ready =
      !armed_all && std::none_of(branches.begin(), branches.end(), [](auto& b) { return b->produced(); });
  return other_ready && !all_settled(branches);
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
  try {
    for (;;) {
      // Once this task is cancelled nothing more may be taken.
      co_await throw_if_cancelled();
      if (const auto taken = take_ready(branches_)) {
        winner = *taken;
        break;
      }
      const bool armed_all = arm_all(branches_, wake);
      if (armed_all) co_await detail::park(wake.waiter);
      for (auto& b : branches_) b->disarm();
      if (ready_beside_running_work(branches_, armed_all)) {
        for (auto& b : branches_) b->stop();
        while (!all_settled(branches_)) co_await detail::park(wake.waiter);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  for (auto& b : branches_) b->retire();
  if (!all_settled(branches_)) {
    // Work a branch started (a completes branch's awaitable) may refer to the Select: it ends before
    // run() does, even when run() itself was cancelled.
    const bool throws_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    // A second cancellation of this task ends a park, not the wait.
    while (!all_settled(branches_)) {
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
