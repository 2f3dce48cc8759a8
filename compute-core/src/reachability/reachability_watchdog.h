#pragma once

// Whether the platform is reachable from this machine, judged by successful contact (the CONTROL
// connection made, a presence or health report published): `Reachable` while the last contact is
// less than one presence lease old, `Unreachable` after a whole lease without one, `Unknown` while
// no daemon runs. The supervisor owns the reachability watch and the interface shows it; each
// daemon run writes it through a `ReachabilityPair` and runs the watchdog beside its other work.
//
// Also here: engine presence, whether a container engine answers, judged from the capabilities the
// daemon's executor reports.

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "compute_core/reachability/reachability.h"
#include "inventory/inventory_capability.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace velkor::compute_core {

// The platform expects a contact at least this often.
inline constexpr std::chrono::seconds kPresenceLease{45};

// The monotonic time of the latest successful contact, or none.
using LastContact = std::optional<runtime::Clock::time_point>;

// The two watched values one daemon run writes; copies share them. Writers may be on any task.
struct ReachabilityPair {
  std::shared_ptr<runtime::WatchSender<Reachability>> reachability;
  std::shared_ptr<runtime::WatchSender<LastContact>> last_contact;
};

// A pair over the supervisor's reachability watch, with a new last-contact watch holding none.
ReachabilityPair make_reachability_pair(std::shared_ptr<runtime::WatchSender<Reachability>> reachability);

// After each successful contact: `Reachable` (its watchers woken and the change logged only when it
// was not already), and `now` as the last contact (its watchers woken every time).
void set_reachable(const ReachabilityPair& pair, runtime::Clock::time_point now);

// When a daemon run starts: `Unknown` (watchers woken only on a change), and the start as the last
// contact, so the watchdog's first lease starts with the run.
void begin_reachability(const ReachabilityPair& pair, runtime::Clock::time_point now);

// When the daemon ends, after every executor was told: `Unknown` (watchers woken only on a change),
// and no last contact (its watchers woken every time).
void reset_reachability(const ReachabilityPair& pair);

// Turns reachability `Unreachable` (once, with one warning) when a whole lease passes without a
// contact, then waits for the next contact. Runs for the whole daemon run and never ends by itself
// while the pair lives; cancel it with the run. Must run on a strand (a task started with spawn()).
boost::asio::awaitable<void> reachability_watchdog(ReachabilityPair pair,
                                                   std::shared_ptr<runtime::Clock> clock);

// The daemon's record of whether a container engine answers. A run starts undetermined, so the
// first engine check always logs which of the two holds.
enum class EnginePresence { kUndetermined, kAbsent, kPresent };

enum class EnginePresenceChange { kBecamePresent, kBecameAbsent, kUnchanged };

// An engine answers when a capability's kind is exactly "container_runtime". When that differs from
// `flag`, sets it and logs the change; a repeated state logs nothing.
EnginePresenceChange report_engine_presence(EnginePresence& flag,
                                            std::span<const InventoryCapability> capabilities);

}  // namespace velkor::compute_core
