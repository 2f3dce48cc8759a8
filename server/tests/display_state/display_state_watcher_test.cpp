// The display-state watcher: each frame size capture negotiates reaches the capture geometry (on the
// monitor already selected) and the display state; it stops with serving.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "display_state/display_state_rig.h"
#include "runtime/cancellation.h"
#include "server/display_state/display_state_shared.h"
#include "server/still_capture/still_latch.h"
#include "testing/eventually.h"

namespace velkor::server {
namespace {

using display_test::display_of;
using display_test::DisplayStateRig;
using display_test::geometry_of;

// Keeps only the lines logged under the display state's target, so that output from other parts
// running in the test cannot upset an exact comparison.
std::vector<std::string> watcher_lines(const common::LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& line : capture.lines()) {
    if (line.target == kDisplayStateTarget) texts.push_back(line.text);
  }
  return texts;
}

// The latch plays the part of capture: sizes published on it reach the watcher through the
// receiver handed to the rig. For that reason latch_ must stay declared before rig_, whose
// initializer subscribes to it.
class DisplayStateWatcherTest : public ::testing::Test {
 protected:
  // Serving the right-hand monitor of two 1920x1080 ones.
  DisplayStateWatcherTest() {
    rig_.displays().emplace(0, display_of(1920, 1080));
    rig_.displays().emplace(1, display_of(1920, 1080));
    rig_.set_screen(ScreenState{.index = 1, .rate = 30, .monitor = 1});
  }
  // The watcher runs on the rig's runtime and shares its state, so it is cancelled and waited for
  // here, while the members still exist. A test that never called start() has no valid future to
  // wait for.
  ~DisplayStateWatcherTest() override {
    serving_.cancel();
    if (watcher_.valid()) {
      EXPECT_EQ(watcher_.wait_for(velkor::testing::kEventuallyTimeout), std::future_status::ready);
    }
  }

  void start() {
    watcher_ = capture_test::start_on_strand(rig_.runtime().executor(),
                                             watch_display_state(rig_.shared_ptr(), serving_));
  }
  // Waits for the published capture width, which may differ from the negotiated one: 2560x1440 is
  // published as 1920. Before the first publication the state is empty and counts as not there
  // yet.
  bool published_width(std::int32_t width) {
    return velkor::testing::eventually([&] {
      const auto state = rig_.shared().state.borrow();
      return state && state->width == width;
    });
  }

  common::LogCapture log_;
  std::shared_ptr<StillLatch> latch_ = std::make_shared<StillLatch>();
  DisplayStateRig rig_{1, geometry_of(1920, 1080, 1920, 0, 1), latch_->subscribe_capture_size()};
  runtime::CancellationToken serving_;
  std::future<void> watcher_;
};

TEST_F(DisplayStateWatcherTest, each_new_size_resizes_the_selected_monitor_and_is_reported) {
  auto geometry = rig_.shared().geometry->subscribe();
  start();

  latch_->publish_capture_size(2560, 1440);
  ASSERT_TRUE(published_width(1920));
  const desktop::CaptureGeometry tall = rig_.shared().geometry->snapshot().geometry;
  // The scale leads from capture size back to monitor size: 1440 / 1080 is 4/3, and 1920 * 4/3
  // gives 2560.
  EXPECT_DOUBLE_EQ(tall.scale, 1440.0 / 1080.0);
  EXPECT_EQ(std::pair(tall.capture_width, tall.capture_height), std::pair(1920, 1080));
  EXPECT_EQ(std::pair(tall.monitor_width, tall.monitor_height), std::pair(2560, 1440));
  // Pointer positions must keep landing on the right-hand monitor.
  EXPECT_EQ(std::pair(tall.monitor_left, tall.monitor_top), std::pair(1920, 0));
  EXPECT_EQ(tall.monitor_index, 1u);
  EXPECT_EQ(rig_.shared().geometry->snapshot().monitor, 1u);
  EXPECT_EQ(geometry.borrow(), tall);

  latch_->publish_capture_size(2560, 1440);  // the same size wakes nobody
  latch_->publish_capture_size(1366, 768);
  ASSERT_TRUE(published_width(1366));
  EXPECT_EQ(rig_.shared().geometry->snapshot().geometry, geometry_of(1366, 768, 1920, 0, 1));
  EXPECT_EQ(geometry.borrow(), geometry_of(1366, 768, 1920, 0, 1));
  EXPECT_EQ(rig_.shared().state.borrow()->index, 1u);

  // Three sizes were published but two lines are expected, so a report of the repeated 2560x1440
  // would show up here as an extra line.
  const std::vector<std::string> expected = {"display: capture negotiated 2560x1440, reporting it",
                                             "display: capture negotiated 1366x768, reporting it"};
  EXPECT_EQ(watcher_lines(log_), expected);
}

TEST_F(DisplayStateWatcherTest, a_size_the_geometry_already_has_only_republishes_the_display_state) {
  // Subscribed before the watcher starts, so that any geometry it sent would be noticed below.
  auto geometry = rig_.shared().geometry->subscribe();
  latch_->publish_capture_size(1920, 1080);  // negotiated before the watcher starts
  start();
  // The wait also proves that the watcher has handled the size; without it the geometry check
  // could pass simply by running too early.
  ASSERT_TRUE(published_width(1920));
  EXPECT_FALSE(geometry.has_changed());
  EXPECT_EQ(rig_.shared().state.borrow()->index, 1u);
}

TEST_F(DisplayStateWatcherTest, ends_with_serving_or_with_capture_before_any_size) {
  start();
  serving_.cancel();
  ASSERT_EQ(watcher_.wait_for(velkor::testing::kEventuallyTimeout), std::future_status::ready);

  // The old token is already cancelled and would end the second watcher at once. With a fresh one,
  // only the closed size watch can end it.
  serving_ = runtime::CancellationToken();
  start();
  latch_.reset();  // capture's shared state goes, closing the size watch
  ASSERT_EQ(watcher_.wait_for(velkor::testing::kEventuallyTimeout), std::future_status::ready);

  // Neither way of ending may log a line or publish a state, since no size was ever negotiated.
  EXPECT_TRUE(watcher_lines(log_).empty());
  EXPECT_FALSE(rig_.shared().state.borrow().has_value());
}

// The rig gets no size receiver and the token is never cancelled, so the watcher has to return by
// itself for run() to see it finish in time.
TEST(DisplayStateWatcher, without_a_capture_size_watch_ends_at_once_silently) {
  common::LogCapture log;
  DisplayStateRig rig(0, geometry_of(1920, 1080));
  runtime::CancellationToken serving;
  rig.run(watch_display_state(rig.shared_ptr(), serving));
  EXPECT_TRUE(watcher_lines(log).empty());
}

}  // namespace
}  // namespace velkor::server
