// The clipboard capture task with its "clipboard-io" thread on a private Xvfb, xclip as the other
// X client: viewer content reaches X clients, host changes are published in sequence, commands are
// answered, and the paste keystroke needs the input capability and never stalls the task.

#include "server/clipboard_capture/clipboard_capture.h"

#include "clipboard_capture/clipboard_png.h"
#include "clipboard_capture/clipboard_test_support.h"
#include "clipboard_capture/clipboard_thread.h"
#include "input_capture/fake_input_injector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture_geometry.h"
#include "platform/input_injector.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/watch.h"
#include "testing/eventually.h"
#include "testing/scratch_dir.h"
#include "testing/xclip.h"
#include "testing/xvfb_server.h"

namespace velkor::server {
namespace {

namespace pb = remote_desktop::v1;
using namespace std::chrono_literals;

// Kept small so that a test can fill the queue; the last test derives its number of pastes from
// it.
constexpr std::size_t kCaptureTestClipboardQueue = 8;

// An empty html stands for text without an HTML form. The two flags ask for a paste keystroke
// after the write, and whether it includes Shift.
pb::ClipboardData clipboard_viewer_text(std::string plain, std::string html, bool paste = false,
                                        bool shift = false) {
  pb::ClipboardData data;
  data.mutable_text()->set_plain(std::move(plain));
  data.mutable_text()->set_html(std::move(html));
  data.set_paste(paste);
  data.set_paste_shift(shift);
  return data;
}

// A command without keyboard content, used to fill the input queue and to wake its reader.
InputCommand clipboard_test_release_all() {
  pb::InputEvent event;
  event.set_release_all(true);
  return InputCommand{InputCommand::Viewer{std::move(event)}};
}

// Names the private display explicitly, so the task never depends on the DISPLAY of the machine
// running the test.
ClipboardCaptureOptions capture_test_options(const std::string& display) {
  ClipboardCaptureOptions options;
  options.clipboard.display = display;
  return options;
}

// One capture task on its own Xvfb, with the queues host access would make; the test holds the
// input queue's receiving end.
class ClipboardCaptureDesktopTest : public ::testing::Test {
 protected:
  // The ASSERT keeps the test body from running when no X server could be started, so the tests
  // may use xvfb_ unchecked.
  void SetUp() override {
    auto server = testing::XvfbServer::start(640, 480);
    ASSERT_TRUE(server) << server.error();
    xvfb_ = std::move(*server);
  }

  // Stopping here, before the members are destroyed, lets the task finish while its X server and
  // runtime still exist.
  void TearDown() override { stop(); }

  // Can run once per test, since it moves the command receiver into the task. The send ends are
  // copied, so the test can go on sending commands and filling the input queue.
  void start() {
    auto broadcast = runtime::make_broadcast<pb::ClipboardData>(4);
    // Copies the sender before the next statement moves the original away; subscribe() needs this
    // copy and so works only after start().
    clipboard_tx_.emplace(broadcast.first);
    auto task =
        run_clipboard_capture(std::move(broadcast.first), commands_.first, std::move(commands_.second),
                              input_.first, token_, capture_test_options(xvfb_->display()));
    task_.emplace(runtime::spawn(runtime_.executor(), std::move(task)));
  }

  // Cancels first and then waits, so a task that ignores the token fails the test instead of
  // passing unnoticed. A test that never called start() has no task to wait for.
  void stop() {
    token_.cancel();
    if (task_) {
      EXPECT_TRUE(testing::eventually([&] { return task_->is_finished(); }));
    }
  }

  runtime::BroadcastReceiver<pb::ClipboardData> subscribe() { return clipboard_tx_->subscribe(); }

  // Doesn't wait for room: a full queue is a failure here. The ASSERT returns only from this
  // helper, not from the calling test.
  void command(ClipboardCommand command) { ASSERT_TRUE(commands_.first.try_send(std::move(command))); }

  void apply(pb::ClipboardData data, bool input_allowed = true) {
    command({ClipboardCommand::Apply{std::move(data), input_allowed}});
  }

  // The next publication of `viewer` whose content `accept` takes; others are skipped.
  template <class Accept>
  std::optional<pb::ClipboardData> published(runtime::BroadcastReceiver<pb::ClipboardData>& viewer,
                                             Accept accept) {
    // Drains what has arrived and polls again when the receiver runs dry. It stops at the first
    // match, so later publications stay queued for the next call; on timeout the result is empty.
    std::optional<pb::ClipboardData> found;
    testing::eventually([&] {
      for (auto got = viewer.try_recv(); got; got = viewer.try_recv()) {
        if (accept(*got)) {
          found = std::move(*got);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Reads once without waiting, so call it only when the content is known to be in place, for
  // instance after x_clients_read() has succeeded.
  std::string xclip_read(const std::string& target) {
    auto out = testing::xclip_read(xvfb_->display(), target, [] {});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : std::string();
  }

  // The returned process must be kept while the content is needed: in X the owner of a selection
  // serves its data on request, so nothing can be read from an owner that has exited.
  testing::ChildProcess xclip_offer(const std::string& target, const std::string& content) {
    const auto file = scratch_ / ("offer-" + std::to_string(offers_++));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before xclip opens it. Binary mode keeps PNG bytes intact.
    std::ofstream(file, std::ios::binary) << content;
    auto xclip = testing::xclip_offer(xvfb_->display(), target, file);
    // Throws because a gtest ASSERT can't be used in a function that returns a value.
    if (!xclip) throw std::runtime_error(xclip.error());
    return std::move(*xclip);
  }

  // Waits until an X client reads `expected` under `target` (the thread writes in its own time).
  bool x_clients_read(const std::string& target, const std::string& expected) {
    return testing::eventually([&] {
      auto out = testing::xclip_read(xvfb_->display(), target, [] {});
      return out && *out == expected;
    });
  }

  // Polls until the answer comes or the task drops the sending end. A dropped request and a
  // timeout both come out as unavailable(), the same value the task itself could send.
  ClipboardReadAnswer read() {
    auto [tx, rx] = runtime::make_oneshot<ClipboardReadAnswer>();
    command({ClipboardCommand::Read{std::move(tx)}});
    std::optional<ClipboardReadAnswer> answer;
    testing::eventually([&] {
      auto got = rx.try_recv();
      if (got) answer = std::move(*got);
      return got.has_value() || got.error() == runtime::OneshotTryError::kSenderDropped;
    });
    return answer ? *answer : ClipboardReadAnswer::unavailable();
  }

  testing::ScratchDir scratch_{"clipboard-capture"};
  // Declared before the runtime, so it is destroyed after it: members go in reverse order, and
  // work still running must not lose its display.
  std::unique_ptr<testing::XvfbServer> xvfb_;
  runtime::Runtime runtime_{2};
  runtime::CancellationToken token_;
  std::optional<runtime::BroadcastSender<pb::ClipboardData>> clipboard_tx_;
  std::pair<runtime::Sender<ClipboardCommand>, runtime::Receiver<ClipboardCommand>> commands_ =
      runtime::make_channel<ClipboardCommand>(kCaptureTestClipboardQueue);
  std::pair<runtime::Sender<InputCommand>, runtime::Receiver<InputCommand>> input_ =
      runtime::make_channel<InputCommand>(kInputQueueCapacity);
  std::optional<runtime::JoinHandle<std::expected<void, ClipboardError>>> task_;
  // Numbers the offer files, so a second offer doesn't overwrite the file of one still being
  // served.
  int offers_ = 0;
};

// The euro sign takes three bytes in UTF-8, so a conversion to a narrower encoding would show.
// Once the plain text is there, the HTML is read without waiting, as both come from the same
// write. The task's own answer carries the plain text only.
TEST_F(ClipboardCaptureDesktopTest, ViewerTextWithHtmlReadsBackAsUtf8StringAndHtml) {
  start();
  apply(clipboard_viewer_text("viewer text €", "<p>viewer <b>text</b></p>"));
  EXPECT_TRUE(x_clients_read("UTF8_STRING", "viewer text €"));
  EXPECT_EQ(xclip_read("text/html"), "<p>viewer <b>text</b></p>");
  EXPECT_EQ(read(), ClipboardReadAnswer::of_text("viewer text €"));
}

TEST_F(ClipboardCaptureDesktopTest, FiveMebibytesOfTextCrossBothWays) {
  start();
  auto viewer = subscribe();
  std::string ours(kMaxClipboardBytes, '\0');
  // A repeating alphabet, with byte 26 being 'a' again, gives neighbouring positions different
  // values, so a shifted or misplaced piece of the transfer is noticed.
  for (std::size_t i = 0; i < ours.size(); ++i) ours[i] = static_cast<char>('a' + i % 26);
  common::LogCapture logs;
  apply(clipboard_viewer_text(ours, {}));
  EXPECT_TRUE(x_clients_read("UTF8_STRING", ours));
  // One byte more is dropped.
  apply(clipboard_viewer_text(ours + "x", {}));
  // The limit holds for the HTML as well: a short plain text doesn't save the item, which is
  // dropped whole.
  apply(clipboard_viewer_text("small", ours + "x"));
  // Two warnings mean both oversized items have been dealt with. Only then does the single read
  // below prove that neither replaced the earlier text.
  EXPECT_TRUE(testing::eventually([&] {
    const auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [](const common::CapturedLogLine& line) {
             return line.text == "clipboard text from client too large, ignoring";
           }) == 2;
  }));
  EXPECT_EQ(xclip_read("UTF8_STRING"), ours);

  std::string theirs = ours;
  // Same length, still exactly at the limit, but different in the last byte, so the match below
  // can't be satisfied by the viewer's own text coming back and also fails on a cut-off tail.
  theirs.back() = '!';
  auto xclip = xclip_offer("UTF8_STRING", theirs);
  const auto data = published(viewer, [&](const pb::ClipboardData& d) { return d.text().plain() == theirs; });
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(data->text().html().empty());
  xclip.stop();
}

// The subscription comes before the first offer, and the filters accept anything. A stray or
// doubled publication would therefore be taken as first or second and fail the checks.
TEST_F(ClipboardCaptureDesktopTest, HostTextThenAnImageArePublishedAsSequencesOneAndTwo) {
  start();
  auto viewer = subscribe();
  auto text_owner = xclip_offer("UTF8_STRING", "copied on the host");
  const auto first = published(viewer, [](const pb::ClipboardData&) { return true; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sequence(), 1u);
  EXPECT_EQ(first->text().plain(), "copied on the host");

  const auto pixels = clipboard_test::pattern_rgba(5, 4, 9);
  auto image_owner = xclip_offer("image/png", clipboard_test::png_file(PNG_FORMAT_RGBA, 5, 4, pixels));
  const auto second = published(viewer, [](const pb::ClipboardData&) { return true; });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->sequence(), 2u);
  ASSERT_TRUE(second->has_image());
  EXPECT_EQ(second->image().width(), 5u);
  EXPECT_EQ(second->image().height(), 4u);
  // Compares decoded pixels and not file bytes, so the test holds even if the image is encoded
  // anew on its way.
  const auto decoded = decode_png(second->image().data(), kMaxDecodedClipboardImage, PngSamples::kAsStored);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->is_rgba8());
  EXPECT_EQ(decoded->pixels, pixels);
  // With an image on the clipboard a read reports that it isn't text, and doesn't fall back to the
  // text copied earlier.
  EXPECT_EQ(read(), ClipboardReadAnswer::not_text());
  image_owner.stop();
  text_owner.stop();
}

TEST_F(ClipboardCaptureDesktopTest, AViewerPngReadsBackAsItsPixels) {
  start();
  const auto pixels = clipboard_test::pattern_rgba(7, 3, 1);
  // Only the PNG data is set, not width or height, so the size read back must come from the file
  // itself.
  pb::ClipboardData data;
  data.mutable_image()->set_data(clipboard_test::png_file(PNG_FORMAT_RGBA, 7, 3, pixels));
  apply(std::move(data));
  std::optional<DecodedPng> read_back;
  // An early read may fail or return something that isn't a PNG yet; both count as not ready and
  // are tried again.
  EXPECT_TRUE(testing::eventually([&] {
    auto file = testing::xclip_read(xvfb_->display(), "image/png", [] {});
    if (!file) return false;
    auto decoded = decode_png(*file, kMaxDecodedClipboardImage, PngSamples::kAsStored);
    if (decoded) read_back = std::move(*decoded);
    return decoded.has_value();
  }));
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->width, 7u);
  EXPECT_EQ(read_back->height, 3u);
  EXPECT_EQ(read_back->pixels, pixels);
}

TEST_F(ClipboardCaptureDesktopTest, StagedTextIsAcknowledgedAndReadBack) {
  start();
  auto [ack_tx, ack_rx] = make_stage_text_ack();
  command({ClipboardCommand::StageText{"staged", std::move(ack_tx)}});
  // The acknowledgement is awaited before anything is read, so the read that follows must already
  // see the staged text without polling.
  const auto ack = ack_rx.recv_for(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(*ack, StageTextAck::kWritten);
  EXPECT_EQ(read(), ClipboardReadAnswer::of_text("staged"));
  EXPECT_TRUE(x_clients_read("UTF8_STRING", "staged"));
}

// The test keeps the receiving end of the input queue and runs no input thread, so it sees exactly
// what the capture task sends.
TEST_F(ClipboardCaptureDesktopTest, ThePasteKeystrokeNeedsTheInputCapability) {
  start();
  // Without input: written, no keystroke. With it: Control+Shift+V, which must come first.
  apply(clipboard_viewer_text("no input", {}, true, false), false);
  apply(clipboard_viewer_text("with input", {}, true, true), true);
  std::vector<pb::KeyboardEvent> typed;
  EXPECT_TRUE(testing::eventually([&] {
    for (auto got = input_.second.try_recv(); got; got = input_.second.try_recv()) {
      const auto* viewer = std::get_if<InputCommand::Viewer>(&got->command);
      if (viewer && viewer->event.has_keyboard()) typed.push_back(viewer->event.keyboard());
    }
    // Control, Shift and V, each pressed and released, make six events. A keystroke wrongly sent
    // for the first item would stand ahead of them and break the comparison.
    return typed.size() >= 6;
  }));
  const auto expected = paste_chord(true);
  ASSERT_EQ(typed.size(), expected.size());
  for (std::size_t i = 0; i < typed.size(); ++i) {
    // Protobuf messages have no equality operator, so their serialized forms are compared.
    EXPECT_EQ(typed[i].SerializeAsString(), expected[i].SerializeAsString()) << i;
  }
  EXPECT_TRUE(x_clients_read("UTF8_STRING", "with input"));
}

// Sets up a possible deadlock: the input side needs room in the clipboard queue for the batch
// while the capture task needs room in the input queue for its pastes.
TEST_F(ClipboardCaptureDesktopTest, WithBothQueuesFullASetClipboardBatchAndPendingPastesEnd) {
  // Lets the task's debug lines through, since the paste count below is taken from the log.
  common::logger(kClipboardCaptureTarget)->set_level(spdlog::level::debug);
  common::LogCapture logs;
  start();
  // The input queue is full, a SetClipboard batch at its head, and the input thread not yet running.
  auto [reply_tx, reply_rx] = runtime::make_oneshot<std::vector<ActionOutcome>>();
  // Sent first, so that the input thread meets it before anything else. It carries a clipboard
  // sender for its SetClipboard action and a oneshot for the outcome.
  ASSERT_TRUE(input_.first.try_send(
      InputCommand{InputCommand::Batch{{InjectionAction{InjectionAction::SetClipboard{"batch text"}}},
                                       commands_.first,
                                       std::move(reply_tx)}}));
  // Sends filler until the queue refuses one, which fills it whatever its capacity.
  while (input_.first.try_send(clipboard_test_release_all())) {
  }
  // Pastes wait for room in the input queue while the clipboard queue fills up behind them.
  constexpr std::size_t kPastes = 1 + kCaptureTestClipboardQueue;
  for (std::size_t i = 0; i < kPastes; ++i) {
    // Nine pastes go to a queue of eight, so the last can fit only after the task has taken one.
    // The send therefore waits for room, where command() would fail.
    const auto sent = commands_.first.blocking_send_for(
        ClipboardCommand{
            ClipboardCommand::Apply{clipboard_viewer_text("paste " + std::to_string(i), {}, true), true}},
        std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(sent.has_value());
  }

  auto geometry = runtime::make_watch(desktop::CaptureGeometry{});
  const auto display = xvfb_->display();
  InputInjectionOptions options = input_testing::display_injection_options(display);
  // Separate from the task's token, so the input thread can be ended while the capture task is
  // still running.
  runtime::CancellationToken input_token;
  // Up to the join use only EXPECT checks: an ASSERT would return early and destroy a joinable
  // std::thread, which terminates the process. The lambda is mutable because the receiver is moved
  // out of its capture.
  std::thread input_thread(
      [rx = std::move(input_.second), watch = geometry.second, input_token, options]() mutable {
        run_input_injection(std::move(rx), std::move(watch), input_token, std::move(options));
      });
  // Neither waits on the other: the batch's clipboard write is acknowledged, every paste is typed.
  std::optional<std::vector<ActionOutcome>> outcomes;
  EXPECT_TRUE(testing::eventually([&] {
    auto got = reply_rx.try_recv();
    if (got) outcomes = std::move(*got);
    return got.has_value();
  }));
  EXPECT_EQ(outcomes, std::optional(std::vector{ActionOutcome::done()}));
  // Waits for one line per paste, nine in all, so a paste lost while the queues were full is
  // noticed.
  EXPECT_TRUE(testing::eventually([&] {
    const auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [](const common::CapturedLogLine& line) {
             return line.text == "injected paste chord (shift: false)";
           }) == static_cast<std::ptrdiff_t>(kPastes);
  }));
  // The batch's write is requested only after all nine pastes were queued, so its text must be the
  // one that remains.
  EXPECT_EQ(read(), ClipboardReadAnswer::of_text("batch text"));

  // The command sent after the cancel gives a reader waiting on an empty queue something to wake
  // for. Its result is ignored, since a full or closed queue needs no waking.
  input_token.cancel();
  (void)input_.first.try_send(clipboard_test_release_all());
  input_thread.join();
}

}  // namespace
}  // namespace velkor::server
