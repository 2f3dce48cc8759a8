/*
 * Subscribes to each value the interface shows and starts one detached forwarder per subscription.
 * The supervisor is used only during the call, to obtain the receivers, so the forwarders hold a
 * receiver, a step and their own copy of the emitter.
 */
#include "commands/forward_events.h"

#include "desktop_core/compute_supervisor.h"

namespace velkor::app {

void forward_interface_events(const boost::asio::any_io_executor& executor,
                              const desktop_core::ComputeSupervisor& supervisor,
                              const std::shared_ptr<UpdateChecker>& checker, const EventEmitter& emit,
                              ForwarderSteps steps) {
  forward_watch(executor, supervisor.status(), kStatusEvent, std::move(steps.status), emit);
  forward_watch(executor, supervisor.consent_broker()->pending(), kConsentEvent, std::move(steps.consent),
                emit);
  // Policy and machine changes have no desktop step, so an empty function is passed and the
  // forwarder goes straight to emitting.
  forward_watch<compute_core::LocalPolicy>(executor, supervisor.local_policy(), kPolicyEvent, {}, emit);
  forward_watch(executor, supervisor.preferences()->subscribe(), kPreferencesEvent,
                std::move(steps.preferences), emit);
  forward_watch<std::optional<desktop_core::MachineDescription>>(
      executor, supervisor.machine_description()->subscribe(), kMachineEvent, {}, emit);
  forward_watch(executor, supervisor.reachability(), kReachabilityEvent, std::move(steps.reachability), emit);
  // When this is off, the sessions step is dropped along with the subscription.
  if (steps.forward_sessions) {
    forward_watch(executor, supervisor.live_sessions()->sessions.subscribe(), kSessionsEvent,
                  std::move(steps.sessions), emit);
  }
  if (checker) forward_watch(executor, checker->watch(), kUpdateEvent, std::move(steps.update), emit);
}

}  // namespace velkor::app
