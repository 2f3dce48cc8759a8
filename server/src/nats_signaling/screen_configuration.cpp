// A viewer's ConfigureScreen: a display with frame rate, another monitor or another frame rate is
// checked against the session's input capability, recorded in the screen state, forwarded to desktop
// capture and answered once capture has acknowledged it; encoder settings go to the encoder change.
// Capture's acknowledgement says whether the change took: a failed one is answered with its text and
// what was recorded ahead of capture (screen state, capture geometry) is put back, and the frame rate
// capture applied is the one recorded.

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "display_handler/display_handler.h"
#include "nats_signaling/session_message_steps.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "server/display_state/display_state_shared.h"
#include "server/nats_signaling/session_messages.h"
#include "server/request_plane/request_listener.h"

namespace velkor::server {

namespace {

std::shared_ptr<spdlog::logger> screen_configuration_log() {
  return common::logger(kNatsSignalingLogTarget);
}

constexpr std::string_view kConfigureReplyFailureLine = "failed to send ConfigureScreenReply: {}";

// The screen-state fields a request sets; the others stay.
struct ScreenEdit {
  std::optional<std::uint32_t> index;
  std::optional<std::uint32_t> rate;
  std::optional<std::uint32_t> monitor;
};

// What a forwarded request recorded ahead of capture.
struct ScreenChange {
  // Both snapshots are taken under one lock in edit_screen_state, so they differ in the fields
  // this request set and in nothing else. put_back depends on that to tell this request's values
  // from later ones.
  ScreenState before;
  ScreenState after;
  // Filled in by apply_change_monitor alone. For a display or frame rate request both stay empty,
  // and settle_acknowledged then leaves the capture geometry as it is.
  std::optional<CaptureGeometryRecord::Selected> geometry_before;
  std::optional<CaptureGeometryRecord::Selected> geometry_after;
};

// A reply with an error text means failure; a default reply, as send_configure_screen_reply sends,
// means success.
session::v1::ConfigureScreenReply configure_failure(std::string text) {
  session::v1::ConfigureScreenReply reply;
  reply.set_error(std::move(text));
  return reply;
}

// Answers success at once, for a request that matches the current state and so has nothing to
// forward. Without a reply subject nothing is published.
void send_configure_screen_reply(const SignalingPublisher& publisher,
                                 const std::optional<std::string>& reply) {
  if (!reply) return;
  const session::v1::ConfigureScreenReply done;
  publish_session_message_reply(publisher.client, *reply, done, kConfigureReplyFailureLine);
}

ScreenEdit index_and_rate(std::uint32_t index, std::uint32_t rate) {
  ScreenEdit edit;
  edit.index = index;
  edit.rate = rate;
  return edit;
}

// Leaves index and monitor unset, so a frame rate request cannot overwrite a display or monitor
// choice recorded by another one.
ScreenEdit rate_only(std::uint32_t rate) {
  ScreenEdit edit;
  edit.rate = rate;
  return edit;
}

ScreenEdit monitor_only(std::uint32_t monitor) {
  ScreenEdit edit;
  edit.monitor = monitor;
  return edit;
}

// Reads, edits and reads again under a single hold of the screen lock. If the lock were released
// in between, another request's edit could end up in `after` and be undone as if it were this
// one's.
boost::asio::awaitable<ScreenChange> edit_screen_state(SessionHub& hub, ScreenEdit edit) {
  ScreenChange change;
  auto screen = co_await hub.screen_state->lock();
  change.before = *screen;
  if (edit.index) screen->index = *edit.index;
  if (edit.rate) screen->rate = *edit.rate;
  if (edit.monitor) screen->monitor = *edit.monitor;
  change.after = *screen;
  co_return change;
}

// Fields another request changed since stay as that request left them.
void put_back(ScreenState& screen, const ScreenChange& change) {
  // A field goes back only while it still holds what this request wrote. With rate 60 before and
  // 120 after, a rate still at 120 returns to 60, but one that a later request moved to 144 stays
  // 144. A field this request never set has equal before and after values, so the assignment
  // changes nothing.
  if (screen.index == change.after.index) screen.index = change.before.index;
  if (screen.rate == change.after.rate) screen.rate = change.before.rate;
  if (screen.monitor == change.after.monitor) screen.monitor = change.before.monitor;
}

// Brings the records in line with what capture reported. An `ack` without a value is capture's
// failure and undoes the edit; one with a value may carry the frame rate that was really applied.
boost::asio::awaitable<void> settle_acknowledged(SessionHub& hub, const ScreenChange& change,
                                                 const ConfigureAck& ack) {
  {
    // The inner block ends the lock's life before the geometry is restored and the display state
    // is awaited, so the screen lock is not held across that later co_await.
    auto screen = co_await hub.screen_state->lock();
    if (!ack) {
      put_back(*screen, change);
    } else if (ack->frame_rate && screen->rate == change.after.rate) {
      // If 120 was requested and capture applied 60, 60 is recorded here. The comparison above
      // skips this when a newer request has already changed the rate, since this acknowledgement
      // says nothing about that one.
      screen->rate = *ack->frame_rate;
    }
  }
  if (!ack && change.geometry_before && change.geometry_after) {
    // Passes the selection this request made as well as the earlier one, in that order: first what
    // was recorded, then what to return to.
    hub.geometry->restore(*change.geometry_after, *change.geometry_before);
  }
  co_await current_display_state(*hub.display_state);
}

// Runs detached from the request that started it, so it takes its arguments by value. A reference
// to the request or its reply subject would dangle once the handler has returned.
boost::asio::awaitable<void> await_configure_ack(std::shared_ptr<SessionHub> hub,
                                                 SignalingPublisher publisher, std::string session_id,
                                                 runtime::OneshotReceiver<ConfigureAck> acked,
                                                 std::optional<std::string> reply, ScreenChange change) {
  // Fixed once before waiting, so the time limit runs from the start of this coroutine.
  const auto deadline = hub->clock->deadline_after(kConfigureAckWait);
  CaptureAckOutcome outcome = co_await await_capture_ack(*hub->clock, deadline, acked);
  // Starts without an error text and is therefore already the success answer; the failing branches
  // replace it.
  session::v1::ConfigureScreenReply answer;
  switch (outcome.kind) {
    case CaptureAckOutcome::Kind::kAcknowledged:
      // There are two levels here: outcome.ack says that capture answered, and the value inside it
      // says whether the change took. A failed change still counts as kAcknowledged.
      if (!*outcome.ack) {
        screen_configuration_log()->error(
            "ConfigureScreen failed for session {}: {}; putting the screen back", session_id,
            outcome.ack->error().text());
        answer = configure_failure(outcome.ack->error().text());
      }
      // Awaited before the answer is published below, so by the time the viewer hears back the
      // screen state has been corrected. The dropped and timed-out cases do not call it, as they
      // bring no acknowledgement to settle with.
      co_await settle_acknowledged(*hub, change, *outcome.ack);
      break;
    case CaptureAckOutcome::Kind::kDropped:
      screen_configuration_log()->error("ConfigureScreen ack channel dropped for session {}", session_id);
      answer = configure_failure("desktop capture dropped ack channel");
      break;
    case CaptureAckOutcome::Kind::kTimedOut:
      // The 10s is plain text and does not follow kConfigureAckWait; change the two together.
      screen_configuration_log()->error("ConfigureScreen ack timed out after 10s for session {}", session_id);
      answer = configure_failure("pipeline reconfiguration timed out");
      break;
  }
  if (reply) publish_session_message_reply(publisher.client, *reply, answer, kConfigureReplyFailureLine);
}

// Returns once the command is queued and the waiter is started, so the message handler does not
// sit through the wait for capture. The screen state must already be edited, because `change` is
// what the waiter uses to undo it.
boost::asio::awaitable<void> forward_configure_screen(std::shared_ptr<SessionHub> hub,
                                                      SignalingPublisher publisher,
                                                      const session::v1::ConfigureScreen& request,
                                                      std::optional<std::string> reply, ScreenChange change) {
  // The first half travels to capture inside the command and the second stays here for the waiter.
  // If capture destroys its half unused, the waiter sees kDropped.
  auto ack = runtime::make_oneshot<ConfigureAck>();
  DesktopCaptureMsg command = configure_capture_command(request, std::move(ack.first));
  runtime::Sender<DesktopCaptureMsg> commands = hub->capture.desktop_commands;
  auto sent = co_await commands.send(std::move(command));
  if (!sent) {
    screen_configuration_log()->error("failed to send ConfigureScreen to desktop capture: {}",
                                      "channel closed");
    co_return;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  // Calling the coroutine copies the session id and moves the rest into its own frame before it is
  // spawned, which is why `request` may be a reference here.
  auto waiting = await_configure_ack(hub, std::move(publisher), request.session_id(), std::move(ack.second),
                                     std::move(reply), std::move(change));
  runtime::spawn_detached(executor, std::move(waiting));
}

boost::asio::awaitable<void> apply_screen_conf(std::shared_ptr<SessionHub> hub, SignalingPublisher publisher,
                                               const session::v1::ConfigureScreen& request,
                                               std::optional<std::string> reply) {
  // The pair is index first, then rate, as the comparison below uses it.
  const std::pair<std::uint32_t, std::uint32_t> current =
      co_await display_state_snapshot(*hub->display_state);
  const auto& conf = request.screen_conf();
  if (conf.rate() == 0) {
    screen_configuration_log()->error("ScreenConf with rate=0, ignoring");
    co_return;
  }
  // Both values must match to skip capture. With index 3 at rate 60 current, a request for 3 at 60
  // is answered immediately, while 3 at 120 is recorded and forwarded.
  if (conf.index() == current.first && conf.rate() == current.second) {
    send_configure_screen_reply(publisher, reply);
    co_return;
  }
  ScreenChange change = co_await edit_screen_state(*hub, index_and_rate(conf.index(), conf.rate()));
  co_await current_display_state(*hub->display_state);
  co_await forward_configure_screen(hub, std::move(publisher), request, std::move(reply), std::move(change));
}

boost::asio::awaitable<void> apply_change_monitor(std::shared_ptr<SessionHub> hub,
                                                  SignalingPublisher publisher,
                                                  const session::v1::ConfigureScreen& request,
                                                  std::optional<std::string> reply) {
  // A viewer's -1 arrives as its low 32 bits.
  const auto index = static_cast<std::int32_t>(request.change_monitor());
  // Must be read before select_monitor, which may change the recorded geometry; taken later, it
  // would hold the new selection and a rollback would restore nothing.
  const CaptureGeometryRecord::Selected before = hub->geometry->snapshot();
  if (auto selected = select_monitor(*hub->geometry, current_monitors(*hub->display_state), index);
      !selected) {
    screen_configuration_log()->error("failed to change monitor: {}", selected.error());
    if (reply) {
      const session::v1::ConfigureScreenReply refused = configure_failure(selected.error());
      publish_session_message_reply(publisher.client, *reply, refused, kConfigureReplyFailureLine);
    }
    co_return;
  }
  // The signed index is cast back for storage, so a -1 that select_monitor accepts is recorded as
  // 4294967295.
  ScreenChange change = co_await edit_screen_state(*hub, monitor_only(static_cast<std::uint32_t>(index)));
  change.geometry_before = before;
  change.geometry_after = hub->geometry->snapshot();
  co_await current_display_state(*hub->display_state);
  co_await forward_configure_screen(hub, std::move(publisher), request, std::move(reply), std::move(change));
}

boost::asio::awaitable<void> apply_set_framerate(std::shared_ptr<SessionHub> hub,
                                                 SignalingPublisher publisher,
                                                 const session::v1::ConfigureScreen& request,
                                                 std::optional<std::string> reply) {
  // Read as signed so that a wrapped negative is caught by the check below: low 32 bits of
  // 4294967295 become -1 and are ignored rather than taken as a huge rate.
  const auto rate = static_cast<std::int32_t>(request.set_framerate());
  const std::pair<std::uint32_t, std::uint32_t> current =
      co_await display_state_snapshot(*hub->display_state);
  if (rate <= 0) {
    screen_configuration_log()->error("SetFramerate with rate={}, ignoring", rate);
    co_return;
  }
  if (static_cast<std::uint32_t>(rate) == current.second) {
    send_configure_screen_reply(publisher, reply);
    co_return;
  }
  ScreenChange change = co_await edit_screen_state(*hub, rate_only(static_cast<std::uint32_t>(rate)));
  co_await current_display_state(*hub->display_state);
  co_await forward_configure_screen(hub, std::move(publisher), request, std::move(reply), std::move(change));
}

// Looks the session up; nothing when it is unknown, else whether it has the input capability.
boost::asio::awaitable<std::optional<bool>> input_capability_of(SessionHub& hub,
                                                                const std::string& session_id) {
  co_return co_await hub.visit_session(
      session_id, [](const SessionEntry& entry) { return session_grants_capability(entry, "input"); });
}

}  // namespace

// Waits for whichever comes first, the acknowledgement or the deadline, and reports which one it
// was. The handlers write to `outcome` by reference, which holds because this coroutine's frame
// lives until select.run() has finished.
boost::asio::awaitable<CaptureAckOutcome> await_capture_ack(runtime::Clock& clock,
                                                            runtime::Clock::time_point deadline,
                                                            runtime::OneshotReceiver<ConfigureAck>& acked) {
  CaptureAckOutcome outcome;
  auto on_ack = [&outcome](std::expected<ConfigureAck, runtime::OneshotError> received) {
    outcome.kind = received ? CaptureAckOutcome::Kind::kAcknowledged : CaptureAckOutcome::Kind::kDropped;
    // `ack` is filled for kAcknowledged and stays empty otherwise, so callers must check `kind`
    // before they dereference it.
    if (received) outcome.ack.emplace(std::move(*received));
  };
  auto on_deadline = [&outcome] { outcome.kind = CaptureAckOutcome::Kind::kTimedOut; };
  runtime::Select select;
  select.on(runtime::branch::recv(acked), on_ack).on(runtime::branch::deadline(clock, deadline), on_deadline);
  co_await select.run();
  co_return outcome;
}

// Routes a request in two stages: the first switch deals with what needs no input capability, the
// second with changes to the host's display. `request` is held by value here because the apply
// functions take it by reference and are awaited within this frame.
boost::asio::awaitable<void> handle_configure_screen(std::shared_ptr<SessionHub> hub,
                                                     SignalingPublisher publisher,
                                                     session::v1::ConfigureScreen request,
                                                     std::optional<std::string>& reply) {
  using Config = session::v1::ConfigureScreen;
  const std::optional<bool> input = co_await input_capability_of(*hub, request.session_id());
  // An unknown session returns before `reply` is touched, so the caller still holds the reply
  // subject.
  if (!input) co_return;
  // From here on this handler owns the answer and the caller's `reply` is empty, which keeps the
  // same request from being answered through it a second time.
  std::optional<std::string> taken = std::exchange(reply, std::nullopt);
  switch (request.config_case()) {
    case Config::CONFIG_NOT_SET:
      co_return;
    case Config::kEncoderConf:
      // Handled ahead of the capability check, so encoder settings are passed on for a session
      // without input too.
      co_await handle_encoder_change(hub, std::move(publisher), request.session_id(), request.encoder_conf(),
                                     std::move(taken));
      co_return;
    case Config::kScreenConf:
    case Config::kChangeMonitor:
    case Config::kSetFramerate:
      break;
  }
  if (!*input) {
    screen_configuration_log()->warn(
        "refusing host display change for session {} without the input capability", request.session_id());
    if (taken) {
      const session::v1::ConfigureScreenReply refused =
          configure_failure("the session has no input capability");
      publish_session_message_reply(publisher.client, *taken, refused,
                                    "failed to publish ConfigureScreen refusal: {}");
    }
    co_return;
  }
  switch (request.config_case()) {
    case Config::kScreenConf:
      co_await apply_screen_conf(hub, std::move(publisher), request, std::move(taken));
      break;
    case Config::kChangeMonitor:
      co_await apply_change_monitor(hub, std::move(publisher), request, std::move(taken));
      break;
    case Config::kSetFramerate:
      co_await apply_set_framerate(hub, std::move(publisher), request, std::move(taken));
      break;
    default:
      break;
  }
}

}  // namespace velkor::server
