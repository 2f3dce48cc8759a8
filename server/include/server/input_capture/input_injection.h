#pragma once

// The input injection thread "velkor-input": the only user of the keyboard and mouse injectors. Viewer
// events, scripted action batches and pointer queries reach it through one bounded queue of
// InputCommands; it runs them one at a time, in queue order, and releases what it holds when host
// access stops serving.

#include "desktop/capture_geometry.h"
#include "platform/input_injector.h"
#include "proto/messages.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "server/clipboard_command.h"
#include "server/input_capture/injection_action.h"
#include "server/log_targets.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::server {

// Room in the queue; senders wait for a free place.
inline constexpr std::size_t kInputQueueCapacity = 64;

// The result of one action of a batch.
struct ActionOutcome {
  enum class Kind {
    kDone,
    kFailed,
    // Not run: an earlier action failed, or the batch was stopped.
    kSkipped,
  };
  Kind kind = Kind::kDone;
  std::string error;  // with kFailed

  static ActionOutcome done() { return {}; }
  static ActionOutcome failed(std::string text) { return {Kind::kFailed, std::move(text)}; }
  static ActionOutcome skipped() { return {Kind::kSkipped, {}}; }
  bool operator==(const ActionOutcome&) const = default;
};

using PointerAnswer = std::expected<platform::PointerPosition, InputError>;

struct InputCommand {
  // One event exactly as decoded from a viewer's input channel.
  struct Viewer {
    remote_desktop::v1::InputEvent event;
  };
  // Scripted actions, answered with one outcome per action in order. `clipboard` reaches the
  // clipboard capture task for SetClipboard actions.
  struct Batch {
    std::vector<InjectionAction> actions;
    runtime::Sender<ClipboardCommand> clipboard;
    runtime::OneshotSender<std::vector<ActionOutcome>> reply;
  };
  // The pointer position in virtual-screen pixels, or an error text.
  struct PointerPosition {
    runtime::OneshotSender<PointerAnswer> reply;
  };

  std::variant<Viewer, Batch, PointerPosition> command;
};

using InjectorFactory = std::function<std::expected<std::unique_ptr<platform::InputInjector>, InputError>()>;

struct InputInjectionOptions {
  // Makes an injector with default settings (on DISPLAY).
  InjectorFactory make_injector;
  // For the pause after a failed injector creation and the time limit of a batch.
  std::shared_ptr<runtime::Clock> clock;
};

// Options with the platform's injector and the system clock.
InputInjectionOptions default_input_injection_options();

// Runs for the serving period: starts the thread, waits for `token`, then offers a release-all event
// (dropped when the queue is full) that wakes the thread to stop.
boost::asio::awaitable<void> start_input_injection(
    runtime::Receiver<InputCommand> commands, runtime::Sender<InputCommand> sender,
    runtime::WatchReceiver<desktop::CaptureGeometry> geometry, runtime::CancellationToken token,
    InputInjectionOptions options = default_input_injection_options());

// The thread's body; blocks until the token is cancelled and a command arrives, or the queue ends.
void run_input_injection(runtime::Receiver<InputCommand> commands,
                         runtime::WatchReceiver<desktop::CaptureGeometry> geometry,
                         runtime::CancellationToken token, InputInjectionOptions options);

}  // namespace velkor::server
