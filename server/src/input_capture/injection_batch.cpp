/*
 * Runs a batch of input actions one after another on the input thread and replies with an outcome
 * for each. The batch's deadline is kept in a member, so that the long steps, repeats and drags,
 * can ask between their parts whether to stop. Keys and buttons that are pressed are noted in the
 * held sets and taken out again on release. Each action that holds something down carries its
 * error along in a result and releases before returning, so a failure halfway does not leave a
 * modifier pressed. Clipboard text is not injected but handed to the clipboard service, whose
 * answer is awaited.
 */
#include "common/error.h"
#include "common/log.h"
#include "input_capture/input_thread.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <ranges>
#include <thread>

namespace velkor::server::input_detail {
namespace {

std::string unavailable() {
  return std::string(kUnavailable);
}

}  // namespace

// The outcomes match the actions in number and order. If the second of three fails, the reply is
// done, failed, skipped. A stop noticed between actions marks the next one skipped, while a stop
// noticed inside an action makes that action fail with the reason.
void InputThread::run_injection_batch(InputCommand::Batch& batch) {
  std::vector<ActionOutcome> outcomes;
  outcomes.reserve(batch.actions.size());
  batch_deadline_ = options_.clock->now() + kBatchTimeLimit;
  bool ended = false;
  for (const auto& action : batch.actions) {
    // Actions after the end are still walked through, so that each gets its outcome.
    if (ended) {
      outcomes.push_back(ActionOutcome::skipped());
      continue;
    }
    // Checked between steps: a batch neither outlives the serving period nor holds the thread for long.
    if (auto reason = batch_stop_reason()) {
      common::logger(kInputCaptureLogTarget)->info("stopping an action batch: {}", *reason);
      outcomes.push_back(ActionOutcome::skipped());
      ended = true;
      continue;
    }
    auto result = run_injection_action(action, batch.clipboard);
    if (result) {
      outcomes.push_back(ActionOutcome::done());
    } else {
      outcomes.push_back(ActionOutcome::failed(std::move(result.error())));
      ended = true;
    }
  }
  // Cleared so that a later call to batch_stop_reason is not measured against this batch's
  // deadline.
  batch_deadline_.reset();
  (void)batch.reply.send(std::move(outcomes));  // a requester that stopped waiting is ignored
}

// Cancellation is tested first and wins when both apply. Without a deadline only cancellation can
// stop the work, and reaching the deadline exactly already counts as past it.
std::optional<std::string> InputThread::batch_stop_reason() const {
  if (token_.is_cancelled()) return "input injection is stopping";
  if (batch_deadline_ && options_.clock->now() >= *batch_deadline_) {
    return fmt::format("the batch ran past its {} s limit", kBatchTimeLimit.count());
  }
  return std::nullopt;
}

InputThread::StepResult InputThread::run_injection_action(const InjectionAction& action,
                                                          runtime::Sender<ClipboardCommand>& clipboard) {
  // The visitor needs a handler for every alternative: a new kind of action does not compile until
  // it has one here.
  return std::visit(
      common::Overloaded{
          [&](const InjectionAction::TypeText& a) { return type_text(a); },
          [&](const InjectionAction::KeyChord& a) { return run_chord(a); },
          [&](const InjectionAction::Click& a) { return run_click(a); },
          [&](const InjectionAction::MouseMove& a) { return move_pointer(a.to); },
          [&](const InjectionAction::Scroll& a) { return run_scroll(a); },
          [&](const InjectionAction::Drag& a) { return run_drag(a); },
          [&](const InjectionAction::SetClipboard& a) { return stage_clipboard_text(a.text, clipboard); },
      },
      action.kind);
}

InputThread::StepResult InputThread::type_text(const InjectionAction::TypeText& text) {
  auto* keyboard = ensure_injector(Slot::kKeyboard);
  if (keyboard == nullptr) return std::unexpected(unavailable());
  if (auto typed = keyboard->type_text(text.text); !typed) {
    return std::unexpected(fmt::format("text entry failed: {}", typed.error().text()));
  }
  return {};
}

// The keys that went down are added to `pressed` one by one, so after a failure at the third
// modifier the caller still knows the first two. This method does not release them; every caller
// must pass `pressed` to release_modifiers, on failure too.
InputThread::StepResult InputThread::press_modifiers(const std::vector<InjectionKey>& modifiers,
                                                     std::vector<InjectionKey>& pressed) {
  for (const auto& modifier : modifiers) {
    auto* keyboard = ensure_injector(Slot::kKeyboard);
    auto down = keyboard ? keyboard->key(modifier, platform::Stroke::kPress) : unavailable_injector();
    if (!down)
      return std::unexpected(
          fmt::format("modifier {} failed: {}", platform::key_name(modifier), down.error().text()));
    // Noted only after the press succeeded, so the held set does not name a key that never went
    // down.
    held_keys_.insert(modifier);
    pressed.push_back(modifier);
  }
  return {};
}

void InputThread::release_modifiers(const std::vector<InjectionKey>& pressed) {
  auto* keyboard = ensure_injector(Slot::kKeyboard);
  // Last pressed, first released, as fingers would leave a chord.
  for (const auto& modifier : std::views::reverse(pressed)) {
    if (keyboard != nullptr) release_key(*keyboard, modifier);
    held_keys_.erase(modifier);
  }
}

// Runs the step up to `times` times and ends at the first failure; 0 times succeeds without
// running it.
InputThread::StepResult InputThread::repeat_step(std::uint32_t times,
                                                 const std::function<StepResult()>& step) {
  for (std::uint32_t i = 0; i < times; ++i) {
    // Asked before each round, the first included, so a long repeat can end partway. Rounds
    // already done are not undone.
    if (auto reason = batch_stop_reason()) return std::unexpected(std::move(*reason));
    if (auto done = step(); !done) return done;
  }
  return {};
}

InputThread::StepResult InputThread::run_chord(const InjectionAction::KeyChord& chord) {
  std::vector<InjectionKey> pressed;
  auto result = press_modifiers(chord.modifiers, pressed);
  if (result) {
    // A return inside the lambda ends only that round, with its error passed on through
    // repeat_step, so the release below is still reached.
    result = repeat_step(chord.repeat, [&]() -> StepResult {
      auto* keyboard = ensure_injector(Slot::kKeyboard);
      if (keyboard == nullptr) return std::unexpected(unavailable());
      if (auto clicked = keyboard->key(chord.key, platform::Stroke::kClick); !clicked) {
        return std::unexpected(
            fmt::format("key {} failed: {}", platform::key_name(chord.key), clicked.error().text()));
      }
      return {};
    });
  }
  // Runs whatever the result is; with nothing pressed it releases nothing.
  release_modifiers(pressed);
  return result;
}

InputThread::StepResult InputThread::run_click(const InjectionAction::Click& click) {
  // The pointer moves before any modifier goes down, which is why a failed move can return at once
  // with nothing to release.
  if (click.at) {
    if (auto moved = move_pointer(*click.at); !moved) return moved;
  }
  std::vector<InjectionKey> pressed;
  auto result = press_modifiers(click.modifiers, pressed);
  if (result) {
    result = repeat_step(click.count, [&]() -> StepResult {
      auto* pointer = ensure_injector(Slot::kPointer);
      if (pointer == nullptr) return std::unexpected(unavailable());
      if (auto clicked = pointer->button(click.button, platform::Stroke::kClick); !clicked) {
        return std::unexpected(
            fmt::format("{} click failed: {}", platform::button_name(click.button), clicked.error().text()));
      }
      return {};
    });
  }
  release_modifiers(pressed);
  return result;
}

InputThread::StepResult InputThread::run_scroll(const InjectionAction::Scroll& scroll) {
  // Without a point the scroll goes to whatever is under the pointer.
  if (scroll.at) {
    if (auto moved = move_pointer(*scroll.at); !moved) return moved;
  }
  auto* pointer = ensure_injector(Slot::kPointer);
  if (pointer == nullptr) return std::unexpected(unavailable());
  if (auto scrolled = pointer->scroll(scroll.axis, scroll.length); !scrolled) {
    return std::unexpected(fmt::format("scroll failed: {}", scrolled.error().text()));
  }
  return {};
}

// The modifiers go down before the first move, so from there on errors are put in `result` and no
// step returns early: the button and the modifiers are released at the end.
InputThread::StepResult InputThread::run_drag(const InjectionAction::Drag& drag) {
  std::vector<InjectionKey> pressed;
  bool button_down = false;
  auto result = press_modifiers(drag.modifiers, pressed);
  // Keeps front() below from being called on an empty path, which would be undefined.
  if (result && drag.path.empty()) result = std::unexpected(std::string("a drag needs at least two points"));
  if (result) result = move_pointer(drag.path.front());
  if (result) {
    auto* pointer = ensure_injector(Slot::kPointer);
    auto down =
        pointer ? pointer->button(MouseButton::kLeft, platform::Stroke::kPress) : unavailable_injector();
    if (down) {
      // Kept apart from `result`: once the button is down it must be released even if a later move
      // fails.
      button_down = true;
      held_buttons_.insert(MouseButton::kLeft);
    } else {
      result = std::unexpected(fmt::format("drag press failed: {}", down.error().text()));
    }
  }
  // Starts at 1 because the press took place at point 0. A path of three points makes two pauses
  // and two moves, fewer if one fails.
  for (std::size_t i = 1; result && button_down && i < drag.path.size(); ++i) {
    std::this_thread::sleep_for(kDragStepPause);
    // Asked after the pause, so a cancellation that arrived during the sleep prevents the next
    // move.
    if (auto reason = batch_stop_reason()) {
      result = std::unexpected(std::move(*reason));
      break;
    }
    result = move_pointer(drag.path[i]);
  }
  if (button_down) {
    auto* pointer = ensure_injector(Slot::kPointer);
    auto up =
        pointer ? pointer->button(MouseButton::kLeft, platform::Stroke::kRelease) : unavailable_injector();
    // A failed release is logged and leaves the result alone, so the drag can still count as done.
    if (!up)
      common::logger(kInputCaptureLogTarget)
          ->error("failed to release the drag button: {}", up.error().text());
    held_buttons_.erase(MouseButton::kLeft);
  }
  // After the button, so that the drop takes place with the modifiers still held.
  release_modifiers(pressed);
  return result;
}

InputThread::StepResult InputThread::move_pointer(InjectionPoint at) {
  auto* pointer = ensure_injector(Slot::kPointer);
  if (pointer == nullptr) return std::unexpected(unavailable());
  if (auto moved = pointer->move_to(at.x, at.y); !moved) {
    return std::unexpected(
        fmt::format("pointer move to ({}, {}) failed: {}", at.x, at.y, moved.error().text()));
  }
  return {};
}

// Blocks the input thread until the clipboard service answers or the deadline passes. The batch's
// own limit is not looked at meanwhile; it is next checked before the following action.
InputThread::StepResult InputThread::stage_clipboard_text(const std::string& text,
                                                          runtime::Sender<ClipboardCommand>& clipboard) {
  auto [ack, acked] = make_stage_text_ack();
  // One deadline for the send and the answer: the clipboard task may itself wait on this thread's
  // queue (a paste chord), so neither wait may be unbounded.
  const auto deadline = std::chrono::steady_clock::now() + kClipboardAckWait;
  // The text is copied into the command, since the batch keeps its own.
  auto sent = clipboard.blocking_send_for(ClipboardCommand{ClipboardCommand::StageText{text, std::move(ack)}},
                                          deadline);
  if (!sent) {
    // Only a closed channel means there is no service; any other failed send is reported like a
    // missing answer.
    if (sent.error().kind == runtime::TrySendError<ClipboardCommand>::Kind::kClosed) {
      return std::unexpected(std::string("the clipboard service is not running"));
    }
    return std::unexpected(std::string("the clipboard did not acknowledge the write"));
  }
  // The send has used up part of the time, so this waits only for what is left of it.
  const auto answer = acked.recv_for(deadline);
  if (!answer) return std::unexpected(std::string("the clipboard did not acknowledge the write"));
  switch (*answer) {
    case StageTextAck::kWritten:
      return {};
    case StageTextAck::kRefused:
      return std::unexpected(std::string("the desktop refused the clipboard write"));
    case StageTextAck::kUnavailable:
      break;
  }
  return std::unexpected(std::string("this desktop has no usable clipboard"));
}

}  // namespace velkor::server::input_detail
