#pragma once

// The clipboard capture task: one per serving period. While a viewer with the clipboard
// capability is subscribed it polls the host clipboard every 500 ms through the "clipboard-io"
// thread, and publishes every change as ClipboardData on the clipboard broadcast; it relays the
// ClipboardCommands of viewers, action batches and the request plane to that thread in order, and
// after a viewer's write that asks for it has the input thread type the paste keystroke.

#include "common/error.h"
#include "platform/clipboard.h"
#include "proto/messages.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "server/clipboard_command.h"
#include "server/input_capture/input_injection.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace velkor::server {

// How often the host clipboard is read while somebody is subscribed.
inline constexpr std::chrono::milliseconds kClipboardPollPeriod{500};

struct ClipboardCaptureOptions {
  // The poll timer's clock.
  std::shared_ptr<runtime::Clock> clock;
  // The desktop clipboard the thread opens.
  platform::ClipboardOptions clipboard;
};

// The one way clipboard capture fails: its thread cannot start ("failed to spawn clipboard thread").
enum class ClipboardErrorKind { kThreadNotStarted };
std::string_view kind_text(ClipboardErrorKind kind);
using ClipboardError = common::Error<ClipboardErrorKind>;

// The task body. Ends on cancellation (telling the thread to stop), when the thread is gone, or at
// once when the thread cannot start.
boost::asio::awaitable<std::expected<void, ClipboardError>> run_clipboard_capture(
    runtime::BroadcastSender<remote_desktop::v1::ClipboardData> clipboard_tx,
    runtime::Sender<ClipboardCommand> commands_tx, runtime::Receiver<ClipboardCommand> commands,
    runtime::Sender<InputCommand> input, runtime::CancellationToken token, ClipboardCaptureOptions options);

// The viewer keyboard events of the paste keystroke: Control+V, or Control+Shift+V with `shift`.
std::vector<remote_desktop::v1::KeyboardEvent> paste_chord(bool shift);

}  // namespace velkor::server
