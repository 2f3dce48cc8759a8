/*
 * Runs the coroutine that connects viewers' clipboard commands, the thread that does the clipboard
 * access, and the broadcast of clipboard updates. Commands become requests on the thread's queue,
 * and its results come back on a second queue, where they are either published to subscribers or,
 * after a write that asked for a paste, turned into keystrokes. The keystrokes are typed by a
 * second coroutine fed through its own queue. The state in ClipboardCapture is touched only from
 * the select loop in run_clipboard_capture, one handler at a time, so it has no lock.
 */
#include "server/clipboard_capture/clipboard_capture.h"

#include <pthread.h>

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "clipboard_capture/clipboard_fingerprint.h"
#include "clipboard_capture/clipboard_png.h"
#include "clipboard_capture/clipboard_thread.h"
#include "common/log.h"
#include "runtime/interval.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "server_log.h"

namespace velkor::server {
namespace {

namespace pb = remote_desktop::v1;

// Both thread queues are unbounded: the task never waits on the thread.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The shift and ctrl arguments only set the modifier flags of this one event; pressing and
// releasing the modifier keys themselves takes events of their own, as paste_chord shows.
pb::KeyboardEvent key_event(std::string_view code, std::string_view key, std::string_view type, bool shift,
                            bool ctrl) {
  pb::KeyboardEvent event;
  event.set_code(std::string(code));
  event.set_key(std::string(key));
  event.set_location(1);
  event.set_event_type(std::string(type));
  event.set_shift_key(shift);
  event.set_ctrl_key(ctrl);
  return event;
}

InputCommand viewer_key_command(const pb::KeyboardEvent& key) {
  pb::InputEvent event;
  *event.mutable_keyboard() = key;
  return InputCommand{InputCommand::Viewer{std::move(event)}};
}

// Types queued paste keystrokes, one chord after the other, waiting for room in the input queue, so
// that the capture loop never waits on the input thread (which may itself be waiting on the
// clipboard). A chord being typed is finished after cancellation; later ones are dropped.
boost::asio::awaitable<void> type_paste_chords(runtime::Receiver<bool> chords,
                                               runtime::Sender<InputCommand> input,
                                               runtime::CancellationToken token) {
  // The condition tests whether a chord arrived, not its value: a queued false is still a chord,
  // typed without Shift. The loop ends when the queue closes, which happens once the
  // ClipboardCapture that owns the sender is gone.
  while (auto shift = co_await chords.recv()) {
    // Goes on draining instead of returning, so that the coroutine has a single way out, the
    // closed queue.
    if (token.is_cancelled()) continue;
    bool queued = true;
    for (const auto& key : paste_chord(*shift)) {
      auto command = viewer_key_command(key);
      auto sent = co_await input.send(std::move(command));
      // A refused event ends this chord, because its remaining keys would have nowhere to go
      // either. The outer loop still takes the next chord.
      if (!sent) {
        clipboard_capture_log()->error("failed to inject paste keystroke: {}",
                                       "the input injection thread is not running");
        queued = false;
        break;
      }
    }
    if (queued) clipboard_capture_log()->debug("injected paste chord (shift: {})", *shift);
  }
}

// Holds the capture state between events of the select loop. None of its methods waits: requests
// leave through try_send and their outcome arrives later in on_result, so a slow clipboard owner
// delays the thread but not the loop.
class ClipboardCapture {
 public:
  ClipboardCapture(runtime::BroadcastSender<pb::ClipboardData> clipboard_tx,
                   runtime::Sender<ClipboardThreadRequest> thread_tx, runtime::Sender<bool> chords)
      : clipboard_tx_(std::move(clipboard_tx)),
        thread_tx_(std::move(thread_tx)),
        chords_(std::move(chords)) {}

  void on_command(ClipboardCommand command) {
    std::visit(Overloaded{[&](ClipboardCommand::Apply& apply) { on_apply(std::move(apply)); },
                          [&](ClipboardCommand::StageText& stage) {
                            auto request = ClipboardThreadRequest{ClipboardThreadRequest::StageText{
                                std::move(stage.text), std::move(stage.ack)}};
                            auto sent = thread_tx_.try_send(std::move(request));
                            if (!sent) {
                              clipboard_capture_log()->error("clipboard thread died, cannot stage text");
                              // A failed try_send hands the request back inside its error. The ack
                              // is taken out of there, since the original was moved away, so that
                              // whoever waits for it hears kUnavailable instead of nothing.
                              auto& returned =
                                  std::get<ClipboardThreadRequest::StageText>(sent.error().value.request);
                              (void)returned.ack.try_send(StageTextAck::kUnavailable);
                            }
                          },
                          [&](ClipboardCommand::Read& read) {
                            auto request =
                                ClipboardThreadRequest{ClipboardThreadRequest::Read{std::move(read.answer)}};
                            auto sent = thread_tx_.try_send(std::move(request));
                            if (!sent) {
                              clipboard_capture_log()->error("clipboard thread died, cannot read");
                              // As with StageText, the answer is recovered from the returned
                              // request, so the reader gets an unavailable answer rather than
                              // being left waiting.
                              auto& returned =
                                  std::get<ClipboardThreadRequest::Read>(sent.error().value.request);
                              (void)returned.answer.send(ClipboardReadAnswer::unavailable());
                            }
                          }},
               command.command);
  }

  // Chooses which branch the loop arms: the poll tick while somebody receives, otherwise the wait
  // for a subscriber.
  bool watched() const { return clipboard_tx_.receiver_count() != 0; }
  const runtime::BroadcastSender<pb::ClipboardData>& updates() const { return clipboard_tx_; }

  // False when the capture stops.
  bool on_tick() {
    // The loop checked watched() before it began to wait, and the last receiver may have left
    // since. Such a tick does nothing and keeps the capture alive.
    if (clipboard_tx_.receiver_count() == 0) return true;
    // One read at a time: a slow owner must not pile reads up behind it.
    if (capture_pending_) return true;
    if (!to_thread({ClipboardThreadRequest::CaptureRead{}})) {
      clipboard_capture_log()->error("clipboard thread died, stopping capture");
      return false;
    }
    // Set only once the request is queued. Each of the three results of a capture read clears it
    // again, so a read that finds nothing must still be answered or polling would stop for good.
    capture_pending_ = true;
    return true;
  }

  void on_result(ClipboardThreadResult result) {
    std::visit(Overloaded{[&](ClipboardThreadResult::CapturedText& text) {
                            capture_pending_ = false;
                            on_captured_text(std::move(text.text));
                          },
                          [&](ClipboardThreadResult::CapturedImage& image) {
                            capture_pending_ = false;
                            on_captured_image(image);
                          },
                          [&](ClipboardThreadResult::Nothing&) { capture_pending_ = false; },
                          [&](ClipboardThreadResult::WriteDone& done) {
                            // The chord is queued only after the thread reports the write as done,
                            // so the application that receives the keystroke finds the new
                            // content. A failed write types nothing, as the keystroke would paste
                            // whatever was there before. The queued bool says whether Shift is
                            // held.
                            if (!done.written || done.paste == PasteChoice::kNoPaste) return;
                            (void)chords_.try_send(done.paste == PasteChoice::kPasteShift);
                          }},
               result.result);
  }

  // Stop takes its turn behind the requests already queued, and nothing here waits for the thread
  // to reach it.
  void stop_thread() { (void)thread_tx_.try_send({ClipboardThreadRequest::Stop{}}); }

 private:
  bool to_thread(ClipboardThreadRequest request) {
    return thread_tx_.try_send(std::move(request)).has_value();
  }

  // Turns a viewer's clipboard data into one Write request. The paste choice travels with the
  // content and comes back in WriteDone, which is where the keystroke is triggered.
  void on_apply(ClipboardCommand::Apply apply) {
    auto& data = apply.data;
    // Only a viewer that may give input may have a keystroke typed for it.
    PasteChoice paste = PasteChoice::kNoPaste;
    // Without input permission the content is still written and only the keystroke is left out.
    // The Shift wish counts only together with paste.
    if (data.paste() && apply.input_allowed)
      paste = data.paste_shift() ? PasteChoice::kPasteShift : PasteChoice::kPaste;
    ClipboardContent content;
    if (data.has_text()) {
      // The limit applies to the plain text and the HTML separately, not to their sum. If either
      // exceeds it the whole update is dropped, its paste included.
      if (data.text().plain().size() > kMaxClipboardBytes || data.text().html().size() > kMaxClipboardBytes) {
        clipboard_capture_log()->warn("clipboard text from client too large, ignoring");
        return;
      }
      auto* text = data.mutable_text();
      content.value =
          ClipboardContent::Text{std::move(*text->mutable_plain()), std::move(*text->mutable_html())};
    } else if (data.has_image()) {
      if (data.image().data().size() > kMaxClipboardBytes) {
        clipboard_capture_log()->warn("clipboard image from client too large ({} bytes), ignoring",
                                      data.image().data().size());
        return;
      }
      // Only the size of the file has been checked here. The bytes pass on as received, and the
      // thread decodes them and checks their pixel format before writing.
      content.value = ClipboardContent::Png{std::move(*data.mutable_image()->mutable_data())};
    } else {
      // Data with neither text nor image writes nothing, and a paste asked for with it is not
      // typed.
      return;
    }
    if (!to_thread({ClipboardThreadRequest::Write{std::move(content), paste}})) {
      clipboard_capture_log()->error("clipboard thread died, cannot write");
    }
  }

  void on_captured_text(std::string text) {
    const auto fingerprint = clipboard_fingerprint(ClipboardKind::kText, text);
    // Only the latest content is remembered, so copying A, then B, then A again publishes three
    // times. on_apply does not update the fingerprint, so content written for a viewer is
    // published like any other change when a capture read finds it.
    if (fingerprint == last_fingerprint_) return;
    last_fingerprint_ = fingerprint;
    pb::ClipboardData data;
    data.mutable_text()->set_plain(std::move(text));
    publish(std::move(data));
  }

  void on_captured_image(const ClipboardThreadResult::CapturedImage& image) {
    // Taken over the decoded pixels, so the same picture stored in a differently compressed file
    // counts as unchanged.
    const auto fingerprint = clipboard_fingerprint(ClipboardKind::kImage, image.rgba);
    if (fingerprint == last_fingerprint_) return;
    // Kept even when the image is not published, so that it is not encoded again every poll.
    last_fingerprint_ = fingerprint;
    auto png = encode_rgba_png(image.rgba, image.width, image.height);
    if (!png) {
      clipboard_capture_log()->error("failed to encode clipboard image, not publishing");
      return;
    }
    // The thread bounds the decoded pixels, whereas this bounds the encoded file that is sent,
    // whose size is known only after encoding.
    if (png->size() > kMaxClipboardBytes) {
      clipboard_capture_log()->warn("clipboard image encodes to {} bytes (limit {}), not publishing",
                                    png->size(), kMaxClipboardBytes);
      return;
    }
    pb::ClipboardData data;
    auto* out = data.mutable_image();
    out->set_data(std::move(*png));
    out->set_width(image.width);
    out->set_height(image.height);
    publish(std::move(data));
  }

  void publish(pb::ClipboardData data) {
    // Incremented before use, so the first update carries 1. An update that finds no receiver uses
    // up its number too.
    data.set_sequence(++sequence_);
    if (!clipboard_tx_.send(std::move(data)))
      clipboard_capture_log()->debug("no clipboard subscribers: {}", "no receiver is subscribed");
  }

  runtime::BroadcastSender<pb::ClipboardData> clipboard_tx_;
  runtime::Sender<ClipboardThreadRequest> thread_tx_;
  runtime::Sender<bool> chords_;
  std::uint64_t sequence_ = 0;
  // Shared by text and images: the kind is part of the hash, so a change from one to the other is
  // noticed as well.
  std::uint64_t last_fingerprint_ = 0;
  // True from the moment a CaptureRead is queued until its result arrives. WriteDone leaves it
  // alone, because it answers a different request.
  bool capture_pending_ = false;
};

// Starts "clipboard-io"; nobody joins it.
bool start_clipboard_thread(runtime::Receiver<ClipboardThreadRequest> requests,
                            runtime::Sender<ClipboardThreadResult> results,
                            platform::ClipboardOptions options) {
  // The std::thread constructor throws std::system_error when no thread can be started; the caller
  // gets false instead of the exception.
  try {
    std::thread thread([requests = std::move(requests), results = std::move(results),
                        options = std::move(options)]() mutable {
      pthread_setname_np(pthread_self(), "clipboard-io");
      // The thread receives a factory, not a finished clipboard, so that the clipboard is created
      // and used on the thread itself.
      run_clipboard_thread(std::move(requests), std::move(results),
                           [options] { return platform::Clipboard::create(options); });
    });
    // Detaching is possible because the closure owns both queue ends and the options and refers to
    // nothing in the coroutine's frame.
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

// Builds the events of Ctrl+V, or of Ctrl+Shift+V. The keys are released in the reverse order of
// pressing, so a chord typed in full leaves none held down. The modifier flags are set only on the
// two V events, which happen while the modifiers are down.
std::vector<pb::KeyboardEvent> paste_chord(bool shift) {
  if (!shift) {
    return {key_event("ControlLeft", "Control", "keydown", false, false),
            key_event("KeyV", "v", "keydown", false, true), key_event("KeyV", "v", "keyup", false, true),
            key_event("ControlLeft", "Control", "keyup", false, false)};
  }
  return {key_event("ControlLeft", "Control", "keydown", false, false),
          key_event("ShiftLeft", "Shift", "keydown", false, false),
          key_event("KeyV", "v", "keydown", true, true),
          key_event("KeyV", "v", "keyup", true, true),
          key_event("ShiftLeft", "Shift", "keyup", false, false),
          key_event("ControlLeft", "Control", "keyup", false, false)};
}

namespace {

// What the task holds once the thread runs.
struct Started {
  ClipboardCapture capture;
  runtime::Receiver<ClipboardThreadResult> results;
  // Moved out to the typing coroutine right after the start; the loop itself does not read it.
  runtime::Receiver<bool> chords;
};

// Creates the queues and hands the thread its two ends. The opposite ends stay in Started, and
// when the thread cannot be started they are dropped with everything else and the result is empty.
std::optional<Started> start(runtime::BroadcastSender<pb::ClipboardData> clipboard_tx,
                             const platform::ClipboardOptions& options) {
  auto thread_queue = runtime::make_channel<ClipboardThreadRequest>(kUnbounded);
  auto result_queue = runtime::make_channel<ClipboardThreadResult>(kUnbounded);
  if (!start_clipboard_thread(std::move(thread_queue.second), std::move(result_queue.first), options)) {
    return std::nullopt;
  }
  auto chord_queue = runtime::make_channel<bool>(kUnbounded);
  return Started{
      ClipboardCapture(std::move(clipboard_tx), std::move(thread_queue.first), std::move(chord_queue.first)),
      std::move(result_queue.second), std::move(chord_queue.second)};
}

}  // namespace

// The argument is unnamed because every kind has the same text.
std::string_view kind_text(ClipboardErrorKind) {
  return "failed to spawn clipboard thread";
}

// Starts the clipboard thread and the typing coroutine, then serves events until it is cancelled
// or the thread is lost. Failure to start the thread is the only error returned; later trouble is
// logged and ends the loop normally.
boost::asio::awaitable<std::expected<void, ClipboardError>> run_clipboard_capture(
    runtime::BroadcastSender<pb::ClipboardData> clipboard_tx, runtime::Sender<ClipboardCommand> commands_tx,
    runtime::Receiver<ClipboardCommand> commands, runtime::Sender<InputCommand> input,
    runtime::CancellationToken token, ClipboardCaptureOptions options) {
  // A caller may supply its own clock to control the polling; otherwise the system clock is used.
  auto clock = options.clock ? options.clock : std::make_shared<runtime::SystemClock>();
  runtime::Interval poll(clock, kClipboardPollPeriod, runtime::MissedTicks::kSkip);
  auto started = start(std::move(clipboard_tx), options.clipboard);
  if (!started) {
    std::expected<void, ClipboardError> failed = common::fail(ClipboardErrorKind::kThreadNotStarted);
    co_return failed;
  }
  // Refers into started, which lives in this coroutine's frame until the end, so the handlers
  // below may capture it by reference.
  auto& capture = started->capture;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto typist = type_paste_chords(std::move(started->chords), std::move(input), token);
  runtime::spawn_detached(executor, std::move(typist));
  clipboard_capture_log()->info("clipboard capture started");

  bool running = true;
  // Only cancellation has to send Stop. The other two ways out, a refused request and a closed
  // result queue, mean that the thread has already let go of its end.
  const auto on_cancelled = [&] {
    capture.stop_thread();
    running = false;
  };
  // An empty optional stands for a closed queue and is ignored.
  const auto on_command = [&](std::optional<ClipboardCommand> command) {
    if (command) capture.on_command(std::move(*command));
  };
  const auto on_tick = [&](runtime::Clock::time_point) { running = capture.on_tick(); };
  const auto on_result = [&](std::optional<ClipboardThreadResult> result) {
    if (!result) {
      clipboard_capture_log()->error("clipboard thread result channel closed");
      running = false;
      return;
    }
    capture.on_result(std::move(*result));
  };
  // The select is built anew in each pass because its branches depend on whether anybody is
  // subscribed at that moment.
  while (running) {
    // Biased: cancellation before commands, commands before ticks, ticks before results.
    runtime::Select select;
    select.on(runtime::branch::cancelled(token), on_cancelled)
        .on(runtime::branch::recv(commands), on_command);
    // Nobody receives clipboard updates: no polls until the first subscriber, whose poll is then due.
    if (capture.watched()) {
      select.on(runtime::branch::tick(poll), on_tick);
    } else {
      // The handler is empty because waking up is enough: the next pass finds watched() true and
      // arms the tick.
      select.on(runtime::branch::subscribed(capture.updates()), [] {});
    }
    select.on(runtime::branch::recv(started->results), on_result);
    co_await select.run();
  }
  clipboard_capture_log()->info("clipboard capture stopped");
  // Held until here so that the command queue never closes under the loop.
  (void)commands_tx;
  co_return std::expected<void, ClipboardError>{};
}

}  // namespace velkor::server
