#pragma once

// The clipboard service's commands: what the viewers' clipboard channels, the scripted action
// batches and the request plane send to the clipboard capture task, which relays them in order to
// the "clipboard-io" thread.

#include "proto/messages.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "server/log_targets.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velkor::server {

// The answer to a staged text write.
enum class StageTextAck {
  kWritten,
  // The clipboard refused the write.
  kRefused,
  // The clipboard thread is unreachable.
  kUnavailable,
};

// The answer to a clipboard text read.
struct ClipboardReadAnswer {
  enum class Kind {
    // `text` is the clipboard text, empty when the clipboard holds neither text nor an image.
    kText,
    // No readable text, but an image is on the clipboard.
    kNotText,
    // The clipboard thread is unreachable.
    kUnavailable,
  };
  Kind kind = Kind::kText;
  std::string text;

  static ClipboardReadAnswer of_text(std::string text) { return {Kind::kText, std::move(text)}; }
  static ClipboardReadAnswer not_text() { return {Kind::kNotText, {}}; }
  static ClipboardReadAnswer unavailable() { return {Kind::kUnavailable, {}}; }
  bool operator==(const ClipboardReadAnswer&) const = default;
};

// One command of the clipboard capture task's queue.
struct ClipboardCommand {
  // A viewer's clipboard content, exactly as decoded. `input_allowed` is the viewer's input
  // capability: only with it does the paste the message asks for become a keystroke.
  struct Apply {
    remote_desktop::v1::ClipboardData data;
    bool input_allowed = false;
  };
  // Writes `text` (no HTML) and answers on `ack`, a one-slot channel whose requester waits on it
  // from a thread of its own.
  struct StageText {
    std::string text;
    runtime::Sender<StageTextAck> ack;
  };
  // Reads the clipboard text.
  struct Read {
    runtime::OneshotSender<ClipboardReadAnswer> answer;
  };

  std::variant<Apply, StageText, Read> command;
};

// The one-slot channel a StageText answers on.
inline std::pair<runtime::Sender<StageTextAck>, runtime::Receiver<StageTextAck>> make_stage_text_ack() {
  return runtime::make_channel<StageTextAck>(1);
}

}  // namespace velkor::server
