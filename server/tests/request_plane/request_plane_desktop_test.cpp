// The request plane end to end over a real nats-server, on an X server of the test's own (LEFT and
// RIGHT monitors; the pointer moves and keys are typed): a capture of the screen feeds the still
// latch, the real input thread and clipboard capture task serve the queues, a requester asks on
// "request.{target}" with "request-reply." subjects.

#include "input_capture/fake_input_injector.h"
#include "request_plane/request_nats.h"
#include "support/still_decode.h"

#include "server/clipboard_capture/clipboard_capture.h"
#include "testing/x_colour_windows.h"
#include "testing/x_event_window.h"
#include "testing/xclip.h"
#include "testing/xvfb_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velkor::server {
namespace {

namespace rt = request_testing;
namespace pb = remote_desktop::v1;
using rt::ListenerRig;
using rt::RequestRig;

// The two colours differ by at least 0x20 in each channel, more than near_colour tolerates, so a
// swapped or blended half cannot pass for the other.
constexpr std::uint32_t kLeftRgb = 0xD02010;
constexpr std::uint32_t kRightRgb = 0x1040E0;

// ximagesrc over a band of the root window `width` wide from `left`, `height` high.
std::string screen_capture_line(const std::string& display, int left, int width, int height) {
  // endx and endy are inclusive, hence the minus one: left 1920 and width 1920 give endx 3839. The
  // pointer is left out of the picture so that it cannot disturb a sampled pixel.
  return "ximagesrc name=latched_src use-damage=false show-pointer=false display-name=" + display +
         " startx=" + std::to_string(left) + " starty=0 endx=" + std::to_string(left + width - 1) +
         " endy=" + std::to_string(height - 1) + " ! video/x-raw,framerate=15/1 ! fakesink sync=false";
}

// RIGHT as the input and request sides see it: the same size as LEFT but starting at root x 1920,
// so an offset that is forgotten shows up as a click on the wrong monitor.
desktop::CaptureGeometry right_monitor() {
  desktop::CaptureGeometry g;
  g.capture_width = 1920;
  g.capture_height = 1080;
  g.monitor_width = 1920;
  g.monitor_height = 1080;
  g.monitor_left = 1920;
  g.monitor_index = 1;
  return g;
}

class RequestPlaneDesktop : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so the tests may dereference xvfb_
  // without checking it.
  void SetUp() override {
    auto server = velkor::testing::XvfbServer::start_left_right();
    ASSERT_TRUE(server) << server.error();
    xvfb_ = std::move(*server);
  }

  // gtest builds a new fixture for each test, so windows, pointer position and clipboard from one
  // test do not reach the next.
  std::unique_ptr<velkor::testing::XvfbServer> xvfb_;
};

// The colour at (x, y) of an RGB image, as 0xRRGGBB.
std::uint32_t colour_at(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
  // Rows are packed with three bytes a pixel. In a 640 wide image (160, 90) starts at (90 * 640 +
  // 160) * 3 = 173280. Widening y first keeps the product out of 32-bit arithmetic.
  const std::size_t at = (std::size_t{y} * image.width + x) * 3;
  return (std::uint32_t{image.pixels[at]} << 16) | (std::uint32_t{image.pixels[at + 1]} << 8) |
         image.pixels[at + 2];
}

// Compares channel by channel, since scaling and JPEG shift values a little: a wanted 0xD0 (208)
// accepts 196 to 220. The channels become signed ints first so that the difference can go below
// zero.
bool near_colour(std::uint32_t got, std::uint32_t want) {
  for (const int shift : {0, 8, 16}) {
    const int a = static_cast<int>((got >> shift) & 0xFF);
    const int b = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - b) > 12) return false;
  }
  return true;
}

// Fills both monitors with plain colours, captures the whole 3840x1080 root and asks for it scaled
// down in both formats, then checks that the display size verb reports the same source.
TEST_F(RequestPlaneDesktop, ScreenshotsDecodeAtTheAskedSizeWithTheMonitorsColours) {
  auto colours = velkor::testing::XColourWindows::open(
      xvfb_->display(), {{0, 0, 1920, 1080, kLeftRgb}, {1920, 0, 1920, 1080, kRightRgb}});
  ASSERT_TRUE(colours) << colours.error();
  RequestRig rig;
  rt::LatchedPipeline capture(rig.latch, screen_capture_line(xvfb_->display(), 0, 3840, 1080));
  ListenerRig nats(rig);

  // Format 1 is decoded as JPEG and format 2 as PNG below, so a reply encoded in the other format
  // fails to decode.
  for (const int format : {1, 2}) {
    SCOPED_TRACE(format);
    // 3840x1080 to 640x180 is a factor of 6 on both axes. The pixels sampled below, (160, 90) and
    // (480, 90), therefore come from about (960, 540) and (2880, 540), the centres of LEFT and
    // RIGHT, far from the border where the colours blend.
    const auto reply = nats.requester->ask(rt::screenshot_request(640, 180, format), "request-reply.shot");
    ASSERT_EQ(reply.result_case(), pb::RequestReply::kScreenshot) << rt::error_of(reply);
    EXPECT_EQ(reply.screenshot().source_width(), 3840u);
    EXPECT_EQ(reply.screenshot().source_height(), 1080u);
    const std::vector<std::uint8_t> file(reply.screenshot().data().begin(), reply.screenshot().data().end());
    const auto image = format == 1 ? decode_still_jpeg(file) : decode_still_png(file);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 640u);
    EXPECT_EQ(image->height, 180u);
    EXPECT_TRUE(near_colour(colour_at(*image, 160, 90), kLeftRgb)) << std::hex << colour_at(*image, 160, 90);
    EXPECT_TRUE(near_colour(colour_at(*image, 480, 90), kRightRgb)) << std::hex << colour_at(*image, 480, 90);
  }

  auto envelope = rt::envelope_v2();
  // Touching the mutable accessor is what selects the verb; without it the envelope would be
  // refused with "no verb set".
  envelope.mutable_display_size();
  const auto size = nats.requester->ask(envelope, "request-reply.size");
  EXPECT_EQ(size.display_size().width(), 3840u);
  EXPECT_EQ(size.display_size().height(), 1080u);
  EXPECT_TRUE(size.display_size().available());
}

// One display is shared by the real input thread, the clipboard task and the listener. The refused
// batches go first, so that anything they injected would show up in the exact checks on typed text
// and buttons after the accepted batch.
TEST_F(RequestPlaneDesktop, ActionsTypeAndClickOnRightThePointerReadsBackAndRefusedBatchesDoNothing) {
  auto opened = velkor::testing::XEventWindow::open(xvfb_->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& window = **opened;
  const std::string display = xvfb_->display();
  InputInjectionOptions options = input_testing::display_injection_options(display);
  input_testing::InputThreadHarness input(std::move(options), right_monitor());

  RequestRig rig(right_monitor());
  auto [clipboard_tx, clipboard_rx] = runtime::make_channel<ClipboardCommand>(8);
  auto [broadcast_tx, broadcast_rx] = runtime::make_broadcast<pb::ClipboardData>(4);
  ClipboardCaptureOptions clipboard_options;
  clipboard_options.clock = std::make_shared<runtime::SystemClock>();
  clipboard_options.clipboard.display = display;
  runtime::CancellationToken clipboard_stop;
  // The receiver is moved into the task, but clipboard_tx is passed as it stands because the
  // request context below sends its reads through the same queue.
  auto clipboard_task = capture_test::start_on_strand(
      rig.executor(), run_clipboard_capture(std::move(broadcast_tx), clipboard_tx, std::move(clipboard_rx),
                                            *input.sender, clipboard_stop, std::move(clipboard_options)));
  // Swaps the rig's scripted queues for the real input thread and clipboard task. It must happen
  // before ListenerRig is built, because that constructor hands rig.context to the listener.
  rig.context =
      make_request_plane_context(rig.latch, *input.sender, clipboard_tx,
                                 runtime::make_watch(right_monitor()).second, rig.blocking(), nullptr);
  // Captures RIGHT alone, root x 1920 to 3839, so the frames are 1920x1080 and match the display
  // size that act_request pins.
  rt::LatchedPipeline capture(rig.latch, screen_capture_line(display, 1920, 1920, 1080));
  ListenerRig nats(rig);
  auto& requester = *nats.requester;

  // Refused before anything is injected: a point outside the viewport, a batch over the cap.
  auto outside = rt::act_request();
  // A valid action ahead of the bad one: if actions were injected while the batch was still being
  // checked, "no" would be typed and the later comparison with "hello" would fail.
  outside.mutable_act()->add_actions()->mutable_type_text()->set_text("no");
  *outside.mutable_act()->add_actions() = rt::click_at(1280, 0);
  EXPECT_EQ(rt::error_of(requester.ask(outside, "request-reply.outside")),
            "invalid_request: action 1: (1280, 0) is outside the 1280x720 viewport");
  auto oversized = rt::act_request();
  // The inclusive bound is deliberate: it adds kMaxBatchActions + 1 clicks, 1001 against a limit
  // of 1000.
  for (std::size_t i = 0; i <= kMaxBatchActions; ++i)
    *oversized.mutable_act()->add_actions() = rt::click_at(1, 1);
  EXPECT_EQ(rt::error_of(requester.ask(oversized, "request-reply.oversized")),
            "invalid_request: the batch has 1001 actions, over the limit of 1000");

  auto act = rt::act_request();
  act.mutable_act()->add_actions()->mutable_type_text()->set_text("hello");
  *act.mutable_act()->add_actions() = rt::click_at(640, 360);
  const auto acted = requester.ask(act, "request-reply.act");
  ASSERT_EQ(acted.result_case(), pb::RequestReply::kAct) << rt::error_of(acted);
  ASSERT_EQ(acted.act().results_size(), 2);
  EXPECT_EQ(acted.act().results(0).status(), pb::ACTION_STATUS_DONE);
  EXPECT_EQ(acted.act().results(1).status(), pb::ACTION_STATUS_DONE);
  // The click is the batch's last action, so once its button event has been recorded the key
  // events before it have been too, and typed_text can be read without another wait.
  EXPECT_TRUE(window.wait_for([&](const std::vector<velkor::testing::XRecordedEvent>& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.kind == velkor::testing::XRecordedEvent::Kind::kButton;
    });
  }));
  EXPECT_EQ(window.typed_text(), "hello");
  EXPECT_EQ(window.buttons(), std::vector<unsigned>{1});
  for (const auto& event : window.events()) {
    if (event.kind != velkor::testing::XRecordedEvent::Kind::kButton) continue;
    // The viewport is 1280 wide and the monitor 1920, a factor of 1.5: the centre of pixel 640
    // lies at 640.5 * 1.5 = 960.75, which truncates to 960, and y 360 becomes 540 the same way.
    EXPECT_EQ(event.x_root, 1920 + 960);  // on RIGHT, under the viewport pixel's centre
    EXPECT_EQ(event.y_root, 540);
  }

  // The pointer still rests where the click left it, so reading it runs the mapping backwards:
  // (2880 - 1920) / 1.5 = 640 and 540 / 1.5 = 360.
  const auto cursor = requester.ask(rt::cursor_request(), "request-reply.cursor");
  ASSERT_EQ(cursor.result_case(), pb::RequestReply::kCursorPosition) << rt::error_of(cursor);
  EXPECT_EQ(cursor.cursor_position().x(), 640u);
  EXPECT_EQ(cursor.cursor_position().y(), 360u);

  // xclip owns the clipboard; the request reads its text.
  const auto file = std::filesystem::path(::testing::TempDir()) / "request_plane_clipboard.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before xclip
  // opens the file.
  std::ofstream(file) << "text from xclip";
  auto xclip = velkor::testing::xclip_offer(display, "UTF8_STRING", file);
  ASSERT_TRUE(xclip) << xclip.error();
  // xclip takes the selection a moment after it starts; until then the clipboard is empty.
  std::string read;
  // An error reply also yields an empty text here, since reading an unset protobuf message gives
  // its defaults, so both cases are retried. The content is compared after the loop: a wrong but
  // non-empty text fails instead of being polled away.
  EXPECT_TRUE(testing::eventually([&] {
    read = requester.ask(rt::clipboard_request(100), "request-reply.clip").clipboard_read().text();
    return !read.empty();
  }));
  EXPECT_EQ(read, "text from xclip");
  EXPECT_EQ(rt::error_of(requester.ask(rt::clipboard_request(3), "request-reply.small")),
            "clipboard_too_large: the clipboard holds 15 bytes, over the 3 byte limit");
  std::filesystem::remove(file);

  // Ends the clipboard task while the rig, the input thread and the X server it works with still
  // exist; they are torn down when the test returns.
  clipboard_stop.cancel();
  EXPECT_EQ(clipboard_task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace velkor::server
