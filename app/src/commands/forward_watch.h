#pragma once

// The `compute://` events: one forwarder per watched value sends the whole value to every window
// when it starts and after every change it observes, each time after its on-change step. Publications
// that land while a forwarder is busy collapse into one event carrying the newest value.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/interface_values.h"
#include "commands/update_checker.h"
#include "common/json.h"
#include "compute_core/local_policy/local_policy.h"
#include "desktop_core/app_preferences.h"
#include "desktop_core/consent_broker.h"
#include "desktop_core/live_sessions.h"
#include "desktop_core/machine_description.h"
#include "runtime/spawn.h"
#include "runtime/watch.h"

namespace velkor::app {

inline constexpr std::string_view kStatusEvent = "compute://status";
inline constexpr std::string_view kConsentEvent = "compute://consent";
inline constexpr std::string_view kPolicyEvent = "compute://policy";
inline constexpr std::string_view kPreferencesEvent = "compute://preferences";
inline constexpr std::string_view kMachineEvent = "compute://machine";
inline constexpr std::string_view kReachabilityEvent = "compute://reachability";
inline constexpr std::string_view kSessionsEvent = "compute://sessions";
inline constexpr std::string_view kUpdateEvent = "compute://update";
inline constexpr std::string_view kNavigateEvent = "compute://navigate";

// Hands an event (name, compact JSON text) to every window listening for it; a failure is the
// emitter's to ignore.
using EventEmitter = std::function<void(std::string_view event, const std::string& payload)>;

// Each watched value in the form its event and its command carry.
inline nlohmann::ordered_json interface_json(const compute_core::ComputeStatus& value) {
  return compute_status_json(value);
}
inline nlohmann::ordered_json interface_json(const std::vector<desktop_core::ConsentRequest>& value) {
  return desktop_core::consent_requests_json(value);
}
inline nlohmann::ordered_json interface_json(const std::vector<desktop_core::LiveSession>& value) {
  return desktop_core::live_sessions_json(value);
}
inline nlohmann::ordered_json interface_json(const compute_core::LocalPolicy& value) {
  return nlohmann::ordered_json::parse(compute_core::local_policy_interface_json(value));
}
inline nlohmann::ordered_json interface_json(const desktop_core::AppPreferences& value) {
  return nlohmann::ordered_json::parse(desktop_core::app_preferences_interface_json(value));
}
inline nlohmann::ordered_json interface_json(const std::optional<desktop_core::MachineDescription>& value) {
  return nlohmann::ordered_json::parse(desktop_core::machine_description_interface_json(value));
}
inline nlohmann::ordered_json interface_json(compute_core::Reachability value) {
  return reachability_json(value);
}
inline nlohmann::ordered_json interface_json(const UpdateState& value) {
  return update_state_json(value);
}

namespace forward_detail {

template <class T>
boost::asio::awaitable<void> run_forwarder(runtime::WatchReceiver<T> receiver, std::string event,
                                           std::function<void(const T&)> on_change, EventEmitter emit) {
  for (;;) {
    const T value = receiver.borrow_and_update();
    if (on_change) on_change(value);
    // Written with replacement characters: a value's outside texts need not be UTF-8.
    emit(event, common::to_compact_json(interface_json(value)));
    // Closed with nothing unseen: every writer is gone, and so is the value's owner.
    if (!co_await receiver.changed()) co_return;
  }
}

}  // namespace forward_detail

// Starts the forwarder of `receiver` (subscribed by the caller now) and lets it run on its own until
// its watch closes; nothing waits for it or stops it. `on_change` (may be empty) runs before each
// emission with the value about to be sent.
template <class T>
void forward_watch(const boost::asio::any_io_executor& executor, runtime::WatchReceiver<T> receiver,
                   std::string_view event, std::function<void(const T&)> on_change, EventEmitter emit) {
  runtime::spawn_detached(executor, forward_detail::run_forwarder<T>(std::move(receiver), std::string(event),
                                                                     std::move(on_change), std::move(emit)));
}

}  // namespace velkor::app
