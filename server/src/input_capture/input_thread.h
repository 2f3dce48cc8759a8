#pragma once

// The state of the input thread and the operations its commands share. Everything here runs on the
// "velkor-input" thread only, so nothing needs a lock.

#include "server/input_capture/input_injection.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velkor::server::input_detail {

inline constexpr std::string_view kUnavailable = "the input back end is unavailable on this display";

// The failure of a step that found no injector, in the injector's own shape.
inline std::unexpected<platform::InputInjectorError> unavailable_injector() {
  return common::fail(platform::InputInjectorErrorKind::kUnavailable, std::string(kUnavailable));
}

// After a failed creation, no new injector is tried for this long: a burst of events during an
// outage costs one attempt per pause.
inline constexpr auto kInjectorRetryPause = std::chrono::milliseconds(250);
// A batch holds the thread (viewer input included) for at most this long.
inline constexpr auto kBatchTimeLimit = std::chrono::seconds(30);
// Between the moves of a drag, so that receivers see a motion rather than a jump.
inline constexpr auto kDragStepPause = std::chrono::milliseconds(3);
// The clipboard's answer to a staged write, counted from the start of the send: a full clipboard
// queue costs this wait, never a deadlock with a clipboard task that waits on this thread's queue.
inline constexpr auto kClipboardAckWait = std::chrono::milliseconds(200);

enum class Slot { kPointer, kKeyboard };

class InputThread {
 public:
  InputThread(runtime::WatchReceiver<desktop::CaptureGeometry> geometry, runtime::CancellationToken token,
              InputInjectionOptions options);

  // The slot's injector, made on first use; nullptr while unavailable.
  platform::InputInjector* ensure_injector(Slot slot);
  // Logged on failure, never returned.
  void press_key(platform::InputInjector& injector, const InjectionKey& key);
  void release_key(platform::InputInjector& injector, const InjectionKey& key);
  void release_held_input();

  void handle_viewer_event(const remote_desktop::v1::InputEvent& event);
  void run_injection_batch(InputCommand::Batch& batch);
  void answer_pointer_position(InputCommand::PointerPosition& query);

 private:
  using StepResult = std::expected<void, std::string>;

  void handle_keyboard(const remote_desktop::v1::KeyboardEvent& event);
  void handle_mouse_button(const remote_desktop::v1::MouseKeyEvent& event);
  void handle_scroll(const remote_desktop::v1::MouseScrollEvent& event);
  void handle_mouse_move(const remote_desktop::v1::MouseMoveEvent& event);

  StepResult run_injection_action(const InjectionAction& action,
                                  runtime::Sender<ClipboardCommand>& clipboard);
  StepResult run_chord(const InjectionAction::KeyChord& chord);
  StepResult run_click(const InjectionAction::Click& click);
  StepResult run_scroll(const InjectionAction::Scroll& scroll);
  StepResult run_drag(const InjectionAction::Drag& drag);
  StepResult type_text(const InjectionAction::TypeText& text);
  StepResult stage_clipboard_text(const std::string& text, runtime::Sender<ClipboardCommand>& clipboard);
  StepResult move_pointer(InjectionPoint at);
  StepResult press_modifiers(const std::vector<InjectionKey>& modifiers, std::vector<InjectionKey>& pressed);
  void release_modifiers(const std::vector<InjectionKey>& pressed);
  // Runs `step` `times` times, stopping at its first failure or when the batch must stop.
  StepResult repeat_step(std::uint32_t times, const std::function<StepResult()>& step);
  // Why the running batch must stop now: the serving period ended, or the batch ran out of time.
  std::optional<std::string> batch_stop_reason() const;

  runtime::WatchReceiver<desktop::CaptureGeometry> geometry_;
  runtime::CancellationToken token_;
  InputInjectionOptions options_;
  std::unique_ptr<platform::InputInjector> pointer_;
  std::unique_ptr<platform::InputInjector> keyboard_;
  std::optional<runtime::Clock::time_point> last_failure_;
  std::optional<runtime::Clock::time_point> batch_deadline_;

  std::set<InjectionKey> held_keys_;
  std::set<MouseButton> held_buttons_;
  // The key that the last keydown of each viewer code pressed, so that its keyup releases that key.
  std::map<std::string, InjectionKey, std::less<>> code_keys_;
};

}  // namespace velkor::server::input_detail
