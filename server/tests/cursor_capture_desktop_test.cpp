#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "common/log.h"
#include "desktop/monitors.h"
#include "platform/monitor_source.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "server/cursor_capture.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/x_cursor_window.h"
#include "testing/x_pointer.h"
#include "testing/xvfb_server.h"

namespace velkor::server {
namespace {

// A cursor image with opaque, half-transparent, faint and fully transparent pixels, as straight RGBA.
constexpr int kTestCursorWidth = 4;
constexpr int kTestCursorHeight = 2;
constexpr int kTestCursorHotX = 3;
constexpr int kTestCursorHotY = 1;
const std::vector<std::uint8_t> kTestCursorRgba = {
    255, 0,   0,  255, 0,   255, 0,   128, 0,  0,  255, 64,  0,   0,   0, 0,    //
    200, 100, 50, 128, 100, 150, 250, 51,  10, 20, 30,  255, 255, 128, 0, 192,  //
};

template <class T>
T cursor_desktop_test_run(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto done = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("task hung");
  return done.get();
}

// The tall test screen: LEFT 1920x1080 (primary) and RIGHT 3840x2160 beside it, captured at half size.
class CursorCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::XvfbServer::start(5760, 2160);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    const auto set = server_->set_monitors({{.name = "LEFT", .width = 1920, .height = 1080, .primary = true},
                                            {.name = "RIGHT", .width = 3840, .height = 2160, .left = 1920}});
    ASSERT_TRUE(set) << set.error();
    display_.emplace("DISPLAY", server_->display());
    auto window = testing::XCursorWindow::open(server_->display(), {.width = kTestCursorWidth,
                                                                    .height = kTestCursorHeight,
                                                                    .hot_x = kTestCursorHotX,
                                                                    .hot_y = kTestCursorHotY,
                                                                    .rgba = kTestCursorRgba});
    ASSERT_TRUE(window) << window.error();
    window_ = std::move(*window);
    auto pointer = testing::XPointer::open(server_->display());
    ASSERT_TRUE(pointer) << pointer.error();
    pointer_ = std::move(*pointer);
    auto right = desktop::monitor_capture_size(platform::MonitorSource::create()->enumerate(), 1);
    ASSERT_TRUE(right) << right.error().text();
    right_ = right->first;
    auto [geometry_tx, geometry] = runtime::make_watch(right_);
    geometry_tx_.emplace(std::move(geometry_tx));
    geometry_.emplace(std::move(geometry));
  }

  // The cursor task, watching RIGHT's geometry first.
  void start_task() {
    task_.emplace(
        runtime::spawn(rt_.executor(), run_cursor_capture(cursors_.first, requests_.first,
                                                          std::move(requests_.second), *geometry_, token_)));
  }
  void stop_task() {
    token_.cancel();
    ASSERT_TRUE(testing::eventually([&] { return task_->is_finished(); }));
  }

  // Waits for a broadcast cursor that satisfies `wanted`.
  std::optional<CursorData> next_cursor(runtime::BroadcastReceiver<CursorData>& cursors,
                                        const std::function<bool(const CursorData&)>& wanted) {
    std::optional<CursorData> found;
    testing::eventually([&] {
      for (auto item = cursors.try_recv(); item || !std::holds_alternative<runtime::Empty>(item.error());
           item = cursors.try_recv()) {
        if (item && wanted(*item)) found = *item;
      }
      return found.has_value();
    });
    return found;
  }

  // First, so that it goes last.
  runtime::Runtime rt_{2, 1};
  std::unique_ptr<testing::XvfbServer> server_;
  std::optional<testing::ScopedEnv> display_;
  std::unique_ptr<testing::XCursorWindow> window_;
  std::unique_ptr<testing::XPointer> pointer_;
  desktop::CaptureGeometry right_;
  std::pair<runtime::BroadcastSender<CursorData>, runtime::BroadcastReceiver<CursorData>> cursors_ =
      runtime::make_broadcast<CursorData>(kCursorBroadcastCapacity);
  std::pair<runtime::Sender<CursorRequest>, runtime::Receiver<CursorRequest>> requests_ =
      runtime::make_channel<CursorRequest>(kCursorRequestCapacity);
  std::optional<runtime::WatchSender<desktop::CaptureGeometry>> geometry_tx_;
  std::optional<runtime::WatchReceiver<desktop::CaptureGeometry>> geometry_;
  runtime::CancellationToken token_;
  std::optional<runtime::JoinHandle<void>> task_;
  common::LogCapture capture_;
};

TEST_F(CursorCaptureTest, ThePointerIsInCapturePixelsOfTheWatchedMonitorAndTheImageIsStraightRgba) {
  const auto left = desktop::monitor_capture_size(platform::MonitorSource::create()->enumerate(), 0);
  ASSERT_TRUE(left) << left.error().text();
  auto& cursors = cursors_.second;

  // Asked before the task starts: answered before its first capture, with nothing.
  auto [early_tx, early_rx] = runtime::make_oneshot<std::optional<CursorData>>();
  ASSERT_TRUE(requests_.first.try_send(std::move(early_tx)));
  pointer_->move_to(2020, 50);
  start_task();
  const auto early = cursor_desktop_test_run(rt_, early_rx.recv());
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());

  const auto on_right =
      next_cursor(cursors, [](const CursorData& c) { return c.width == kTestCursorWidth && c.x == 50; });
  ASSERT_TRUE(on_right);
  EXPECT_EQ(on_right->y, 25);
  EXPECT_EQ(on_right->height, kTestCursorHeight);
  EXPECT_EQ(on_right->hotx, kTestCursorHotX);
  EXPECT_EQ(on_right->hoty, kTestCursorHotY);
  EXPECT_NE(on_right->id, 0u);
  ASSERT_TRUE(on_right->colors);
  ASSERT_EQ(on_right->colors->size(), kTestCursorRgba.size());
  for (std::size_t i = 0; i < kTestCursorRgba.size(); ++i) {
    EXPECT_NEAR((*on_right->colors)[i], kTestCursorRgba[i], 1) << "byte " << i;
  }

  const auto latest = cursor_desktop_test_run(rt_, request_latest_cursor(requests_.first));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->id, on_right->id);
  EXPECT_EQ(latest->x, 50);

  // The monitor changes: the next positions follow the new geometry, unscaled on LEFT.
  geometry_tx_->send(left->first);
  pointer_->move_to(300, 200);
  const auto on_left = next_cursor(cursors, [](const CursorData& c) { return c.x == 300; });
  ASSERT_TRUE(on_left);
  EXPECT_EQ(on_left->y, 200);
  EXPECT_EQ(on_left->id, on_right->id) << "an unchanged shape keeps its id";

  stop_task();
  EXPECT_TRUE(capture_.contains("premature exit from cursor capture loop", "velkor_server::cursor_capture"));
}

// Nobody subscribed: ticks read nothing, and a request (a viewer arriving) reads the cursor then.
TEST_F(CursorCaptureTest, WithNobodySubscribedARequestReadsTheCursorAfresh) {
  auto alone = runtime::make_broadcast<CursorData>(kCursorBroadcastCapacity).first;
  pointer_->move_to(2020, 50);
  task_.emplace(runtime::spawn(
      rt_.executor(),
      run_cursor_capture(alone, requests_.first, std::move(requests_.second), *geometry_, token_)));
  // Ticks go by unread.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  const auto latest = cursor_desktop_test_run(rt_, request_latest_cursor(requests_.first));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->x, 50);
  EXPECT_EQ(latest->width, kTestCursorWidth);
  stop_task();
}

// Nobody subscribed: the task sleeps on no timer at all, and from the first subscriber on it captures
// at the capture period again.
TEST_F(CursorCaptureTest, WithNobodySubscribedTheTaskSleepsUntilASubscriberComes) {
  auto clock = std::make_shared<runtime::ManualClock>();
  const auto start = clock->now();
  auto cursors = runtime::make_broadcast<CursorData>(kCursorBroadcastCapacity).first;
  pointer_->move_to(2020, 50);
  task_.emplace(runtime::spawn(
      rt_.executor(),
      run_cursor_capture(cursors, requests_.first, std::move(requests_.second), *geometry_, token_, clock)));
  // Answered, so the task has gone round its loop since it started.
  ASSERT_TRUE(cursor_desktop_test_run(rt_, request_latest_cursor(requests_.first)));
  EXPECT_EQ(clock->sleeper_count(), 0u);

  auto receiver = cursors.subscribe();
  ASSERT_TRUE(next_cursor(receiver, [](const CursorData& c) { return c.x == 50; }));
  EXPECT_TRUE(
      testing::eventually([&] { return clock->deadlines() == std::vector{start + kCursorCapturePeriod}; }));
  stop_task();
}

TEST_F(CursorCaptureTest, ALostXServerIsReportedOnceAndTheTaskGoesOn) {
  auto& cursors = cursors_.second;
  pointer_->move_to(2020, 50);
  start_task();
  const auto before = next_cursor(cursors, [](const CursorData& c) { return c.x == 50; });
  ASSERT_TRUE(before);

  // Held by the fixture past the kill: a parallel test's server on the freed number would be a live
  // X server that the task rightly reconnects to, and its loss a new failure.
  const auto killed = server_->kill();
  ASSERT_TRUE(killed) << killed.error();
  const auto failures = [&] {
    std::vector<std::string> texts;
    for (const auto& line : capture_.lines())
      if (line.text.starts_with("error capturing cursor ")) texts.push_back(line.text);
    return texts;
  };
  const auto failure_lines = [&] { return failures().size(); };
  ASSERT_TRUE(testing::eventually([&] { return failure_lines() >= 2; }))
      << "the loss, then the failed reconnection";
  // The last captured cursor is still sent while the server is away: past any cursors queued before
  // the loss (a loaded machine may have queued the same cursor twice, captured apart), the same one
  // comes again with the very pixels it was sent with.
  std::optional<CursorData> last;
  std::optional<CursorData> again;
  for (int read = 0; read < 50 && !(last && again->colors == last->colors); ++read) {
    last = std::move(again);
    again = next_cursor(cursors, [](const CursorData&) { return true; });
    ASSERT_TRUE(again);
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(again->id, last->id);
  EXPECT_EQ(again->colors, last->colors) << "the same pixels, shared";
  // A failure is logged when its text changes, not at every tick (a dead server would give ten
  // lines a second): the loss, then the failed reconnection, and nothing more while no capture
  // succeeds.
  const std::vector<std::string> expected_failures = {
      "error capturing cursor X server connection lost",
      "error capturing cursor cannot open X display " + server_->display()};
  EXPECT_EQ(failures(), expected_failures);
  window_.reset();
  stop_task();
}

}  // namespace
}  // namespace velkor::server
