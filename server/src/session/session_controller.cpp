/*
 * Drives the hub's sessions from one coroutine that waits on shutdown, a command channel and a
 * sweep deadline, and finishes one piece of work before it waits again. Other tasks reach it by
 * sending a SessionCommand; request_session_end also awaits the reply that end_session sends back
 * through a oneshot. The session map stays in the hub, so the loop first takes entries or
 * connection handles out of it and only then awaits their tasks. The endpoint slot is shared with
 * the code that spawns the signaling handlers, which lets shutdown stop them.
 * end_orphaned_sessions clears the hub without going through the loop.
 */
#include "server/session/session_controller.h"

#include <cstdlib>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/log.h"
#include "connection/bounded_wait.h"
#include "proto/encode.h"
#include "runtime/interval.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "server/session/signaling_endpoint.h"

namespace velkor::server {

namespace {

std::shared_ptr<spdlog::logger> session_controller_log() {
  return common::logger(kSessionLogTarget);
}

// Aborts without running destructors. start_controller dereferences its receiver right after the
// check that calls this, so it must not return.
[[noreturn]] void fatal(std::string_view text) {
  session_controller_log()->critical("{}", text);
  std::abort();
}

// An optional text as the log lines show it: None, or Some("name").
std::string optional_debug(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

// Empties the slot under its mutex, so of two callers only one gets the endpoint to stop. The lock
// is gone on return, before the caller awaits the handlers.
std::optional<SignalingEndpoint> take_endpoint(SignalingEndpointSlot& slot) {
  std::lock_guard lock(slot.mu);
  return std::exchange(slot.endpoint, std::nullopt);
}

// Holds the hub for the controller task's commands, sweeps and shutdown.
class ControllerLoop {
 public:
  ControllerLoop(std::shared_ptr<SignalingEndpointSlot> endpoint, std::shared_ptr<SessionHub> hub)
      : endpoint_(std::move(endpoint)), hub_(std::move(hub)) {}

  // The command is held by value in this coroutine's frame, so the pointers from get_if stay valid
  // across the awaits. Answer and LocalIce only publish; ConnectionClosed and End change the
  // session map.
  boost::asio::awaitable<void> handle(SessionCommand command) {
    if (auto* answer = std::get_if<session_command::Answer>(&command)) {
      co_await publish_answer(*answer);
    } else if (auto* ice = std::get_if<session_command::LocalIce>(&command)) {
      co_await publish_local_ice(*ice);
    } else if (auto* closed = std::get_if<session_command::ConnectionClosed>(&command)) {
      co_await connection_closed(closed->session_id);
    } else if (auto* end = std::get_if<session_command::End>(&command)) {
      co_await end_session(*end);
    }
  }

  // Works in two passes: the visitor is a plain callback that cannot await, so it only moves ended
  // connections and expired entries out of the map, and the slow stops and announcements follow
  // once it has returned.
  boost::asio::awaitable<void> sweep() {
    const auto now = hub_->clock->now();
    // `now` is read before the visit begins, so an entry may carry a later time by then. A time 5
    // ms ahead of `now` counts as zero elapsed rather than as a negative duration.
    auto since = [now](runtime::Clock::time_point then) {
      return now > then ? now - then : runtime::Clock::duration::zero();
    };
    std::vector<SessionEntry> expired;
    std::vector<ConnectionHandle> ended_connections;
    co_await hub_->visit_sessions([&](SessionMap& sessions) {
      for (auto it = sessions.begin(); it != sessions.end();) {
        SessionEntry& entry = it->second;
        // A connection task that ended without its ConnectionClosed notice reaching us (a full
        // channel drops it) is detached here, as the notice would have done.
        if (entry.connection && entry.connection->task.is_finished()) {
          session_controller_log()->info("connection of session {} ended unannounced; detaching it",
                                         entry.session_id);
          entry.pending_ice.clear();
          entry.disconnected_at = now;
          // Moving the handle out leaves the optional engaged, so the reset below is what makes
          // the entry count as having no connection.
          ended_connections.push_back(std::move(*entry.connection));
          entry.connection.reset();
        }
        // Age ends a session even while it is connected. The transport limit applies only without
        // a connection, and an entry detached just above starts that wait at `now`, so it can
        // still be given a new connection before a later sweep collects it.
        const bool too_old = since(entry.created_at) >= kMaxSessionAge;
        const bool no_transport = !entry.connection && since(entry.disconnected_at) >= kNoTransportLimit;
        if (too_old || no_transport) {
          // The entry is moved out before the erase destroys its node, and erase supplies the next
          // iterator, so removal does not skip a neighbour.
          expired.push_back(std::move(it->second));
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    });
    for (ConnectionHandle& handle : ended_connections)
      co_await hub_->stop_connection_task(std::move(handle.task));
    for (SessionEntry& entry : expired) {
      session_controller_log()->info("collecting expired session {} (user {})", entry.session_id,
                                     optional_debug(entry.viewer_name));
      // Evaluated against the same `now` as the pass above, so it agrees with the decision made
      // there. When both limits have passed, "max age" is reported.
      const char* reason = since(entry.created_at) >= kMaxSessionAge ? "max age" : "no transport";
      co_await hub_->announce_session_end(entry.session_id, reason, SessionEndCode::kExpired);
      co_await hub_->close_session_connection(entry);
    }
  }

  // Signaling handlers are stopped first, so that they are not still working on sessions while
  // these are announced and detached. The entries themselves stay in the hub's map; only their
  // connections are taken.
  boost::asio::awaitable<void> shut_down() {
    if (auto endpoint = take_endpoint(*endpoint_)) co_await stop_signaling_handlers(std::move(*endpoint));
    const std::vector<std::string> ids = co_await hub_->session_ids();
    // Every viewer hears of the end before any connection is taken down.
    for (const std::string& id : ids) {
      co_await hub_->announce_session_end(id, "target shutdown", SessionEndCode::kTargetStopping);
    }
    // Every connection is cancelled in this one call, so they wind down side by side while the
    // loop below waits for them in turn.
    std::vector<ConnectionHandle> handles = co_await hub_->detach_all_connections();
    for (ConnectionHandle& handle : handles) co_await hub_->stop_connection_task(std::move(handle.task));
    session_controller_log()->info("shut down session controller");
  }

 private:
  boost::asio::awaitable<void> publish_answer(const session_command::Answer& answer) {
    session_controller_log()->info("answer: {}", answer.session_id);
    // Client and target come from one snapshot, so the subject names the target that belongs to
    // the client it is sent through, even if the publisher is swapped meanwhile.
    const SignalingPublisher publisher = hub_->publisher_snapshot();
    const std::string subject = fmt::format("session.{}.answer.{}", answer.session_id, publisher.target);
    const std::vector<std::uint8_t> payload(answer.sdp.begin(), answer.sdp.end());
    // A failed publish is logged and not retried, and the session is left as it is.
    if (auto sent = publish_signaling(publisher.client, subject, payload); !sent) {
      session_controller_log()->error("failed to publish answer: {}", sent.error().text());
    }
    co_return;
  }

  boost::asio::awaitable<void> publish_local_ice(const session_command::LocalIce& ice) {
    session_controller_log()->info("sending local ICE to the client: {}", ice.session_id);
    const SignalingPublisher publisher = hub_->publisher_snapshot();
    const std::string subject = fmt::format("session.{}.ice.{}", ice.session_id, publisher.target);
    session::v1::RemoteIce message;
    message.set_session_id(ice.session_id);
    // A command without a candidate is still published, with the field left unset.
    if (ice.candidate) message.set_ice(*ice.candidate);
    if (auto sent = publish_signaling(publisher.client, subject, proto::encode(message)); !sent) {
      session_controller_log()->error("failed to publish ICE candidate: {}", sent.error().text());
    }
    co_return;
  }

  // The notice carries only a session id, so the visitor decides whether it still applies.
  // Detaching keeps the entry in the map and starts its time without transport; the task is
  // awaited only after the visit.
  boost::asio::awaitable<void> connection_closed(const std::string& session_id) {
    session_controller_log()->info("ConnectionClosed: \"{}\"", session_id);
    auto take_ended = [this](SessionEntry& entry) -> std::optional<ConnectionHandle> {
      // Only the connection that reported its end goes; a newer one (its token live) stays.
      if (!entry.connection || !entry.connection->cancel.is_cancelled()) return std::nullopt;
      entry.pending_ice.clear();
      entry.disconnected_at = hub_->clock->now();
      return std::exchange(entry.connection, std::nullopt);
    };
    std::optional<std::optional<ConnectionHandle>> taken =
        co_await hub_->visit_session(session_id, take_ended);
    if (taken && *taken) co_await hub_->stop_connection_task(std::move((*taken)->task));
  }

  // Removing the entry is what claims the session: a second End for the same id finds nothing and
  // is answered false. True is sent only after the viewer was notified and the connection stop was
  // awaited, so the requester's wait covers both.
  boost::asio::awaitable<void> end_session(session_command::End& end) {
    std::optional<SessionEntry> removed = co_await hub_->remove_session(end.session_id);
    if (!removed) {
      (void)end.answer.send(false);
      co_return;
    }
    session_controller_log()->info("ending session {}: {}", end.session_id, end.reason);
    co_await hub_->announce_session_end(end.session_id, end.reason, SessionEndCode::kHostRequest);
    co_await hub_->close_session_connection(*removed);
    (void)end.answer.send(true);
  }

  std::shared_ptr<SignalingEndpointSlot> endpoint_;
  std::shared_ptr<SessionHub> hub_;
};

// What woke the loop. kSendersGone is a receive that yielded no command, kept apart from kCommand
// because there is nothing to handle and nothing more will come.
enum class Turn { kShutdown, kCommand, kSendersGone, kSweep };

}  // namespace

SessionController::SessionController(std::shared_ptr<SessionHub> hub, SignalingHandlers handlers,
                                     boost::asio::any_io_executor executor, std::size_t capacity)
    : SessionController(std::move(hub), std::move(handlers), std::move(executor),
                        runtime::make_channel<SessionCommand>(capacity)) {}

// `hub` has been moved from by the time the later members are set, so the token is read through
// `hub_`, which therefore has to be initialized before `shutdown_`.
SessionController::SessionController(std::shared_ptr<SessionHub> hub, SignalingHandlers handlers,
                                     boost::asio::any_io_executor executor, CommandChannel channel)
    : hub_(std::move(hub)),
      handlers_(std::move(handlers)),
      executor_(std::move(executor)),
      commands_(std::move(channel.first)),
      endpoint_(std::make_shared<SignalingEndpointSlot>()),
      shutdown_(hub_->shutdown),
      receiver_(std::move(channel.second)) {}

// The receiver is taken out under the mutex, so it can be handed to only one loop. A second call
// finds it empty and ends the process.
runtime::JoinHandle<void> SessionController::start_controller() {
  std::optional<runtime::Receiver<SessionCommand>> receiver;
  {
    std::lock_guard lock(receiver_mu_);
    receiver = std::exchange(receiver_, std::nullopt);
  }
  if (!receiver) fatal("session controller already started");
  return runtime::spawn(executor_, run_session_controller(shutdown_, std::move(*receiver), endpoint_, hub_));
}

// True means the loop ended the session. False covers an unknown session, a closed channel, a
// dropped answer and both timeouts, so it does not prove that the session lives on: a command
// already queued may still be handled after the wait ran out. The total wait can reach twice
// kEndAnswerWait, once for room in the channel and once for the answer.
boost::asio::awaitable<bool> SessionController::request_session_end(std::string session_id,
                                                                    std::string reason) {
  auto [answer_tx, answer_rx] = runtime::make_oneshot<bool>();
  session_command::End end{session_id, std::move(reason), std::move(answer_tx)};
  runtime::Sender<SessionCommand> commands = commands_;
  SessionCommand command{std::move(end)};
  auto sending = commands.send(std::move(command));
  // A loop that takes no commands leaves its channel full: room is awaited as long as an answer.
  auto sent = co_await within(*hub_->clock, kEndAnswerWait, std::move(sending));
  if (!sent) {
    session_controller_log()->error(
        "no room for the termination of session {} within {}; the controller loop is not consuming commands",
        session_id, kEndAnswerWait);
    co_return false;
  }
  if (!*sent) co_return false;
  auto answer = co_await receive_within(answer_rx, *hub_->clock, kEndAnswerWait);
  if (answer) co_return *answer;
  // An answer may arrive just as the wait expires, so the channel is checked once more. A dropped
  // sender means that the command was destroyed unanswered, which is not reported as a timeout.
  auto late = answer_rx.try_recv();
  if (late) co_return *late;
  if (late.error() == runtime::OneshotTryError::kSenderDropped) co_return false;
  session_controller_log()->error(
      "no answer for the termination of session {} within {}; the controller loop is not consuming commands",
      session_id, kEndAnswerWait);
  co_return false;
}

// Taking the whole map at once makes the entries local to this coroutine, so no lookup in the hub
// can find them while they are being ended.
boost::asio::awaitable<void> SessionController::end_orphaned_sessions(std::string reason) {
  SessionMap drained = co_await hub_->remove_all_sessions();
  // Every viewer hears of the end before any connection stop, each of which may wait its full bound.
  for (auto& [id, entry] : drained) {
    session_controller_log()->info("ending orphaned session {} of a stopped controller", id);
    co_await hub_->announce_session_end(id, reason, SessionEndCode::kTargetStopping);
  }
  // All connections are cancelled before the first wait, so a slow one does not delay the start of
  // the others' shutdown.
  std::vector<ConnectionHandle> handles;
  for (auto& [id, entry] : drained) {
    if (auto handle = hub_->detach_session_connection(entry)) handles.push_back(std::move(*handle));
  }
  for (ConnectionHandle& handle : handles) co_await hub_->stop_connection_task(std::move(handle.task));
}

boost::asio::awaitable<void> run_session_controller(runtime::CancellationToken shutdown,
                                                    runtime::Receiver<SessionCommand> receiver,
                                                    std::shared_ptr<SignalingEndpointSlot> endpoint,
                                                    std::shared_ptr<SessionHub> hub) {
  // Copied first because `hub` is moved into the loop object on the next line.
  const std::shared_ptr<runtime::Clock> clock = hub->clock;
  ControllerLoop loop(std::move(endpoint), std::move(hub));
  // The first sweep runs at once; a late one pushes the next a full period after itself.
  runtime::Clock::time_point next_sweep = clock->now();
  for (;;) {
    Turn turn = Turn::kSweep;
    // Declared outside the block below so that the command outlives the select and its callbacks,
    // which are gone before the work begins.
    std::optional<SessionCommand> command;
    {
      auto on_shutdown = [&turn] { turn = Turn::kShutdown; };
      auto on_command = [&turn, &command](std::optional<SessionCommand> received) {
        turn = received ? Turn::kCommand : Turn::kSendersGone;
        command = std::move(received);
      };
      auto on_sweep = [&turn] { turn = Turn::kSweep; };
      runtime::Select select;
      select.on(runtime::branch::cancelled(shutdown), on_shutdown)
          .on(runtime::branch::recv(receiver), on_command)
          .on(runtime::branch::deadline(*clock, next_sweep), on_sweep);
      co_await select.run();
    }
    switch (turn) {
      // Commands still queued are not handled; their receiver goes away with this coroutine.
      case Turn::kShutdown:
        co_await loop.shut_down();
        co_return;
      // The loop ends without shut_down, so sessions and connections stay in the hub.
      case Turn::kSendersGone:
        co_return;
      case Turn::kCommand:
        co_await loop.handle(std::move(*command));
        break;
      case Turn::kSweep:
        // Set before the sweep, so its duration is not added to the period: a sweep begun at t
        // that takes half a period is followed by one due at t plus one period. A sweep longer
        // than the period makes the next due at once.
        next_sweep = clock->now() + kSweepPeriod;
        co_await loop.sweep();
        break;
    }
  }
}

}  // namespace velkor::server
