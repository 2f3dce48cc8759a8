/*
 * Turns each viewer's session request into a decision by pairing a one-shot answer channel, keyed
 * by request id, with an entry in a watched list. `request` registers both and waits; `decide`
 * takes the channel out of the map and sends the answer through it, which wakes the wait. Both
 * sides meet only in `Shared`, which the waiting coroutine keeps alive by itself. The order is
 * fixed: channel first, then the guard that undoes everything, then the visible entry.
 */
#include "desktop_core/consent_broker.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "common/log.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "server/auth/session_auth.h"

namespace velkor::desktop_core {

namespace {

using server::ConsentDecision;

std::shared_ptr<spdlog::logger> consent_log() {
  return common::logger(kConsentLogTarget);
}

// Built outside the coroutine: g++ 12 mishandles aggregates built inside one.
ConsentRequest make_consent_request(std::uint64_t request_id, std::string session_id,
                                    const server::ViewerIdentity& viewer, std::int64_t now_unix_ms) {
  ConsentRequest request;
  request.request_id = request_id;
  request.session_id = std::move(session_id);
  request.viewer_name = viewer.display_name;
  request.viewer_email = viewer.email;
  if (viewer.grant) request.capabilities = viewer.grant->capabilities;
  const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kConsentAnswerWindow).count();
  // A negative clock reading is raised to 0 before the window is added: a reading of 5000 gives
  // 35000, and one of -200 gives 30000.
  request.expires_at_unix_ms = std::max<std::int64_t>(now_unix_ms, 0) + window_ms;
  return request;
}

}  // namespace

struct ConsentBroker::Shared {
  explicit Shared(runtime::WatchSender<std::vector<ConsentRequest>> sender) : pending(std::move(sender)) {}

  runtime::WatchSender<std::vector<ConsentRequest>> pending;
  std::mutex decisions_mu;
  // Holds the sending end of each unsettled request. Taking an entry out under the mutex is what
  // settles the request, so of two competing takers only one gets the channel.
  std::map<std::uint64_t, runtime::OneshotSender<bool>> decisions;
  std::atomic<std::uint64_t> next_request_id{1};

  // forget_consent_request: the answer channel goes (a still waiting request then sees it closed),
  // then the pending entry; the list's watchers are woken even when nothing was removed.
  void forget(std::uint64_t request_id) {
    // Declared outside the locked block so that the channel closes after the mutex is released;
    // whatever the closing wakes never runs under the lock. It stays empty when `decide` has
    // already taken the entry, and then only the list entry is left to remove.
    std::optional<runtime::OneshotSender<bool>> dropped;
    {
      std::lock_guard lock(decisions_mu);
      if (auto node = decisions.extract(request_id)) dropped.emplace(std::move(node.mapped()));
    }
    dropped.reset();
    pending.send_if_modified([request_id](std::vector<ConsentRequest>& list) {
      std::erase_if(list, [request_id](const ConsentRequest& r) { return r.request_id == request_id; });
      return true;
    });
  }

  // Withdraws a shown request when its wait ends in any way, also when the wait is dropped.
  class Withdrawal {
   public:
    Withdrawal(std::shared_ptr<Shared> shared, std::uint64_t request_id)
        : shared_(std::move(shared)), request_id_(request_id) {}
    Withdrawal(const Withdrawal&) = delete;
    Withdrawal& operator=(const Withdrawal&) = delete;
    ~Withdrawal() { withdraw(); }

    void withdraw() {
      // Clearing the pointer first makes this a one-time step: after an explicit call the
      // destructor finds null and does nothing.
      if (auto shared = std::exchange(shared_, nullptr)) shared->forget(request_id_);
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t request_id_;
  };
};

nlohmann::ordered_json consent_request_json(const ConsentRequest& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["request_id"] = request.request_id;
  out["session_id"] = request.session_id;
  out["viewer_name"] = request.viewer_name;
  out["viewer_email"] = request.viewer_email ? nlohmann::ordered_json(*request.viewer_email) : nullptr;
  // Set to an array before the loop, so a request without capabilities gives `[]` and not `null`.
  out["capabilities"] = nlohmann::ordered_json::array();
  for (const auto& name : request.capabilities) out["capabilities"].push_back(name);
  out["expires_at_unix_ms"] = request.expires_at_unix_ms;
  return out;
}

nlohmann::ordered_json consent_requests_json(const std::vector<ConsentRequest>& requests) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& request : requests) out.push_back(consent_request_json(request));
  return out;
}

ConsentBroker::ConsentBroker(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {
  auto [sender, receiver] = runtime::make_watch<std::vector<ConsentRequest>>({});
  shared_ = std::make_shared<Shared>(std::move(sender));
}

ConsentBroker::~ConsentBroker() {
  std::map<std::uint64_t, runtime::OneshotSender<bool>> dropped;
  {
    std::lock_guard lock(shared_->decisions_mu);
    // The swap empties the map under the lock, while the channels themselves are destroyed when
    // `dropped` goes out of scope, with the lock already released. The pending entries are left to
    // each request's own withdrawal.
    dropped.swap(shared_->decisions);
  }
}

boost::asio::awaitable<ConsentDecision> ConsentBroker::request(
    std::string session_id, std::shared_ptr<const server::ViewerIdentity> viewer) {
  // `owner()` is empty while no owner is set, and an empty optional equals no user id, so everyone
  // is then prompted. This path returns before an id is taken, so the owner never appears in the
  // pending list.
  if (owner() == viewer->user_id) {
    consent_log()->info(common::log_fields("admitting the machine owner without a prompt",
                                           {{"viewer", viewer->display_name}}));
    co_return ConsentDecision::kAllowed;
  }

  // Only these copies are used once the wait has begun: the broker may be gone when it ends.
  std::shared_ptr<Shared> shared = shared_;
  std::shared_ptr<runtime::Clock> clock = clock_;

  const std::uint64_t request_id = shared->next_request_id.fetch_add(1);
  ConsentRequest shown = make_consent_request(request_id, std::move(session_id), *viewer, clock->unix_ms());
  // Copied now because `shown` is moved into the list below, and the closing log line still needs
  // the name.
  const std::string viewer_name = shown.viewer_name;
  auto [answer_tx, answer_rx] = runtime::make_oneshot<bool>();
  {
    std::lock_guard lock(shared->decisions_mu);
    shared->decisions.emplace(request_id, std::move(answer_tx));
  }
  // Created before the entry is shown, so an exception or a dropped wait from here on still cleans
  // up. Forgetting an id that is not yet in the list removes nothing from it.
  Shared::Withdrawal withdrawal(shared, request_id);
  // After the decision entry, so a decide that follows the request's appearance always finds it.
  auto show = [&shown](std::vector<ConsentRequest>& list) {
    list.push_back(std::move(shown));
    return true;
  };
  shared->pending.send_if_modified(show);
  // This deadline alone ends the wait; `expires_at_unix_ms` was computed earlier from the wall
  // clock and is only for display.
  const auto answer_deadline = clock->deadline_after(kConsentAnswerWindow);

  ConsentDecision decision = ConsentDecision::kTimedOut;
  auto on_answer = [&decision](std::expected<bool, runtime::OneshotError> answer) {
    // A closed channel counts as not answered and not as a refusal: `decide(7, false)` gives
    // `kDenied` for request 7, while destroying the broker gives `kTimedOut`.
    decision = !answer   ? ConsentDecision::kTimedOut
               : *answer ? ConsentDecision::kAllowed
                         : ConsentDecision::kDenied;
  };
  auto on_window_over = [&decision] { decision = ConsentDecision::kTimedOut; };
  // The answer is looked at before the timer, so one that is there when the timer fires still counts.
  runtime::Select select;
  select.on(runtime::branch::recv(answer_rx), on_answer)
      .on(runtime::branch::deadline(*clock, answer_deadline), on_window_over);
  co_await select.run();

  consent_log()->info(
      common::log_fields("incoming session consent resolved",
                         {{"viewer", viewer_name}, {"decision", server::consent_decision_name(decision)}}));
  withdrawal.withdraw();
  co_return decision;
}

void ConsentBroker::decide(std::uint64_t request_id, bool approved) {
  std::optional<runtime::OneshotSender<bool>> answer;
  {
    std::lock_guard lock(shared_->decisions_mu);
    // Extracting the entry makes a second answer for the same id find nothing, so the first one
    // stands. The send happens after the block, outside the mutex.
    if (auto node = shared_->decisions.extract(request_id)) answer.emplace(std::move(node.mapped()));
  }
  // The waiting request takes itself off the pending list; one already gone discards the value.
  if (answer) (void)answer->send(approved);
}

void ConsentBroker::set_owner(std::optional<std::string> owner_user_id) {
  std::lock_guard lock(owner_mu_);
  owner_ = std::move(owner_user_id);
}

std::optional<std::string> ConsentBroker::owner() const {
  std::lock_guard lock(owner_mu_);
  // Returns a copy made under the lock, so callers compare or keep it without holding the mutex
  // while `set_owner` may replace the value.
  return owner_;
}

runtime::WatchReceiver<std::vector<ConsentRequest>> ConsentBroker::pending() const {
  return shared_->pending.subscribe();
}

std::vector<ConsentRequest> ConsentBroker::pending_now() const {
  return shared_->pending.borrow();
}

}  // namespace velkor::desktop_core
