#pragma once

// A cancellation token: how long-lived tasks and loops are told to stop. Copies share one state, so a
// token is handed to a task by value. A child token is cancelled with its parent but can be cancelled
// on its own without touching the parent. All members are thread-safe; `cancelled()` may be awaited
// from any executor.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace velkor::runtime {

// Keeps a callback registered with a token; destroying it unregisters the callback. If the callback
// is running on another thread at that moment, destruction waits for it to return.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();

 private:
  friend class CancellationToken;
  struct Callback;
  explicit CancelRegistration(std::unique_ptr<Callback> callback);
  std::unique_ptr<Callback> callback_;
};

class CancellationToken {
 public:
  // A fresh token, not cancelled.
  CancellationToken();
  // Copies share the state; a moved-from token stays usable (moving copies).
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;

  // Cancels this token and every child token; idempotent.
  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled when this one is (at once, if this one already is); cancelling the child
  // leaves this token alone.
  CancellationToken child_token() const;

  // Completes once the token is cancelled (at once if it already is). Cancelling the awaiting
  // coroutine ends the wait with operation_aborted and leaves nothing registered with the token.
  boost::asio::awaitable<void> cancelled() const;

  // Runs `callback` once when the token is cancelled, on the thread that cancels it; if the token
  // already is cancelled, runs it now, before returning. Keep callbacks short: they run inside cancel().
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velkor::runtime
