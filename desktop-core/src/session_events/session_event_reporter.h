#pragma once

// The session event reporter of host access: the task at the receiving end of the lifecycle channel
// that every session hub of one host access sends into. It keeps the live-session list in step with
// each event, queues the event and reports the queue to the platform in batches of at most 100.
// After a refusal it reports nothing until the next API token; after any other failure it keeps only
// the ended events (the newest 100) for the next flush; when it stops it makes a last flush bounded
// to 3 seconds. It holds no host-access lock.

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "compute_core/signaling/signaling_connection.h"
#include "desktop_core/live_sessions.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/spawn.h"
#include "server/session_hub/session_hub.h"
#include "session_events/session_events_api.h"

namespace velkor::desktop_core {

inline constexpr std::string_view kSessionEventReporterLogTarget = "velkor_desktop_core::host_access";
// How long the last flush of a stopping reporter may take before it is given up.
inline constexpr std::chrono::seconds kFinalSessionEventFlushBound{3};

// What the reporter uses of its host access.
struct SessionEventReporterParts {
  client_core::ApiClient api;
  // Host access's current API access token, read again for every batch.
  compute_core::ApiTokenSource api_token;
  // Set by a refused report; cleared by host access whenever the daemon hands it a fresh API token.
  std::shared_ptr<std::atomic<bool>> reporting_off;
  std::shared_ptr<LiveSessionsHandle> live_sessions;
  // Bounds the final flush.
  std::shared_ptr<runtime::Clock> clock;
};

class SessionEventReporter {
 public:
  explicit SessionEventReporter(SessionEventReporterParts parts);

  // The reporter task (run_session_event_reporter): runs until `token` fires or every sender of
  // `events` is gone, then takes what is still in the channel, makes the bounded final flush and ends.
  boost::asio::awaitable<void> run(runtime::CancellationToken token,
                                   runtime::Receiver<server::SessionLifecycleEvent> events) const;

  // Applies one event: the live-session list first (its watchers are always woken), then the queue.
  void apply(const server::SessionLifecycleEvent& lifecycle, std::vector<SessionEvent>& queue) const;

  // post_session_events: sends the queue in batches and leaves in it what must be sent again. When
  // `abandon` fires the flush is given up where it stands: a request in flight is abandoned and the
  // queue keeps what it still holds. True when the flush ran to its end, false when it was given up.
  boost::asio::awaitable<bool> post(std::vector<SessionEvent>& queue,
                                    runtime::CancellationToken abandon) const;

 private:
  void take_waiting(runtime::Receiver<server::SessionLifecycleEvent>& events,
                    std::vector<SessionEvent>& queue) const;
  boost::asio::awaitable<void> final_flush(std::vector<SessionEvent>& queue) const;

  SessionEventReporterParts parts_;
};

// A running reporter as host access keeps it: the sending half that becomes each hub's lifecycle
// sink, the task's token and its task.
struct RunningSessionEventReporter {
  server::SessionLifecycleSink sink;
  runtime::CancellationToken token;
  runtime::JoinHandle<void> task;
};

// Makes the unbounded lifecycle channel and a new token and spawns the reporter's task on them.
RunningSessionEventReporter spawn_session_event_reporter(
    const boost::asio::any_io_executor& executor, std::shared_ptr<const SessionEventReporter> reporter);

}  // namespace velkor::desktop_core
