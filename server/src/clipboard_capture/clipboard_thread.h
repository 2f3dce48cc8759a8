#pragma once

// The "clipboard-io" thread: all access to the desktop's clipboard, one request at a time, in
// order. The clipboard capture task feeds it and takes its results.

#include "common/error.h"
#include "platform/clipboard.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "server/clipboard_command.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velkor::server {

using common::Overloaded;

// Host text longer than this is not published; viewer text and image files longer than this are
// not applied.
inline constexpr std::size_t kMaxClipboardBytes = 5'242'880;
// A viewer's image may decode to at most this many bytes (32 MiB).
inline constexpr std::size_t kMaxDecodedClipboardImage = 33'554'432;

struct ClipboardContent {
  // `html` empty means no HTML rendition.
  struct Text {
    std::string plain;
    std::string html;
  };
  // The PNG file as received; its own header gives the size.
  struct Png {
    std::string bytes;
  };
  std::variant<Text, Png> value;
};

// Which keystroke follows a write; the thread only hands it back.
enum class PasteChoice { kNoPaste, kPaste, kPasteShift };

struct ClipboardThreadRequest {
  struct CaptureRead {};
  struct Write {
    ClipboardContent content;
    PasteChoice paste = PasteChoice::kNoPaste;
  };
  struct StageText {
    std::string text;
    runtime::Sender<StageTextAck> ack;
  };
  struct Read {
    runtime::OneshotSender<ClipboardReadAnswer> answer;
  };
  struct Stop {};
  std::variant<CaptureRead, Write, StageText, Read, Stop> request;
};

struct ClipboardThreadResult {
  // 1 to kMaxClipboardBytes bytes of UTF-8.
  struct CapturedText {
    std::string text;
  };
  // 4 bytes a pixel, rows top to bottom.
  struct CapturedImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Nothing {};
  struct WriteDone {
    bool written = false;
    PasteChoice paste = PasteChoice::kNoPaste;
  };
  std::variant<CapturedText, CapturedImage, Nothing, WriteDone> result;
};

// Makes the thread's clipboard; tried again on the next request after a failure or a lost display.
using ClipboardFactory =
    std::function<std::expected<std::unique_ptr<platform::Clipboard>, platform::ClipboardError>()>;

// The thread body: serves requests until Stop, until either queue is gone, or until a result cannot
// be delivered; meanwhile it serves the clipboard it owns.
void run_clipboard_thread(runtime::Receiver<ClipboardThreadRequest> requests,
                          runtime::Sender<ClipboardThreadResult> results, ClipboardFactory make_clipboard);

}  // namespace velkor::server
