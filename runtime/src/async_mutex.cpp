#include "runtime/async_mutex.h"

namespace velkor::runtime::detail {

void AsyncLockHold::release() {
  if (!state_) return;
  auto* state = std::exchange(state_, nullptr);
  {
    std::lock_guard lock(state->mu);
    state->locked = false;
  }
  // Every waiter retries; the first to run takes the lock and the others park again.
  notify_all(state->mu, state->waiters);
}

boost::asio::awaitable<AsyncLockHold> acquire(AsyncLockState& state) {
  // The hold is made inside the attempt, under the state's mutex, so there is no moment in which the
  // lock is taken but owned by nobody (a cancelled or destroyed wait cannot leak it).
  co_return co_await park_until(state.mu, state.waiters, [&state]() -> std::optional<AsyncLockHold> {
    if (state.locked) return std::nullopt;
    state.locked = true;
    return std::optional<AsyncLockHold>(std::in_place, &state);
  });
}

AsyncLockHold try_acquire(AsyncLockState& state) {
  std::lock_guard lock(state.mu);
  if (state.locked) return AsyncLockHold();
  state.locked = true;
  return AsyncLockHold(&state);
}

}  // namespace velkor::runtime::detail
