#include "runtime/cancellation.h"

#include "runtime/detail/waiter.h"

#include <optional>
#include <stop_token>

namespace velkor::runtime {

namespace {

struct CancelChild {
  std::stop_source child;
  void operator()() const { child.request_stop(); }
};

}  // namespace

// std::stop_source gives the cancelled flag, callback registration with the right unregistration
// semantics and late registration that fires at once; a child links itself to its parent with a
// callback that lives as long as the child does, so the parent keeps no record of dead children.
struct CancellationToken::State {
  std::stop_source source;
  std::optional<std::stop_callback<CancelChild>> link;
};

struct CancelRegistration::Callback {
  Callback(std::shared_ptr<const void> state, std::stop_token token, std::function<void()> fn)
      : keep(std::move(state)), callback(std::move(token), std::move(fn)) {}
  // Keeps the token's link to its parent alive for as long as the callback is registered.
  std::shared_ptr<const void> keep;
  std::stop_callback<std::function<void()>> callback;
};

CancelRegistration::CancelRegistration(std::unique_ptr<Callback> callback) : callback_(std::move(callback)) {}

CancelRegistration::CancelRegistration(CancelRegistration&&) noexcept = default;
CancelRegistration& CancelRegistration::operator=(CancelRegistration&&) noexcept = default;
CancelRegistration::~CancelRegistration() = default;

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const {
  state_->source.request_stop();
}

bool CancellationToken::is_cancelled() const {
  return state_->source.stop_requested();
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  child->link.emplace(state_->source.get_token(), CancelChild{child->source});
  return CancellationToken(std::move(child));
}

namespace {

// Takes the state, not just its stop token, so a wait on a temporary child still hears its parent.
boost::asio::awaitable<void> wait_cancelled([[maybe_unused]] std::shared_ptr<const void> keep,
                                            std::stop_token token) {
  if (token.stop_requested()) co_return;
  auto waiter = detail::make_waiter(co_await boost::asio::this_coro::executor);
  // Unregistered when this frame ends, whichever way it ends.
  std::stop_callback registration(token, [waiter] { detail::wake(waiter); });
  co_await detail::park(waiter);
}

}  // namespace

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  return wait_cancelled(state_, state_->source.get_token());
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  return CancelRegistration(std::make_unique<CancelRegistration::Callback>(state_, state_->source.get_token(),
                                                                           std::move(callback)));
}

}  // namespace velkor::runtime
