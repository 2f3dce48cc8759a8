#pragma once

// The one place where the person at the machine admits a viewer: every session hub asks the broker
// once per create request whose grant verified. The machine's owner is admitted at once; anyone else
// becomes a pending request that the interface shows and answers, and that counts as not answered
// after 30 seconds or when its answer can no longer arrive. Every shown request leaves the pending
// list when it ends, whatever ended it.
//
// Locks: the owner mutex, the decisions mutex and the pending watch's lock are each held for one short
// step, never together and never across a wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "runtime/watch.h"
#include "server/session_hub/consent_gate.h"

namespace velkor::desktop_core {

inline constexpr std::string_view kConsentLogTarget = "velkor_desktop_core::consent";
// How long a request waits for the person's answer, on the monotonic clock.
inline constexpr std::chrono::seconds kConsentAnswerWindow{30};

// One request waiting for an answer, as the interface shows it.
struct ConsentRequest {
  std::uint64_t request_id = 0;
  std::string session_id;
  std::string viewer_name;
  std::optional<std::string> viewer_email;
  // The grant's capability names in the grant's order; empty when it names none.
  std::vector<std::string> capabilities;
  // Wall-clock milliseconds at creation plus 30000 (a clock before 1970 counts as 0).
  std::int64_t expires_at_unix_ms = 0;

  bool operator==(const ConsentRequest&) const = default;
};

// {"request_id", "session_id", "viewer_name", "viewer_email", "capabilities", "expires_at_unix_ms"}.
nlohmann::ordered_json consent_request_json(const ConsentRequest& request);
// The pending list as the `pending_consent` command and the `compute://consent` event carry it.
nlohmann::ordered_json consent_requests_json(const std::vector<ConsentRequest>& requests);

class ConsentBroker final : public server::ConsentGate {
 public:
  // `clock` times the answer window and stamps the expiry shown with each request.
  explicit ConsentBroker(std::shared_ptr<runtime::Clock> clock);
  // Drops every waiting request's answer channel: those requests end as not answered.
  ~ConsentBroker() override;
  ConsentBroker(const ConsentBroker&) = delete;
  ConsentBroker& operator=(const ConsentBroker&) = delete;

  // The consent hook of a session hub (request_consent). Dropping the returned wait withdraws the
  // request from the pending list at once, without a log line.
  boost::asio::awaitable<server::ConsentDecision> request(
      std::string session_id, std::shared_ptr<const server::ViewerIdentity> viewer) override;

  // The person's answer (the `decide_consent` command). An unknown or already settled id is ignored.
  void decide(std::uint64_t request_id, bool approved);

  // Set whenever a daemon starts, from the state's owner; none admits nobody without a prompt.
  void set_owner(std::optional<std::string> owner_user_id);
  std::optional<std::string> owner() const;

  // The pending requests, oldest first.
  runtime::WatchReceiver<std::vector<ConsentRequest>> pending() const;
  std::vector<ConsentRequest> pending_now() const;

 private:
  struct Shared;

  std::shared_ptr<runtime::Clock> clock_;
  // Shared with every waiting request, so a request that outlives the broker still cleans up.
  std::shared_ptr<Shared> shared_;

  mutable std::mutex owner_mu_;
  std::optional<std::string> owner_;
};

}  // namespace velkor::desktop_core
