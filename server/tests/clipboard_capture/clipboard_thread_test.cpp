// The "clipboard-io" thread against a scripted clipboard: the read fallbacks and limits, the write
// paths and their refusals, the answers, and how the loop ends.

#include "clipboard_capture/clipboard_thread.h"

#include "clipboard_capture/clipboard_png.h"
#include "clipboard_capture/clipboard_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace velkor::server {
namespace {

using namespace std::chrono_literals;
using clipboard_test::FakeClipboard;
using clipboard_test::FakeClipboardState;

// Runs run_clipboard_thread on a real thread over a FakeClipboard whose state the tests script.
// The harness sends one request at a time and waits for its answer: captures and writes answer on
// the shared result queue, reads and staged texts on a one-shot channel carried in the request.
// Both threads touch the scripted state, so it is accessed under its mutex. This bound limits each
// wait for an answer, so a silent thread fails the test; joining the thread has no such limit.
constexpr auto kThreadAnswerBound = 20s;

// Gives an absolute instant, so a loop that computes it once keeps the same end however often it
// polls.
std::chrono::steady_clock::time_point thread_test_deadline() {
  return std::chrono::steady_clock::now() + kThreadAnswerBound;
}

// One clipboard thread over a scripted clipboard, with both of its queues.
class ClipboardThreadHarness {
 public:
  // Keeps the sending end of the requests and the receiving end of the results, and moves the
  // other two ends into the thread. Each side can then notice when the other has let go. The
  // capacities are the largest possible, so a full queue is no reason for a send to fail.
  ClipboardThreadHarness() {
    auto request_queue =
        runtime::make_channel<ClipboardThreadRequest>(std::numeric_limits<std::size_t>::max());
    auto result_queue = runtime::make_channel<ClipboardThreadResult>(std::numeric_limits<std::size_t>::max());
    requests_.emplace(std::move(request_queue.first));
    results_.emplace(std::move(result_queue.second));
    // The lambda is mutable because the queue ends are moved out of its captures. It reads state_
    // through this, which stays valid because the destructor joins before the members go away.
    thread_ = std::thread([this, rx = std::move(request_queue.second),
                           tx = std::move(result_queue.first)]() mutable {
      run_clipboard_thread(
          std::move(rx), std::move(tx),
          [state =
               state_]() -> std::expected<std::unique_ptr<platform::Clipboard>, platform::ClipboardError> {
            // The fake shares state_ with the harness, so what a test changes later is what the
            // thread reads next.
            return std::make_unique<FakeClipboard>(state);
          });
    });
  }
  // Both queue ends must go before the join: a thread waiting for requests would otherwise have no
  // reason to end, and the join would block. The thread may already have been joined by join(),
  // hence the check.
  ~ClipboardThreadHarness() {
    requests_.reset();
    results_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Returns the state without locking it; the caller takes its mutex first.
  FakeClipboardState& clipboard() { return *state_; }
  // What the clipboard holds from now on.
  void hold(std::optional<std::string> text, std::optional<std::string> png) {
    // The fake locks separately for the text and for the PNG, so this is called between requests,
    // not while a capture is being served.
    std::lock_guard lock(state_->mutex);
    state_->text = std::move(text);
    state_->png = std::move(png);
  }
  // A failed ASSERT returns from this function only; the calling test goes on.
  void send(ClipboardThreadRequest request) { ASSERT_TRUE(requests_->try_send(std::move(request))); }
  // On a timeout or a closed queue it records a failure and returns a default result, so callers
  // can go on inspecting a value.
  ClipboardThreadResult next_result() {
    auto result = results_->recv_for(thread_test_deadline());
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : ClipboardThreadResult{};
  }
  ClipboardThreadResult capture() {
    send({ClipboardThreadRequest::CaptureRead{}});
    return next_result();
  }
  // Sends a fixed paste choice and expects it back unchanged, whether or not the write succeeded.
  // False means the write was refused or that the result was of another kind.
  bool write(ClipboardContent content) {
    send({ClipboardThreadRequest::Write{std::move(content), PasteChoice::kPasteShift}});
    auto result = next_result();
    const auto* done = std::get_if<ClipboardThreadResult::WriteDone>(&result.result);
    EXPECT_NE(done, nullptr);
    if (done) {
      EXPECT_EQ(done->paste, PasteChoice::kPasteShift);
    }
    return done && done->written;
  }
  // Polls the one-shot channel every millisecond until the deadline, and gives up early if the
  // thread dropped the sender. It takes nothing from the result queue, where a stray entry would
  // be mistaken for the answer to the next write.
  ClipboardReadAnswer read() {
    auto [tx, rx] = runtime::make_oneshot<ClipboardReadAnswer>();
    send({ClipboardThreadRequest::Read{std::move(tx)}});
    for (auto until = thread_test_deadline(); std::chrono::steady_clock::now() < until;) {
      auto answer = rx.try_recv();
      if (answer) return *answer;
      if (answer.error() == runtime::OneshotTryError::kSenderDropped) break;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no answer to the read";
    return ClipboardReadAnswer::unavailable();
  }
  // Waits on the acknowledgement channel, not on the result queue, and reports kUnavailable when
  // no acknowledgement came.
  StageTextAck stage(std::string text) {
    auto [tx, rx] = make_stage_text_ack();
    send({ClipboardThreadRequest::StageText{std::move(text), std::move(tx)}});
    auto ack = rx.recv_for(thread_test_deadline());
    EXPECT_TRUE(ack.has_value());
    return ack ? *ack : StageTextAck::kUnavailable;
  }
  // Sends when the thread still takes requests.
  void offer(ClipboardThreadRequest request) { (void)requests_->try_send(std::move(request)); }
  // True once the thread has let go of its result queue (it has ended).
  bool results_closed() {
    auto result = results_->recv_for(thread_test_deadline());
    return !result && result.error() == runtime::TryRecvError::kClosed;
  }
  // Drops the result queue's receiving end.
  void drop_results() { results_.reset(); }
  // Leaves thread_ no longer joinable, so the destructor skips its own join.
  void join() { thread_.join(); }

 private:
  std::shared_ptr<FakeClipboardState> state_ = std::make_shared<FakeClipboardState>();
  // Optional, so that each end can be released with reset() while the harness still exists.
  std::optional<runtime::Sender<ClipboardThreadRequest>> requests_;
  std::optional<runtime::Receiver<ClipboardThreadResult>> results_;
  std::thread thread_;
};

TEST(ClipboardThread, CaptureReadTakesTextWithinTheLimitElseTheImageElseNothing) {
  // Width and height differ, so a swap of the two would show in the checks below.
  const auto image = clipboard_test::png_file(PNG_FORMAT_RGBA, 3, 2, clipboard_test::pattern_rgba(3, 2));
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> png;
    const char* expected;  // "text", "image" or "nothing"
  };
  // The limit is inclusive: kMaxClipboardBytes bytes are captured as text, and one byte more falls
  // through to the image if there is one. Unusable text or an unusable image gives Nothing, not an
  // error.
  const Case cases[] = {
      {"text at the limit", std::string(kMaxClipboardBytes, 'a'), std::nullopt, "text"},
      {"text over the limit", std::string(kMaxClipboardBytes + 1, 'a'), std::nullopt, "nothing"},
      {"text over the limit beside an image", std::string(kMaxClipboardBytes + 1, 'a'), image, "image"},
      {"empty text", std::string(), std::nullopt, "nothing"},
      {"only an image", std::nullopt, image, "image"},
      {"text that is not UTF-8", std::string("\xff\xfe"), std::nullopt, "nothing"},
      {"an image that is not a PNG", std::nullopt, std::string("not a png"), "nothing"},
  };
  ClipboardThreadHarness thread;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    thread.hold(c.text, c.png);
    const auto result = thread.capture();
    const std::string expected = c.expected;
    if (expected == "text") {
      const auto* text = std::get_if<ClipboardThreadResult::CapturedText>(&result.result);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text->text, *c.text);
    } else if (expected == "image") {
      const auto* captured = std::get_if<ClipboardThreadResult::CapturedImage>(&result.result);
      ASSERT_NE(captured, nullptr);
      EXPECT_EQ(captured->width, 3u);
      EXPECT_EQ(captured->height, 2u);
      EXPECT_EQ(captured->rgba, clipboard_test::pattern_rgba(3, 2));
    } else {
      EXPECT_TRUE(std::holds_alternative<ClipboardThreadResult::Nothing>(result.result));
    }
  }
}

TEST(ClipboardThread, ReadAnswersTextOfAnyLengthNotTextForAnImageAndEmptyForNothing) {
  const auto image = clipboard_test::png_file(PNG_FORMAT_RGBA, 1, 1);
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> png;
    ClipboardReadAnswer expected;
  };
  // The long text is one byte over what a capture accepts, yet a read returns it whole. Empty text
  // and an empty clipboard give the same answer.
  const Case cases[] = {
      {"text", std::string("hello"), std::nullopt, ClipboardReadAnswer::of_text("hello")},
      {"long text", std::string(kMaxClipboardBytes + 1, 'b'), std::nullopt,
       ClipboardReadAnswer::of_text(std::string(kMaxClipboardBytes + 1, 'b'))},
      {"empty text", std::string(), std::nullopt, ClipboardReadAnswer::of_text("")},
      {"only an image", std::nullopt, image, ClipboardReadAnswer::not_text()},
      {"nothing", std::nullopt, std::nullopt, ClipboardReadAnswer::of_text("")},
  };
  ClipboardThreadHarness thread;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    thread.hold(c.text, c.png);
    EXPECT_EQ(thread.read(), c.expected);
  }
}

// The steps build on one another: the refusal flags stay set once raised, and each check relies on
// what the previous write left behind.
TEST(ClipboardThread, TextWritesFallBackToPlainTextAndStagedTextIsAcknowledged) {
  ClipboardThreadHarness thread;
  common::LogCapture logs;
  EXPECT_TRUE(thread.write({ClipboardContent::Text{"plain", "<b>plain</b>"}}));
  {
    std::lock_guard lock(thread.clipboard().mutex);
    EXPECT_EQ(thread.clipboard().text, "plain");
    EXPECT_EQ(thread.clipboard().html, "<b>plain</b>");
    // From here the fake refuses any write that carries HTML but still takes plain text.
    thread.clipboard().refuse_html = true;
  }
  // HTML refused: the text alone still counts as written.
  EXPECT_TRUE(thread.write({ClipboardContent::Text{"second", "<i>second</i>"}}));
  EXPECT_TRUE(clipboard_test::log_has(logs, "failed to set HTML clipboard: the fake refuses HTML"));
  {
    std::lock_guard lock(thread.clipboard().mutex);
    EXPECT_EQ(thread.clipboard().text, "second");
    EXPECT_EQ(thread.clipboard().html, "");
  }
  // Empty text is a real write: the read after it must find "" and not the earlier "second".
  EXPECT_EQ(thread.stage(""), StageTextAck::kWritten);
  EXPECT_EQ(thread.read(), ClipboardReadAnswer::of_text(""));
  {
    std::lock_guard lock(thread.clipboard().mutex);
    thread.clipboard().refuse_all = true;
  }
  EXPECT_EQ(thread.stage("refused"), StageTextAck::kRefused);
  // Both attempts fail now, with the HTML and without it, so the write reports false.
  EXPECT_FALSE(thread.write({ClipboardContent::Text{"x", "<p>x</p>"}}));
  EXPECT_TRUE(clipboard_test::log_has(logs, "failed to set text clipboard: the fake refuses"));
}

TEST(ClipboardThread, OnlyEightBitRgbaImagesAreWritten) {
  struct Case {
    const char* name;
    std::string file;
    bool written;
  };
  const Case cases[] = {
      {"8-bit RGBA", clipboard_test::png_file(PNG_FORMAT_RGBA, 4, 3, clipboard_test::pattern_rgba(4, 3)),
       true},
      {"8-bit RGB", clipboard_test::png_file(PNG_FORMAT_RGB, 4, 3), false},
      {"16-bit RGBA", clipboard_test::png_file(PNG_FORMAT_LINEAR_RGB_ALPHA, 4, 3), false},
      // 4 bytes a pixel like RGBA: its length alone would let it through as garbage.
      {"16-bit grey and alpha", clipboard_test::png_file(PNG_FORMAT_LINEAR_Y_ALPHA, 4, 3), false},
  };
  ClipboardThreadHarness thread;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    {
      // Clears the previous case's image, so a PNG found later comes from this write. The block
      // releases the mutex before write(), since the fake needs it on the other thread and would
      // otherwise wait past the deadline.
      std::lock_guard lock(thread.clipboard().mutex);
      thread.clipboard().png.reset();
    }
    common::LogCapture logs;
    EXPECT_EQ(thread.write({ClipboardContent::Png{c.file}}), c.written);
    std::lock_guard lock(thread.clipboard().mutex);
    if (c.written) {
      ASSERT_TRUE(thread.clipboard().png.has_value());
      // Compares decoded pixels instead of file bytes, so the check does not depend on how the PNG
      // was compressed.
      const auto decoded =
          decode_png(*thread.clipboard().png, kMaxDecodedClipboardImage, PngSamples::kAsStored);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_TRUE(decoded->is_rgba8());
      EXPECT_EQ(decoded->pixels, clipboard_test::pattern_rgba(4, 3));
    } else {
      EXPECT_FALSE(thread.clipboard().png.has_value());
      EXPECT_TRUE(
          clipboard_test::log_has(logs, "failed to set image clipboard: the image is not 8-bit RGBA"));
    }
  }
}

TEST(ClipboardThread, AViewerImageMayDecodeToThirtyTwoMebibytesAndNoMore) {
  ClipboardThreadHarness thread;
  // 4096 × 2048 RGBA is exactly the limit; 44561 × 753 grey is one byte over it.
  EXPECT_TRUE(thread.write({ClipboardContent::Png{clipboard_test::png_file(PNG_FORMAT_RGBA, 4096, 2048)}}));
  common::LogCapture logs;
  // Grey takes one byte a pixel, which lets the size pass the limit by a single byte: 44561 × 753
  // = 33554433. RGBA sizes move in steps of 4.
  EXPECT_FALSE(thread.write({ClipboardContent::Png{clipboard_test::png_file(PNG_FORMAT_GRAY, 44561, 753)}}));
  const auto lines = logs.lines();
  std::vector<std::string> errors;
  for (const auto& line : lines) {
    // Only error lines are collected, so messages of other levels do not disturb the exact
    // comparison below.
    if (line.level == common::LogLevel::kError) errors.push_back(line.text);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "clipboard image would decode to 33554433 bytes (limit 33554432), rejecting",
                        "failed to decode PNG from client clipboard"}));
  // Starts like a PNG but has no usable content; the thread must still answer, with a failed
  // write.
  EXPECT_FALSE(thread.write({ClipboardContent::Png{"\x89PNG truncated"}}));
}

// Covers two ways for the loop to end while the request queue is still open, each with its own
// harness.
TEST(ClipboardThread, StopLeavesLaterRequestsUnservedAndAClosedResultQueueEndsTheLoop) {
  {
    ClipboardThreadHarness thread;
    auto [tx, rx] = make_stage_text_ack();
    thread.send({ClipboardThreadRequest::Stop{}});
    thread.offer({ClipboardThreadRequest::StageText{"never", std::move(tx)}});
    // Waits for the thread to let go of its results before looking at the acknowledgement and the
    // clipboard, so these checks do not race with it.
    EXPECT_TRUE(thread.results_closed());
    EXPECT_FALSE(rx.try_recv().has_value());
    std::lock_guard lock(thread.clipboard().mutex);
    EXPECT_FALSE(thread.clipboard().text.has_value());
  }
  ClipboardThreadHarness thread;
  common::LogCapture logs;
  // The receiver goes first, so the capture below has nowhere to deliver its result, and that must
  // end the loop.
  thread.drop_results();
  thread.send({ClipboardThreadRequest::CaptureRead{}});
  // Joining before the log check makes sure the exit line has been written by then.
  thread.join();
  EXPECT_TRUE(logs.contains("clipboard thread exiting", "velkor_server::clipboard_capture"));
}

}  // namespace
}  // namespace velkor::server
