// The presence and health heartbeats of a connection epoch. A presence every 15 s keeps the Compute's
// lease on the platform; a health report every 60 s carries its checks. Every successful publish is a
// contact for the daemon's reachability watchdog. The daemon also sends the epoch's first presence
// (online) and, when it stops, a disconnecting one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "compute_core/control/control_connection.h"
#include "control/health_checks.h"
#include "runtime/clock.h"

namespace velkor::compute_core {

enum class PresenceState : std::uint32_t { kOnline = 1, kDisconnecting = 2 };

// Field 1 of both heartbeats.
inline constexpr std::uint32_t kHeartbeatVersion = 1;
// Well inside the platform's lease, which the reachability watchdog counts as 45 s.
inline constexpr std::chrono::seconds kPresenceInterval{15};
inline constexpr std::chrono::seconds kHealthInterval{60};
// A quit or sign-out never waits longer than this on an unreachable broker.
inline constexpr std::chrono::seconds kDisconnectPresenceLimit{2};

// "org.{org}.compute.{compute}.presence.{epoch}" and "...health.{epoch}" of the connection.
std::string presence_subject(const ControlIdentity& identity);
std::string health_subject(const ControlIdentity& identity);

// One health report before it is encoded; `checks` come from health_checks().
struct HealthReport {
  std::string message_id;
  std::uint64_t sequence = 0;
  std::int64_t sent_at_unix_ms = 0;
  std::vector<HealthCheck> checks;
};

// Builds one presence (the next presence sequence, a fresh version-7 message id, the clock's wall
// time) and publishes it on the presence subject.
boost::asio::awaitable<std::expected<void, ControlError>> publish_presence(ControlConnection& connection,
                                                                           PresenceState state,
                                                                           runtime::Clock& clock);

// Takes the next health sequence and builds the report with the checks of `inputs`.
HealthReport build_health_report(ControlConnection& connection, const HealthInputs& inputs,
                                 runtime::Clock& clock);

// Encodes and publishes a report on the health subject; one without a daemon check is refused with
// "health report must include a daemon check".
boost::asio::awaitable<std::expected<void, ControlError>> publish_health_report(
    const ControlConnection& connection, const HealthReport& report);

// The heartbeat loop: a presence every 15 s and a health report every 60 s, the first of each one
// interval after the start (the epoch's first presence is the daemon's). A successful publish calls
// `on_contact`; a failed one logs WARN "publish failed" {kind, error}. `inputs` is asked once per health
// report (empty: no fill known, no disk guard). Ticks missed while a publish was awaited follow back to
// back. Never returns: the epoch races it and drops it when it ends.
boost::asio::awaitable<void> run_heartbeat(ControlConnection& connection, HealthInputSource inputs,
                                           ContactSink on_contact, std::shared_ptr<runtime::Clock> clock);

// Publishes the disconnecting presence within kDisconnectPresenceLimit on `clock`. Logs WARN
// "disconnect presence publish failed" {error} or "disconnect presence publish timed out; the lease
// will expire instead"; returns normally either way.
boost::asio::awaitable<void> publish_disconnect_presence(ControlConnection& connection,
                                                         runtime::Clock& clock);

}  // namespace velkor::compute_core
