/*
 * Runs the loop of the thread that owns the desktop clipboard. Requests arrive on a queue and are
 * served one at a time through ClipboardHost, which creates the clipboard when needed and replaces
 * it once its display is lost. Capture reads and writes are answered on the result queue, staged
 * text and direct reads through the sender inside the request. Between requests the loop lets the
 * clipboard do its own work and sleeps in poll() until the queue or the clipboard needs attention.
 */
#include "clipboard_capture/clipboard_thread.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "clipboard_capture/clipboard_png.h"
#include "common/log.h"
#include "common/utf8.h"
#include "server_log.h"

namespace velkor::server {
namespace {

// When the queue offers no readiness descriptor, the thread looks at it this often.
constexpr int kQueueFallbackPollMs = 50;

// The desktop's clipboard as the thread sees it: made on first use, made again after a failure or a
// lost display, never shared.
class ClipboardHost {
 public:
  explicit ClipboardHost(ClipboardFactory make) : make_(std::move(make)) {}

  // The clipboard, or the text of why there is none.
  std::expected<platform::Clipboard*, platform::ClipboardError> get() {
    // A lost clipboard is discarded and a new one is tried in the same call, so a request that
    // follows the loss can already succeed.
    if (clipboard_ && clipboard_->lost()) clipboard_.reset();
    if (!clipboard_) {
      auto made = make_();
      if (!made) {
        // Logged only for the first failure of an outage; otherwise every capture poll would
        // repeat it. The next success logs the recovery and clears the flag.
        if (!outage_) clipboard_capture_log()->warn("the clipboard is unavailable: {}", made.error().text());
        outage_ = true;
        return std::unexpected(made.error());
      }
      if (outage_) clipboard_capture_log()->info("the clipboard is available again");
      outage_ = false;
      clipboard_ = std::move(*made);
    }
    // The pointer stays owned by the host and is good only until the next get(), which may replace
    // the clipboard.
    return clipboard_.get();
  }

  // Descriptor to poll, -1 when there is nothing to serve.
  int wait_fd() const { return clipboard_ ? clipboard_->wait_fd() : -1; }
  int poll_timeout_ms() const {
    // A negative timeout makes poll() wait without limit, which is right when there is no
    // clipboard to serve.
    if (!clipboard_) return -1;
    const auto timeout = clipboard_->poll_timeout();
    return timeout ? static_cast<int>(timeout->count()) : -1;
  }
  // A lost clipboard is left alone here; its replacement waits for the next get().
  void serve() {
    if (clipboard_ && !clipboard_->lost()) clipboard_->serve();
  }

  // Text when the clipboard holds valid UTF-8 text; read errors count as no text.
  std::optional<std::string> read_text() {
    auto text = read(&platform::Clipboard::read_text, "text");
    if (text && !common::is_valid_utf8(*text)) {
      clipboard_capture_log()->debug("clipboard text is not valid UTF-8, ignoring it");
      return std::nullopt;
    }
    // An empty string is possible and differs from no value: the clipboard then holds text of
    // length zero.
    return text;
  }

  // The image file when the clipboard holds one.
  std::optional<std::string> read_png() { return read(&platform::Clipboard::read_png, "image"); }

  bool write_clipboard(const ClipboardContent& content) {
    return std::visit(Overloaded{[&](const ClipboardContent::Text& text) { return write_text(text); },
                                 [&](const ClipboardContent::Png& png) { return write_image(png.bytes); }},
                      content.value);
  }

 private:
  using Reader =
      std::expected<std::optional<std::string>, platform::ClipboardError> (platform::Clipboard::*)();

  // Shared path of both reads, with the member pointer choosing which one. No value means either
  // that the clipboard has no such content or that it could not be read; callers cannot tell
  // which, the log can.
  std::optional<std::string> read(Reader reader, std::string_view what) {
    auto clipboard = get();
    if (!clipboard) return std::nullopt;
    auto content = ((*clipboard)->*reader)();
    if (!content) {
      clipboard_capture_log()->debug("clipboard {} read failed: {}", what, content.error().text());
      return std::nullopt;
    }
    return std::move(*content);
  }

  bool write_plain(const std::string& plain) {
    auto clipboard = get();
    std::expected<void, platform::ClipboardError> written =
        clipboard ? (*clipboard)->write_text(plain, {}) : std::unexpected(clipboard.error());
    if (!written) {
      clipboard_capture_log()->error("failed to set text clipboard: {}", written.error().text());
      return false;
    }
    return true;
  }

  bool write_text(const ClipboardContent::Text& text) {
    // Without HTML there is nothing to fall back from, so the plain write is the only attempt.
    if (text.html.empty()) return write_plain(text.plain);
    // X11 offers the fragment itself as text/html; the CF_HTML wrapping is a Windows format.
    auto clipboard = get();
    std::expected<void, platform::ClipboardError> written =
        clipboard ? (*clipboard)->write_text(text.plain, text.html) : std::unexpected(clipboard.error());
    if (written) return true;
    clipboard_capture_log()->error("failed to set HTML clipboard: {}", written.error().text());
    // Losing the formatting is better than losing the text. write_plain calls get() again, so a
    // clipboard lost during the first attempt is replaced before the second.
    return write_plain(text.plain);
  }

  // Decodes the client's file, checks its layout and encodes the pixels afresh. The clipboard
  // therefore receives a file made here from pixels and dimensions alone, without any other data
  // the client's file carried.
  bool write_image(const std::string& file) {
    auto decoded = decode_png(file, kMaxDecodedClipboardImage, PngSamples::kAsStored);
    if (!decoded) {
      if (decoded.error().too_large) {
        clipboard_capture_log()->error("clipboard image would decode to {} bytes (limit {}), rejecting",
                                       decoded.error().decoded_size, kMaxDecodedClipboardImage);
      }
      clipboard_capture_log()->error("failed to decode PNG from client clipboard");
      return false;
    }
    // Only 8-bit RGBA samples are RGBA pixels; any other layout of the same length would be garbage.
    if (!decoded->is_rgba8()) {
      clipboard_capture_log()->error("failed to set image clipboard: {}",
                                     fmt::format("the image is not 8-bit RGBA (colour type {}, bit depth {})",
                                                 decoded->color_type, decoded->bit_depth));
      return false;
    }
    auto png = encode_rgba_png(decoded->pixels, decoded->width, decoded->height);
    if (!png) {
      clipboard_capture_log()->error("failed to set image clipboard: {}", png.error());
      return false;
    }
    auto clipboard = get();
    std::expected<void, platform::ClipboardError> written =
        clipboard ? (*clipboard)->write_png(std::move(*png)) : std::unexpected(clipboard.error());
    if (!written) {
      clipboard_capture_log()->error("failed to set image clipboard: {}", written.error().text());
      return false;
    }
    return true;
  }

  ClipboardFactory make_;
  std::unique_ptr<platform::Clipboard> clipboard_;
  // True from the first failed creation until the next successful one.
  bool outage_ = false;
};

// Prefers text; empty or oversized text falls through to the image. Every path returns exactly one
// result, which the capture loop relies on to allow its next read.
ClipboardThreadResult capture_read(ClipboardHost& host) {
  auto text = host.read_text();
  if (text && !text->empty() && text->size() <= kMaxClipboardBytes) {
    return {ClipboardThreadResult::CapturedText{std::move(*text)}};
  }
  if (auto file = host.read_png()) {
    // Converted to RGBA whatever the file's layout, unlike write_image, which refuses other
    // layouts.
    auto image = decode_png(*file, kMaxDecodedClipboardImage, PngSamples::kRgba8);
    if (image) {
      return {ClipboardThreadResult::CapturedImage{std::move(image->pixels), image->width, image->height}};
    }
    clipboard_capture_log()->debug("the clipboard image cannot be decoded: {}", image.error().text);
  }
  return {ClipboardThreadResult::Nothing{}};
}

// Any valid text is returned, even when empty. The image is read only to learn whether there is
// one, and its bytes are dropped. With neither, the answer is empty text rather than an error.
ClipboardReadAnswer read_answer(ClipboardHost& host) {
  if (auto text = host.read_text()) return ClipboardReadAnswer::of_text(std::move(*text));
  if (host.read_png()) return ClipboardReadAnswer::not_text();
  return ClipboardReadAnswer::of_text({});
}

// Serves one request; false when the loop ends.
bool serve_request(ClipboardThreadRequest request, ClipboardHost& host,
                   runtime::Sender<ClipboardThreadResult>& results) {
  // Delivery fails when the receiver of the results is gone; the false then ends the thread's
  // loop, as nobody is left to work for.
  const auto deliver = [&](ClipboardThreadResult result) {
    return results.try_send(std::move(result)).has_value();
  };
  return std::visit(
      Overloaded{
          [&](ClipboardThreadRequest::CaptureRead&) { return deliver(capture_read(host)); },
          [&](ClipboardThreadRequest::Write& write) {
            // The outcome is reported for failed writes as well, together with the paste choice,
            // so the receiver can decide about the keystroke.
            const bool written = host.write_clipboard(write.content);
            return deliver({ClipboardThreadResult::WriteDone{written, write.paste}});
          },
          [&](ClipboardThreadRequest::StageText& stage) {
            const bool written = host.write_clipboard({ClipboardContent::Text{std::move(stage.text), {}}});
            // Nobody waiting any more is no concern of ours.
            (void)stage.ack.try_send(written ? StageTextAck::kWritten : StageTextAck::kRefused);
            return true;
          },
          [&](ClipboardThreadRequest::Read& read) {
            (void)read.answer.send(read_answer(host));
            return true;
          },
          [&](ClipboardThreadRequest::Stop&) { return false; },
      },
      request.request);
}

// Waits until the queue or the clipboard has something, or the clipboard's own timeout passes.
void wait_for_work(int queue_fd, ClipboardHost& host) {
  // poll() skips entries with a negative descriptor, so a missing queue descriptor or clipboard
  // needs no separate case.
  std::array<pollfd, 2> fds{pollfd{queue_fd, POLLIN, 0}, pollfd{host.wait_fd(), POLLIN, 0}};
  int timeout = host.poll_timeout_ms();
  // Without a queue descriptor a new request cannot wake poll(), so the wait is capped: no timeout
  // or 200 ms becomes 50 ms, while 20 ms stays.
  if (queue_fd < 0 && (timeout < 0 || timeout > kQueueFallbackPollMs)) timeout = kQueueFallbackPollMs;
  // An interrupted wait is not an error; the caller simply looks at the queue and the clipboard
  // again.
  if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
    clipboard_capture_log()->error("clipboard thread cannot wait: errno {}", errno);
  }
}

}  // namespace

// Serves requests until Stop, a closed request queue or a failed delivery. The host is local, so
// the clipboard is released when the function returns.
void run_clipboard_thread(runtime::Receiver<ClipboardThreadRequest> requests,
                          runtime::Sender<ClipboardThreadResult> results, ClipboardFactory make_clipboard) {
  ClipboardHost host(std::move(make_clipboard));
  // Owning the selection later needs the display now: an early failure is logged at once.
  (void)host.get();
  int queue_fd = -1;
  if (auto fd = requests.ready_fd()) {
    queue_fd = *fd;
  } else {
    clipboard_capture_log()->error("the clipboard queue has no readiness descriptor ({}); polling it",
                                   fd.error().message());
  }
  for (;;) {
    // Done before each look at the queue, so that a run of requests does not keep other
    // applications waiting for the clipboard's content.
    host.serve();
    auto request = requests.try_recv();
    if (!request) {
      // A closed queue means that no sender is left, which ends the thread just as Stop does. An
      // empty one leads to a wait and another pass.
      if (request.error() == runtime::TryRecvError::kClosed) break;
      wait_for_work(queue_fd, host);
      continue;
    }
    if (!serve_request(std::move(*request), host, results)) break;
  }
  clipboard_capture_log()->info("clipboard thread exiting");
}

}  // namespace velkor::server
