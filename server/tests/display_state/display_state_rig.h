#pragma once
// A display-state holder over displays and a default frame rate that the test sets, with the tasks
// run on a small runtime.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "desktop/capture_geometry.h"
#include "desktop/monitors.h"
#include "runtime/runtime.h"
#include "server/display_state/display_state_shared.h"
#include "support/capture_test_support.h"
#include "testing/eventually.h"

namespace velkor::server::display_test {

inline desktop::DisplayInfo display_of(std::int32_t width, std::int32_t height) {
  return desktop::DisplayInfo{.width = width, .height = height, .rates = {{0, 30}, {1, 60}}};
}

// The geometry of a monitor at (left, top) with the given index, after the capture-size rule.
inline desktop::CaptureGeometry geometry_of(std::int32_t width, std::int32_t height, std::int32_t left = 0,
                                            std::int32_t top = 0, std::uint32_t index = 0) {
  return desktop::capture_geometry_for(
      desktop::Monitor{.width = width, .height = height, .left = left, .top = top, .index = index});
}

class DisplayStateRig {
 public:
  DisplayStateRig(std::size_t monitor, const desktop::CaptureGeometry& geometry,
                  std::optional<runtime::WatchReceiver<CaptureSize>> negotiated = std::nullopt)
      : shared_(std::make_shared<DisplayStateShared>()) {
    shared_->geometry = std::make_shared<CaptureGeometryRecord>(monitor, geometry);
    shared_->screen = std::make_shared<ScreenSelection>();
    shared_->negotiated_size = std::move(negotiated);
    shared_->list_displays = [displays = displays_] { return *displays; };
    shared_->default_frame_rate = [rate = default_rate_] { return *rate; };
  }

  desktop::DisplayMap& displays() { return *displays_; }
  void set_default_rate(std::uint32_t rate) { *default_rate_ = rate; }
  DisplayStateShared& shared() { return *shared_; }
  const std::shared_ptr<DisplayStateShared>& shared_ptr() const { return shared_; }
  runtime::Runtime& runtime() { return runtime_; }

  // Runs `task` to its end on a strand of the rig's runtime.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done = capture_test::start_on_strand(runtime_.executor(), std::move(task));
    EXPECT_EQ(done.wait_for(velkor::testing::kEventuallyTimeout), std::future_status::ready);
    return done.get();
  }

  ScreenState screen() { return run(read_screen(shared_->screen)); }
  void set_screen(ScreenState state) { run(write_screen(shared_->screen, state)); }

  // The published state as JSON; empty while nothing was published.
  std::string published_json() const {
    const auto state = shared_->state.borrow();
    return state ? to_json(*state) : std::string();
  }

 private:
  static boost::asio::awaitable<ScreenState> read_screen(std::shared_ptr<ScreenSelection> screen) {
    auto guard = co_await screen->lock();
    co_return *guard;
  }
  static boost::asio::awaitable<void> write_screen(std::shared_ptr<ScreenSelection> screen,
                                                   ScreenState state) {
    auto guard = co_await screen->lock();
    *guard = state;
  }

  std::shared_ptr<desktop::DisplayMap> displays_ = std::make_shared<desktop::DisplayMap>();
  std::shared_ptr<std::uint32_t> default_rate_ = std::make_shared<std::uint32_t>(60);
  std::shared_ptr<DisplayStateShared> shared_;
  runtime::Runtime runtime_{2, 1};
};

}  // namespace velkor::server::display_test
