// What the CONTROL and SIGNALING NATS connections share besides their settings: the reconnect-delay
// rule and the handler of client events.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancellation.h"

namespace velkor::compute_core {

// The wait before reconnect attempt number `attempts` (counted from 1 after each loss): none for the
// first, 3 s for each later one, so a brief blip costs nothing and a dead server is not hammered.
std::chrono::milliseconds nats_reconnect_delay(int attempts);

// One event of a NATS client, as the handler tells them apart.
struct NatsClientEvent {
  enum class Kind {
    kClosed,                    // the connection is closed for good
    kServerError,               // the server reported an error (`error` is its text)
    kReconnectBudgetExhausted,  // every reconnect attempt failed; the client has given up
    kOther,                     // connected, disconnected, lame duck, draining, slow consumer, ...
  };
  Kind kind = Kind::kOther;
  std::string error;
};

// The event callback of both connections, logged under `velkor_compute_core::control` with the
// connection's `link` label ("control" or "signaling"). A closed connection and an exhausted reconnect
// budget fire `connection_ended` when the connection has one (SIGNALING does, CONTROL does not). Safe
// to call from the NATS client's own threads; never fails.
void handle_nats_event(std::string_view link,
                       const std::optional<runtime::CancellationToken>& connection_ended,
                       const NatsClientEvent& event);

}  // namespace velkor::compute_core
