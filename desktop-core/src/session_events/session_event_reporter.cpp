/*
 * Receives session lifecycle events, updates the live-session list and sends the events on to the
 * platform. One loop waits for an event, drains whatever else is waiting, then flushes the queue,
 * so a burst travels in shared batches. The queue is a local of that loop and is passed by
 * reference, so the class itself holds no queue state; what a flush leaves in it goes out with the
 * next one. The refusal flag and the live-session list are shared with the outside. On a stop the
 * loop ends, the channel is drained once more and a last flush runs under its own time limit.
 */
#include "session_events/session_event_reporter.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "runtime/select.h"

namespace velkor::desktop_core {

namespace {

using client_core::MachineIdentityError;

std::shared_ptr<spdlog::logger> session_event_log() {
  return common::logger(kSessionEventReporterLogTarget);
}

// The live-session list after one event: an end removes the session, a start adds it at the end or,
// for a session already listed, only replaces its viewer.
void apply_to_live_sessions(std::vector<LiveSession>& sessions,
                            const server::SessionLifecycleEvent& lifecycle, std::int64_t at_unix_ms) {
  // Ending a session that is not listed changes nothing.
  if (lifecycle.kind == server::SessionLifecycleKind::kEnded) {
    std::erase_if(sessions, [&](const LiveSession& s) { return s.session_id == lifecycle.session_id; });
    return;
  }
  auto listed = std::find_if(sessions.begin(), sessions.end(),
                             [&](const LiveSession& s) { return s.session_id == lifecycle.session_id; });
  if (listed != sessions.end()) {
    // The start time and the place in the list stay those of the first start.
    listed->viewer = lifecycle.user;
    return;
  }
  sessions.push_back(LiveSession{lifecycle.session_id, lifecycle.user, at_unix_ms});
}

// After a failed flush only the ended events are worth sending again, and at most the newest 100.
std::size_t keep_ended_events(std::vector<SessionEvent>& queue) {
  // Runs before the size check, so started events do not use up the places. Of 180 events with 130
  // ended, the 50 started ones go first, then the oldest 30 ended ones, and 100 stay.
  std::erase_if(queue, [](const SessionEvent& e) { return e.event != SessionEventKind::kEnded; });
  if (queue.size() > kMaxSessionEventBatch) {
    queue.erase(queue.begin(),
                queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kMaxSessionEventBatch));
  }
  return queue.size();
}

// Cancels `token` once `clock` reaches `at`, unless aborted first.
boost::asio::awaitable<void> cancel_session_flush_at(std::shared_ptr<runtime::Clock> clock,
                                                     runtime::Clock::time_point at,
                                                     runtime::CancellationToken token) {
  co_await clock->sleep_until(at);
  token.cancel();
}

// The task keeps its reporter alive for as long as it runs.
boost::asio::awaitable<void> run_session_event_reporter(
    std::shared_ptr<const SessionEventReporter> reporter, runtime::CancellationToken token,
    runtime::Receiver<server::SessionLifecycleEvent> events) {
  co_await reporter->run(std::move(token), std::move(events));
}

}  // namespace

SessionEventReporter::SessionEventReporter(SessionEventReporterParts parts) : parts_(std::move(parts)) {}

void SessionEventReporter::apply(const server::SessionLifecycleEvent& lifecycle,
                                 std::vector<SessionEvent>& queue) const {
  SessionEvent event = session_event_from(lifecycle);
  // Read before `event` is moved into the queue below.
  const std::int64_t at = event.at_unix_ms;
  parts_.live_sessions->sessions.send_if_modified([&](std::vector<LiveSession>& sessions) {
    apply_to_live_sessions(sessions, lifecycle, at);
    return true;
  });
  queue.push_back(std::move(event));
}

void SessionEventReporter::take_waiting(runtime::Receiver<server::SessionLifecycleEvent>& events,
                                        std::vector<SessionEvent>& queue) const {
  while (auto waiting = events.try_recv()) apply(*waiting, queue);
}

boost::asio::awaitable<bool> SessionEventReporter::post(std::vector<SessionEvent>& queue,
                                                        runtime::CancellationToken abandon) const {
  // While reporting is off, queued events are dropped, ended ones too, so the queue cannot grow
  // until the flag is cleared. The live-session list was already updated in apply.
  if (parts_.reporting_off->load()) {
    queue.clear();
    co_return true;
  }
  // A queue of 250 goes out as 100, 100 and 50. Each accepted batch leaves the queue before the
  // next is sent, so a later failure does not send it again.
  while (!queue.empty() && !abandon.is_cancelled()) {
    const std::size_t batch = std::min(queue.size(), kMaxSessionEventBatch);
    std::string api_token = parts_.api_token();
    // A view into the queue, not a copy: the queue must not change until the request has been
    // answered.
    std::span<const SessionEvent> events(queue.data(), batch);
    std::optional<runtime::CancellationToken> abandon_request = abandon;
    auto answer =
        co_await report_session_events(parts_.api, std::move(api_token), events, std::move(abandon_request));
    // A flush given up mid-request leaves the queue as it was.
    if (!answer && abandon.is_cancelled()) co_return false;

    if (answer) {
      session_event_log()->info(
          common::log_fields("session events reported", {{"reported", std::to_string(batch)}}));
      // An event the platform did not apply is logged and not retried, since the whole batch is
      // erased below whatever the outcomes say.
      for (const auto& ack : answer->results) {
        if (ack.outcome == kSessionEventApplied) continue;
        session_event_log()->warn(common::log_fields(
            "session event was not applied", {{"session", ack.session_id}, {"outcome", ack.outcome}}));
      }
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(batch));
      continue;
    }

    const MachineIdentityError& error = answer.error();
    if (const auto* denied = error.get_if<MachineIdentityError::Denied>()) {
      session_event_log()->warn(common::log_fields(
          "session event report denied; reporting is off until the token refreshes",
          {{"status", std::to_string(denied->status)}, {"dropped", std::to_string(queue.size())}}));
      // Set before returning so that later flushes stop at the check at the top of this method
      // instead of sending again with a refused token.
      parts_.reporting_off->store(true);
      queue.clear();
      co_return true;
    }
    const std::size_t retained = keep_ended_events(queue);
    session_event_log()->warn(
        common::log_fields("session event report failed; ended events kept for the next flush",
                           {{"error", error.text()}, {"retained", std::to_string(retained)}}));
    // A failure ends this flush with true although events may remain: the flush was not given up,
    // and retrying at once is left to no one but the next flush.
    co_return true;
  }
  // Reached when the queue is empty or when `abandon` fired between batches; only the latter with
  // events left counts as given up.
  co_return queue.empty();
}

boost::asio::awaitable<void> SessionEventReporter::final_flush(std::vector<SessionEvent>& queue) const {
  // A fresh token is needed because the task's own may already be cancelled, and post would then
  // send nothing.
  runtime::CancellationToken give_up;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto timer = runtime::spawn(
      executor, cancel_session_flush_at(parts_.clock,
                                        parts_.clock->deadline_after(kFinalSessionEventFlushBound), give_up));
  const bool finished = co_await post(queue, give_up);
  // When the flush ends early the timer is still asleep; it is aborted and joined so that it does
  // not outlive this call.
  timer.abort();
  (void)co_await timer.join();
  if (!finished) {
    session_event_log()->warn("the final session event flush did not finish in time; quitting anyway");
  }
}

boost::asio::awaitable<void> SessionEventReporter::run(
    runtime::CancellationToken token, runtime::Receiver<server::SessionLifecycleEvent> events) const {
  std::vector<SessionEvent> queue;
  while (!token.is_cancelled()) {
    std::optional<server::SessionLifecycleEvent> received;
    bool stop = false;
    auto on_cancelled = [&stop] { stop = true; };
    auto on_event = [&](std::optional<server::SessionLifecycleEvent> event) {
      if (event) {
        received = std::move(event);
      } else {
        stop = true;
      }
    };
    runtime::Select wait;
    wait.on(runtime::branch::cancelled(token), on_cancelled).on(runtime::branch::recv(events), on_event);
    co_await wait.run();
    // Must come before `received` is read: on a stop it may be empty.
    if (stop) break;

    apply(*received, queue);
    take_waiting(events, queue);
    // A flush with a cancelled token would send nothing, so the queue goes straight to the final
    // flush.
    if (token.is_cancelled()) break;
    // The task's token abandons an unfinished flush; the final flush then sends what it kept.
    (void)co_await post(queue, token);
  }

  // Events that arrived up to the stop still reach the live-session list and join those kept from
  // earlier flushes.
  take_waiting(events, queue);
  co_await final_flush(queue);
  // Hubs that send later find the channel closed and drop their events.
  events.close();
}

RunningSessionEventReporter spawn_session_event_reporter(
    const boost::asio::any_io_executor& executor, std::shared_ptr<const SessionEventReporter> reporter) {
  // With no practical limit on its length, the channel can hold events that arrive while a slow
  // request keeps the reporter busy.
  auto [sink, events] =
      runtime::make_channel<server::SessionLifecycleEvent>(std::numeric_limits<std::size_t>::max());
  // The task gets a copy and the caller keeps this one, through which it can stop the task.
  runtime::CancellationToken token;
  auto task =
      runtime::spawn(executor, run_session_event_reporter(std::move(reporter), token, std::move(events)));
  return RunningSessionEventReporter{std::move(sink), std::move(token), std::move(task)};
}

}  // namespace velkor::desktop_core
