#pragma once

// The desktop's clipboard, for the one thread that does all clipboard access ("clipboard-io").
//
// On X11 the clipboard is the CLIPBOARD selection, and a selection is not a store: its owner keeps
// the data and answers every other client's request for it. So after a write this object must be
// served: its thread waits on `wait_fd()` (beside its own queue) and calls `serve()` whenever the
// descriptor is readable or `poll_timeout()` has passed. Reads ask the current owner and wait for
// its answer, at most `read_silence` between two answers, so a silent owner costs a read and not
// the thread; while this object owns the selection it reads its own copy.
//
// Offered and read formats: UTF8_STRING and text/plain;charset=utf-8 (the text), text/html (the
// bare HTML fragment), image/png, and TARGETS. Data over `incr_threshold` crosses in pieces (the
// INCR protocol), both ways.
//
// Not thread-safe: one thread creates, uses and destroys it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace velkor::platform {

struct ClipboardOptions {
  // The X display to use; DISPLAY when empty.
  std::string display;
  // How long a read waits for the owner's next answer before it gives up.
  std::chrono::milliseconds read_silence{1000};
  // Largest piece put in one property; larger data crosses in pieces. Held below the X server's
  // request size limit.
  std::size_t incr_threshold = std::size_t{1} << 20;
  // A read of more than this is abandoned: the owner is another program.
  std::size_t max_transfer = std::size_t{64} << 20;
  // A piecewise transfer to a client that stops taking pieces for this long is dropped.
  std::chrono::milliseconds send_stall{10'000};
};

// No display to connect to, or a read or write that failed (a silent owner, a lost server, an answer
// too large); the detail is the whole sentence ("the clipboard owner did not answer within 200 ms").
enum class ClipboardErrorKind { kUnavailable, kTransferFailed };
std::string_view kind_text(ClipboardErrorKind kind);
using ClipboardError = common::Error<ClipboardErrorKind>;

class Clipboard {
 public:
  // Connects to the display and makes the window that owns the selection. Fails with a text when
  // there is no display.
  static std::expected<std::unique_ptr<Clipboard>, ClipboardError> create(
      const ClipboardOptions& options = {});

  virtual ~Clipboard() = default;

  // The descriptor to poll for reading (the X connection); -1 once the connection is lost.
  virtual int wait_fd() const = 0;
  // How long the thread may wait before calling serve() even when nothing arrives; nothing when
  // nothing is due.
  virtual std::optional<std::chrono::milliseconds> poll_timeout() const = 0;
  // Answers what other clients asked of the selection this object owns and moves piecewise
  // transfers on. Never blocks.
  virtual void serve() = 0;
  // The X server is gone: every read and write fails; make a new object.
  virtual bool lost() const = 0;

  // The clipboard text (UTF8_STRING); nothing when the clipboard holds no text.
  virtual std::expected<std::optional<std::string>, ClipboardError> read_text() = 0;
  // The clipboard image as a PNG file; nothing when the clipboard holds no image/png.
  virtual std::expected<std::optional<std::string>, ClipboardError> read_png() = 0;
  // Owns the clipboard with `plain` as its text and `html` as its HTML rendition (none when empty).
  virtual std::expected<void, ClipboardError> write_text(std::string plain, std::string html) = 0;
  // Owns the clipboard with an image, given as a PNG file.
  virtual std::expected<void, ClipboardError> write_png(std::string png) = 0;
};

}  // namespace velkor::platform
