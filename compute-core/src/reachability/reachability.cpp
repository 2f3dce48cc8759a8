/*
 * Tracks whether the platform can be reached and whether a container engine answers. Contacts are
 * recorded through a ReachabilityPair, one watch for the state and one for the last contact time;
 * reachability_watchdog waits on the second and sets the first to unreachable once a presence
 * lease passes without contact. Engine presence is separate and compares each capability list with
 * a flag the caller keeps.
 */
#include "reachability/reachability_watchdog.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "compute_core_internal.h"
#include "runtime/select.h"

namespace velkor::compute_core {

namespace {

constexpr std::string_view kReachabilityTarget = "velkor_compute_core::reachability";

// Writes `value` only when it differs, so watchers wake on real transitions only.
bool change_reachability(runtime::WatchSender<Reachability>& sender, Reachability value) {
  return sender.send_if_modified([value](Reachability& current) {
    if (current == value) return false;
    current = value;
    return true;
  });
}

}  // namespace

std::string_view reachability_text(Reachability reachability) {
  switch (reachability) {
    case Reachability::kReachable:
      return "reachable";
    case Reachability::kUnreachable:
      return "unreachable";
    case Reachability::kUnknown:
      break;
  }
  return "unknown";
}

ReachabilityPair make_reachability_pair(std::shared_ptr<runtime::WatchSender<Reachability>> reachability) {
  auto last_contact =
      std::make_shared<runtime::WatchSender<LastContact>>(runtime::make_watch<LastContact>({}).first);
  return ReachabilityPair{std::move(reachability), std::move(last_contact)};
}

void set_reachable(const ReachabilityPair& pair, runtime::Clock::time_point now) {
  // The state is set before the contact is sent. In the other order the watchdog could wake, still
  // see kUnreachable and go back to waiting, leaving this contact untimed.
  if (change_reachability(*pair.reachability, Reachability::kReachable)) {
    common::logger(kReachabilityTarget)->info("the platform is reachable from this machine");
  }
  // The time is sent even when the state is unchanged, since it is what moves the watchdog's
  // deadline.
  pair.last_contact->send(now);
}

void begin_reachability(const ReachabilityPair& pair, runtime::Clock::time_point now) {
  // The lease starts now although no contact has been made, so silence from here on turns unknown
  // into unreachable.
  change_reachability(*pair.reachability, Reachability::kUnknown);
  pair.last_contact->send(now);
}

void reset_reachability(const ReachabilityPair& pair) {
  change_reachability(*pair.reachability, Reachability::kUnknown);
  // An empty contact time stops the timing, so the state stays unknown until a new time is sent.
  pair.last_contact->send(std::nullopt);
}

boost::asio::awaitable<void> reachability_watchdog(ReachabilityPair pair,
                                                   std::shared_ptr<runtime::Clock> clock) {
  auto contacts = pair.last_contact->subscribe();
  for (;;) {
    // Marking the value as seen makes changed() wait for a newer contact rather than return for
    // this one.
    const LastContact last = contacts.borrow_and_update();
    if (!last || pair.reachability->borrow() == Reachability::kUnreachable) {
      // Nothing to time until the next contact.
      if (!co_await contacts.changed()) co_return;
      continue;
    }
    // If the lease were 30 s, a contact at 100 s would set the deadline to 130 s, and another at
    // 120 s would move it to 150 s on the next turn.
    const auto deadline = *last + kPresenceLease;
    bool contact_came = false;
    bool contacts_closed = false;
    runtime::Select select;
    // A contact that lands exactly at the deadline still counts.
    select.on(runtime::branch::changed(contacts), [&](bool changed) {
      contact_came = true;
      contacts_closed = !changed;
    });
    select.on(runtime::branch::deadline(*clock, deadline), [] {});
    co_await select.run();
    // contact_came is also set when the channel closes, so this test has to come first.
    if (contacts_closed) co_return;
    if (contact_came) continue;
    if (change_reachability(*pair.reachability, Reachability::kUnreachable)) {
      common::logger(kReachabilityTarget)->warn("no contact with the platform for a whole presence lease");
    }
  }
}

EnginePresenceChange report_engine_presence(EnginePresence& flag,
                                            std::span<const InventoryCapability> capabilities) {
  const bool answers =
      std::any_of(capabilities.begin(), capabilities.end(),
                  [](const InventoryCapability& c) { return c.kind == kContainerRuntimeCapability; });
  const auto now = answers ? EnginePresence::kPresent : EnginePresence::kAbsent;
  // Logging happens on a change only, so repeated reports stay quiet. An empty list counts as
  // absent: with the flag at kPresent it gives kBecameAbsent once, then kUnchanged.
  if (flag == now) return EnginePresenceChange::kUnchanged;
  flag = now;
  if (answers) {
    common::logger(kDaemonLogTarget)->info("a container engine answers; this Compute runs containers");
    return EnginePresenceChange::kBecamePresent;
  }
  common::logger(kDaemonLogTarget)
      ->warn("no container engine answers; this Compute runs no containers until one does");
  return EnginePresenceChange::kBecameAbsent;
}

}  // namespace velkor::compute_core
