#pragma once

// Starts a forwarder for every value the interface watches, in the order setup starts them. The
// desktop side's own steps (tray, launch at login, windows) are handed in by whoever owns them.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "commands/forward_watch.h"

namespace velkor::desktop_core {
class ComputeSupervisor;
}

namespace velkor::app {

class UpdateChecker;

struct ForwarderSteps {
  std::function<void(const compute_core::ComputeStatus&)> status;
  std::function<void(const std::vector<desktop_core::ConsentRequest>&)> consent;
  std::function<void(const desktop_core::AppPreferences&)> preferences;
  std::function<void(const compute_core::Reachability&)> reachability;
  std::function<void(const std::vector<desktop_core::LiveSession>&)> sessions;
  std::function<void(const UpdateState&)> update;
  // Off where a task of its own keeps the sessions event with the desktop's indicator and tray.
  bool forward_sessions = true;
};

// The status, consent, policy, preferences, machine, reachability, sessions and (with a checker)
// update events.
void forward_interface_events(const boost::asio::any_io_executor& executor,
                              const desktop_core::ComputeSupervisor& supervisor,
                              const std::shared_ptr<UpdateChecker>& checker, const EventEmitter& emit,
                              ForwarderSteps steps = {});

}  // namespace velkor::app
