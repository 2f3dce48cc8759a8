#pragma once

// Parking for coroutines that wait on the primitives of this library (channels, watch, tokens,
// manual clock). A parked coroutine is resumed on its own executor; wakes may come from any thread.
// A parked wait counts as outstanding work of its execution context, is cancellable through the
// awaiting coroutine's cancellation slot, and is destroyed cleanly when its context shuts down.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace velkor::runtime::detail {

class Waiter;

// A waiter bound to the executor of the coroutine that will park on it.
std::shared_ptr<Waiter> make_waiter(const boost::asio::any_io_executor& executor);

// Lets a parked (or about to park) waiter finish. Thread-safe; extra wakes are harmless. The
// resumption is always posted, so the caller may hold its own locks. The reference is handed over
// with the wake: a waker outside the runtime keeps nothing that would tie it to the waiter's context.
void wake(std::shared_ptr<Waiter> waiter) noexcept;

// Parks until woken. Throws boost::system::system_error(operation_aborted) when cancelled.
boost::asio::awaitable<void> park(std::shared_ptr<Waiter> waiter);

// The waiters parked on one condition of a primitive. Every call must hold the owner's mutex.
class WaitList {
 public:
  void add(std::shared_ptr<Waiter> waiter);
  void remove(const Waiter* waiter);
  // Empties the list; wake the result after releasing the owner's mutex.
  std::vector<std::shared_ptr<Waiter>> take_all();
  std::size_t size() const { return waiters_.size(); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

void wake_all(std::vector<std::shared_ptr<Waiter>> waiters) noexcept;

// Takes `mu` and wakes everything parked on `list` once the lock is released.
void notify_all(std::mutex& mu, WaitList& list);

// The io_context under `executor` (its own executor, possibly inside strands), or nullptr. Work handed
// to a context from another thread goes through the context's bare executor, whose copies own
// nothing, so the handing thread never holds the last reference to a strand or to tracked work of a
// context that may be destroyed as soon as the work has run.
boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& executor);

// Takes a waiter off its list when the parked coroutine leaves, whether it was woken, cancelled
// or destroyed with its execution context.
class ParkedGuard {
 public:
  ParkedGuard(std::mutex& mu, WaitList& list) : mu_(mu), list_(list) {}
  ParkedGuard(const ParkedGuard&) = delete;
  ParkedGuard& operator=(const ParkedGuard&) = delete;
  ~ParkedGuard() {
    if (waiter_) {
      std::lock_guard lock(mu_);
      list_.remove(waiter_.get());
    }
  }
  // Registers the waiter; call with `mu` held.
  void arm(const boost::asio::any_io_executor& executor) {
    if (!waiter_) waiter_ = make_waiter(executor);
    list_.remove(waiter_.get());
    list_.add(waiter_);
  }
  const std::shared_ptr<Waiter>& waiter() const { return waiter_; }

 private:
  std::mutex& mu_;
  WaitList& list_;
  std::shared_ptr<Waiter> waiter_;
};

// Select's way to wait on many primitives with one waiter: registers `waiter` on `list` unless
// `ready()` holds now (checked under `mu`, so no wake can fall between the check and the
// registration). Answers whether it held; nothing is registered then.
template <class Ready>
bool arm_unless_ready(std::mutex& mu, WaitList& list, const std::shared_ptr<Waiter>& waiter, Ready ready) {
  std::lock_guard lock(mu);
  if (ready()) return true;
  list.remove(waiter.get());
  list.add(waiter);
  return false;
}

// Takes a waiter registered by arm_unless_ready off `list` (nothing if a wake already took it).
inline void disarm(std::mutex& mu, WaitList& list, const Waiter* waiter) {
  std::lock_guard lock(mu);
  list.remove(waiter);
}

// Runs `attempt` under `mu` until it yields a value, parking on `list` in between. Nothing is
// taken unless `attempt` succeeds, so a cancelled wait consumes nothing. `mu` and `list` must
// outlive the wait (the callers keep their shared state alive in their own frames).
template <class Attempt>
auto park_until(std::mutex& mu, WaitList& list, Attempt attempt)
    -> boost::asio::awaitable<typename std::invoke_result_t<Attempt&>::value_type> {
  const auto executor = co_await boost::asio::this_coro::executor;
  ParkedGuard guard(mu, list);
  for (;;) {
    std::invoke_result_t<Attempt&> result;
    {
      std::lock_guard lock(mu);
      result = attempt();
      if (!result) guard.arm(executor);
    }
    if (result) co_return std::move(*result);
    co_await park(guard.waiter());
  }
}

}  // namespace velkor::runtime::detail
