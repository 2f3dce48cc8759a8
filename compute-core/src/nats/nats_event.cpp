/*
 * Decides how long a NATS client waits before a reconnect attempt and turns client events into log
 * lines and cancellation. Both functions keep no state, so the outcome depends on the arguments
 * alone.
 */
#include "nats/nats_event.h"

#include "common/log.h"

namespace velkor::compute_core {

namespace {

// Both connections log their client events under one target.
constexpr std::string_view kControlTarget = "velkor_compute_core::control";
// Attempts before this one reconnect at once; later ones wait kLaterReconnectDelay.
constexpr int kImmediateReconnects = 2;
constexpr std::chrono::milliseconds kLaterReconnectDelay{3'000};

}  // namespace

// Attempt 1 is below the limit of 2 and waits 0 ms; attempt 2 and later wait 3,000 ms.
std::chrono::milliseconds nats_reconnect_delay(int attempts) {
  return attempts < kImmediateReconnects ? std::chrono::milliseconds::zero() : kLaterReconnectDelay;
}

void handle_nats_event(std::string_view link,
                       const std::optional<runtime::CancellationToken>& connection_ended,
                       const NatsClientEvent& event) {
  switch (event.kind) {
    case NatsClientEvent::Kind::kClosed:
      if (connection_ended) connection_ended->cancel();
      break;
    // A server error is only logged; the token is left alone because the connection may still be
    // alive.
    case NatsClientEvent::Kind::kServerError:
      common::logger(kControlTarget)
          ->warn("{}", common::log_fields("NATS server error", {{"link", link}, {"error", event.error}}));
      break;
    case NatsClientEvent::Kind::kReconnectBudgetExhausted:
      common::logger(kControlTarget)
          ->warn("{}", common::log_fields("NATS reconnect budget exhausted; the client has given up",
                                          {{"link", link}}));
      // The closed callback reports either this event or kClosed, not both, so each branch must
      // cancel by itself.
      if (connection_ended) connection_ended->cancel();
      break;
    case NatsClientEvent::Kind::kOther:
      break;
  }
}

}  // namespace velkor::compute_core
