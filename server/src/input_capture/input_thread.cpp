/*
 * Injects mouse and keyboard input on a thread of its own, taking commands off one queue so that
 * viewer events, action batches and pointer queries never overlap. What these commands need from
 * the platform comes through ensure_injector, which hands out the pointer or the keyboard
 * injector. start_input_injection starts the thread, waits for cancellation and then offers one
 * last command to wake it. Whether the queue closes or the token is cancelled, keys and buttons
 * still held are let go before the thread ends.
 */
#include "input_capture/input_thread.h"

#include "common/log.h"
#include "input_capture/release_all_input.h"
#include "server_log.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

namespace velkor::server {
namespace input_detail {

InputThread::InputThread(runtime::WatchReceiver<desktop::CaptureGeometry> geometry,
                         runtime::CancellationToken token, InputInjectionOptions options)
    : geometry_(std::move(geometry)), token_(std::move(token)), options_(std::move(options)) {}

// The returned pointer is borrowed: the slot keeps ownership, and an injector once made is reused
// without another check. Both slots share last_failure_, so a failed pointer creation also holds
// off the keyboard's.
platform::InputInjector* InputThread::ensure_injector(Slot slot) {
  auto& injector = slot == Slot::kPointer ? pointer_ : keyboard_;
  if (injector) return injector.get();
  const auto now = options_.clock->now();
  // A clock reading before the failure counts as no time passed.
  if (last_failure_ && now - *last_failure_ < kInjectorRetryPause) return nullptr;
  auto made = options_.make_injector();
  if (!made) {
    const bool first = !last_failure_;
    // Each failed attempt restarts the pause, but only the first of an outage is logged. After a
    // failure at 0 ms, calls at 100 and 249 ms return nullptr at once and one at 250 ms tries
    // again.
    last_failure_ = now;
    if (first) input_capture_log()->error("input injection is unavailable: {}", made.error().text());
    return nullptr;
  }
  if (last_failure_) {
    last_failure_.reset();
    input_capture_log()->info("input injection is available again");
  }
  injector = std::move(*made);
  return injector.get();
}

void InputThread::press_key(platform::InputInjector& injector, const InjectionKey& key) {
  if (auto r = injector.key(key, platform::Stroke::kPress); !r) {
    input_capture_log()->error("failed to press key: {} {}", platform::key_name(key), r.error().text());
  }
}

void InputThread::release_key(platform::InputInjector& injector, const InjectionKey& key) {
  if (auto r = injector.key(key, platform::Stroke::kRelease); !r) {
    input_capture_log()->error("failed to release key: {} {}", platform::key_name(key), r.error().text());
  }
}

// Both sets are emptied by std::exchange before anything is sent, so a release that fails is
// logged and not tried again by a later call.
void InputThread::release_held_input() {
  if (held_keys_.empty() && held_buttons_.empty()) return;
  input_capture_log()->info("releasing all held input ({} keys, {} buttons)", held_keys_.size(),
                            held_buttons_.size());
  for (const auto button : std::exchange(held_buttons_, {})) {
    // Asked for per button because creation may have failed; within the retry pause this costs
    // only a clock reading.
    auto* pointer = ensure_injector(Slot::kPointer);
    auto released = pointer ? pointer->button(button, platform::Stroke::kRelease) : unavailable_injector();
    if (!released) {
      input_capture_log()->error("failed to release mouse button: {} {}", platform::button_name(button),
                                 released.error().text());
    }
  }
  const auto keys = std::exchange(held_keys_, {});
  auto* keyboard = ensure_injector(Slot::kKeyboard);
  if (keyboard == nullptr) return;  // forgotten: nothing can release them
  for (const auto& key : keys) release_key(*keyboard, key);
}

void InputThread::answer_pointer_position(InputCommand::PointerPosition& query) {
  // Starts as the answer for a missing injector and is replaced once one is found, so the
  // requester gets a reply on every path.
  PointerAnswer answer = common::fail(InputErrorKind::kBackendUnavailable);
  if (auto* pointer = ensure_injector(Slot::kPointer)) {
    auto position = pointer->pointer_position();
    if (position) {
      answer = *position;
    } else {
      answer = common::fail(InputErrorKind::kPointerUnreadable, position.error().text());
    }
  }
  (void)query.reply.send(std::move(answer));  // a requester that stopped waiting is ignored
}

}  // namespace input_detail

InputInjectionOptions default_input_injection_options() {
  // Translates the platform's creation error into an InputError, keeping its text for the log line
  // in ensure_injector.
  const auto make_injector = []() -> std::expected<std::unique_ptr<platform::InputInjector>, InputError> {
    auto made = platform::InputInjector::create();
    if (!made) return common::fail(InputErrorKind::kInjectorFailed, made.error().text());
    return std::move(*made);
  };
  return {make_injector, std::make_shared<runtime::SystemClock>()};
}

void run_input_injection(runtime::Receiver<InputCommand> commands,
                         runtime::WatchReceiver<desktop::CaptureGeometry> geometry,
                         runtime::CancellationToken token, InputInjectionOptions options) {
  // Lives on this thread's stack, so the injectors it makes are also destroyed here, after the
  // final release below.
  input_detail::InputThread thread(std::move(geometry), token, std::move(options));
  while (auto command = commands.blocking_recv()) {
    // Checked after each receive, because cancellation alone does not wake a blocked
    // blocking_recv.
    if (token.is_cancelled()) break;  // dropped unexecuted, its reply sender with it
    if (auto* viewer = std::get_if<InputCommand::Viewer>(&command->command)) {
      thread.handle_viewer_event(viewer->event);
    } else if (auto* batch = std::get_if<InputCommand::Batch>(&command->command)) {
      thread.run_injection_batch(*batch);
    } else {
      thread.answer_pointer_position(std::get<InputCommand::PointerPosition>(command->command));
    }
  }
  // Reached both when the queue closes and on cancellation; without it a key held at that moment
  // would stay pressed on the host.
  thread.release_held_input();
  input_capture_log()->info("input injection stopped");
}

namespace {

// Plain functions, not coroutine bodies: g++ 12 mishandles lambda temporaries inside coroutines.
std::expected<void, std::string> start_input_thread(runtime::Receiver<InputCommand> commands,
                                                    runtime::WatchReceiver<desktop::CaptureGeometry> geometry,
                                                    const runtime::CancellationToken& token,
                                                    InputInjectionOptions options) {
  try {
    // A failed start destroys the thread's start data, and with it the receiving end: the queue closes.
    std::thread thread([commands = std::move(commands), geometry = std::move(geometry), token,
                        options = std::move(options)]() mutable {
      // Linux limits a thread name to 15 characters; this one has 12.
      pthread_setname_np(pthread_self(), "velkor-input");
      run_input_injection(std::move(commands), std::move(geometry), std::move(token), std::move(options));
    });
    // Nobody joins the thread, so it must own all it uses, hence the moves into the lambda. It
    // ends through the token or the closing of the queue.
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<void> start_input_injection(runtime::Receiver<InputCommand> commands,
                                                   runtime::Sender<InputCommand> sender,
                                                   runtime::WatchReceiver<desktop::CaptureGeometry> geometry,
                                                   runtime::CancellationToken token,
                                                   InputInjectionOptions options) {
  // The token is copied here, not moved, because this coroutine still waits on it below.
  auto started = start_input_thread(std::move(commands), std::move(geometry), token, std::move(options));
  if (!started) {
    input_capture_log()->error("could not start the input injection thread: {}", started.error());
    co_return;
  }
  co_await token.cancelled();
  // Wakes a thread blocked on an empty queue so that it notices the cancellation; a full queue wakes
  // it anyway.
  auto offer = release_all_input();
  (void)sender.try_send(std::move(offer));
}

}  // namespace velkor::server
