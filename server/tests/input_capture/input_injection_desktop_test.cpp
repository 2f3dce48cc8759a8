// The input thread on the real injector, against an X server of the test's own (the pointer moves
// and keys are typed, so no other test may share it): a focused window records what arrives.

#include "fake_input_injector.h"

#include "testing/x_event_window.h"
#include "testing/xvfb_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::server {
namespace {

using input_testing::InputThreadHarness;
using input_testing::key_event;
using input_testing::viewer;
using velkor::testing::XEventWindow;
using velkor::testing::XRecordedEvent;

// RIGHT of a 3840x1080 desktop, captured at 1280x720.
desktop::CaptureGeometry right_monitor_capture() {
  // The numbers have to agree with each other: 1920 / 1280 and 1080 / 720 are both 1.5, the scale.
  // monitor_left shifts x past the left monitor, so viewport x 0 is desktop x 1920.
  desktop::CaptureGeometry g;
  g.scale = 1.5;
  g.capture_width = 1280;
  g.capture_height = 720;
  g.monitor_width = 1920;
  g.monitor_height = 1080;
  g.monitor_left = 1920;
  g.monitor_top = 0;
  g.monitor_index = 1;
  return g;
}

// gtest builds a new fixture for each test, so each one gets a fresh X server and window, with no
// keys or pointer position left over from another.
class InputInjectionDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = velkor::testing::XvfbServer::start_left_right();
    // A fatal failure in SetUp() keeps the test body from running, so the bodies can use the
    // server and the window without checking them.
    ASSERT_TRUE(server) << server.error();
    xvfb_ = std::move(*server);
    auto window = XEventWindow::open(xvfb_->display());
    ASSERT_TRUE(window) << window.error();
    window_ = std::move(*window);
    // Read before an injector exists, because injectors borrow spare keycodes for characters that
    // no key produces. Tests compare against it once the thread has stopped.
    initial_mapping_ = window_->keyboard_mapping();
  }

  std::unique_ptr<InputThreadHarness> start_thread(
      desktop::CaptureGeometry geometry = right_monitor_capture()) {
    const auto display = xvfb_->display();
    InputInjectionOptions options = input_testing::display_injection_options(display);
    return std::make_unique<InputThreadHarness>(std::move(options), geometry);
  }

  // Looks at the newest event alone, so it succeeds while the motion is the last thing to have
  // arrived. The coordinates are those of the root window, which spans both monitors.
  bool wait_motion_at(std::int32_t x, std::int32_t y) {
    return window_->wait_for([&](const std::vector<XRecordedEvent>& events) {
      return !events.empty() && events.back().kind == XRecordedEvent::Kind::kMotion &&
             events.back().x_root == x && events.back().y_root == y;
    });
  }

  // Compares all the text typed since the window opened, so each later expectation in a test has
  // to include the earlier ones.
  bool wait_text(const std::string& text) {
    return window_->wait_for([&](const auto&) { return window_->typed_text() == text; });
  }

  bool wait_nothing_held() {
    return window_->wait_for(
        [&](const auto&) { return window_->button_mask() == 0 && window_->keys_down().empty(); });
  }

  // Declared before the window, so it is destroyed after it and the window still has its server
  // while it closes.
  std::unique_ptr<velkor::testing::XvfbServer> xvfb_;
  std::unique_ptr<XEventWindow> window_;
  std::vector<std::uint64_t> initial_mapping_;
};

TEST_F(InputInjectionDesktop, ViewerKeysAndTypedTextReachTheWindowAsThatText) {
  auto thread = start_thread();
  // Shift over "KeyA", with auto-repeats that must not type again, then a plain key.
  thread->send(viewer(key_event("keydown", "ShiftLeft", "Shift")));
  thread->send(viewer(key_event("keydown", "KeyA", "A")));
  thread->send(viewer(key_event("keydown", "KeyA", "A", true)));
  thread->send(viewer(key_event("keydown", "KeyA", "A", true)));
  thread->send(viewer(key_event("keyup", "KeyA", "A")));
  thread->send(viewer(key_event("keyup", "ShiftLeft", "Shift")));
  thread->send(viewer(key_event("keydown", "KeyB", "b")));
  thread->send(viewer(key_event("keyup", "KeyB", "b")));
  ASSERT_TRUE(wait_text("Ab")) << window_->typed_text();

  // Characters on a key's first or second level, and characters on no key at all.
  const std::string text = "aZ1!é€ж😀";
  // The outcome says that the injector took the text. The key events reach the window through the
  // server in their own time, hence the separate wait below.
  EXPECT_EQ(thread->run_batch({InjectionAction{InjectionAction::TypeText{text}}},
                              runtime::make_channel<ClipboardCommand>(1).first),
            std::vector{ActionOutcome::done()});
  EXPECT_TRUE(wait_text("Ab" + text)) << window_->typed_text();

  // A viewer key whose character no key produces is pressed and released through the same keycode.
  thread->send(viewer(key_event("keydown", "KeyQ", "ж")));
  thread->send(viewer(key_event("keyup", "KeyQ", "ж")));
  EXPECT_TRUE(wait_text("Ab" + text + "ж")) << window_->typed_text();

  // Stopped before the mapping is compared, since a living injector may still have characters
  // bound to spare keycodes.
  thread->stop();
  EXPECT_TRUE(wait_nothing_held());
  // The spare keycodes hold no symbols once the injectors are gone.
  EXPECT_EQ(window_->keyboard_mapping(), initial_mapping_);
}

TEST_F(InputInjectionDesktop, MovesOnRightLandAtTheMappedRootPoints) {
  auto thread = start_thread();
  thread->send(viewer(input_testing::move_event(100, 200)));  // x 1.5 + 1920
  // 100 * 1.5 + 1920 = 2070 and 200 * 1.5 + 0 = 300.
  EXPECT_TRUE(wait_motion_at(2070, 300));

  const PointMapping mapping{1280, 720, 1920, 1080, 1920, 0};
  remote_desktop::v1::Action move;
  move.mutable_mouse_move()->mutable_coordinate()->set_x(639);
  move.mutable_mouse_move()->mutable_coordinate()->set_y(359);
  auto action = to_injection_action(move, mapping);
  ASSERT_TRUE(action) << action.error().text();
  EXPECT_EQ(thread->run_batch({*action}, runtime::make_channel<ClipboardCommand>(1).first),
            std::vector{ActionOutcome::done()});
  EXPECT_TRUE(wait_motion_at(1920 + 959, 539));
  const auto pointer = thread->query_pointer();
  ASSERT_TRUE(pointer) << pointer.error().text();
  EXPECT_EQ(*pointer, (platform::PointerPosition{1920 + 959, 539}));
  // The round trip ends at the requested pixel: 959 / 1.5 = 639.33 gives 639 and 539 / 1.5 =
  // 359.33 gives 359.
  EXPECT_EQ(mapping.to_viewport(*pointer), (std::pair<std::uint32_t, std::uint32_t>{639, 359}));

  // Far outside the screen: held at its edges rather than wrapped by XTest's 16-bit coordinates.
  thread->send(viewer(input_testing::move_event(-1000, 100'000)));
  // -1000 * 1.5 + 1920 = 420 lies on the left monitor and is kept, while 100'000 * 1.5 = 150'000
  // is held at the last row, 1079.
  EXPECT_TRUE(wait_motion_at(420, 1079));
  EXPECT_EQ(thread->query_pointer(), (PointerAnswer{platform::PointerPosition{420, 1079}}));
}

TEST_F(InputInjectionDesktop, ButtonsAndWheelStepsArriveInOrder) {
  auto thread = start_thread();
  // In viewer numbers these are left, right and middle, which X reports as buttons 1, 3 and 2.
  for (const std::uint32_t button : {0U, 2U, 1U}) {
    thread->send(viewer(input_testing::button_event(button, 1)));
    thread->send(viewer(input_testing::button_event(button, 2)));
  }
  thread->send(viewer(input_testing::scroll_event(-1, 2)));  // vertical first: two down, then one left
  EXPECT_EQ(thread->run_batch(
                {InjectionAction{InjectionAction::Click{MouseButton::kRight, 2, std::nullopt, {}}},
                 InjectionAction{
                     InjectionAction::Scroll{platform::ScrollAxis::kHorizontal, 1, InjectionPoint{2000, 10}}},
                 InjectionAction{InjectionAction::Scroll{platform::ScrollAxis::kVertical, -1, std::nullopt}}},
                runtime::make_channel<ClipboardCommand>(1).first),
            (std::vector{ActionOutcome::done(), ActionOutcome::done(), ActionOutcome::done()}));
  // X delivers wheel steps as buttons: 4 up, 5 down, 6 left, 7 right. So 1, 3, 2 are the viewer's
  // clicks, 5, 5, 6 its scroll, 3, 3 the double right click, 7 the step right and 4 the step up.
  const std::vector<unsigned> expected = {1, 3, 2, 5, 5, 6, 3, 3, 7, 4};
  EXPECT_TRUE(window_->wait_for([&](const auto&) { return window_->buttons() == expected; }))
      << ::testing::PrintToString(window_->buttons());
  // The horizontal scroll first moved the pointer to its point; the vertical one had none and left
  // it there.
  EXPECT_EQ(window_->events().back().x_root, 2000);
}

TEST_F(InputInjectionDesktop, ReleaseAllAndCancellationLeaveNothingHeld) {
  auto thread = start_thread();
  const auto hold_some = [&] {
    thread->send(viewer(key_event("keydown", "ControlLeft", "Control")));
    thread->send(viewer(key_event("keydown", "KeyQ", "ж")));  // through a spare keycode
    thread->send(viewer(input_testing::button_event(0, 1)));
    thread->send(viewer(input_testing::button_event(2, 1)));
    // Waits for the presses to arrive. Without this, wait_nothing_held() could succeed before
    // anything had gone down.
    ASSERT_TRUE(window_->wait_for([&](const auto&) {
      return window_->button_mask() != 0 && window_->keys_down().size() == 2;
    })) << window_->keys_down().size();
  };
  hold_some();
  thread->send(viewer(input_testing::release_all_event()));
  EXPECT_TRUE(wait_nothing_held());

  // The same input goes down again on the same thread, so the release before it must have left the
  // keys and buttons usable.
  hold_some();
  thread->stop();
  EXPECT_TRUE(wait_nothing_held());
  // The spare keycode carrying 'ж' was held when the thread stopped, so it has to be both released
  // and given back.
  EXPECT_EQ(window_->keyboard_mapping(), initial_mapping_);
}

}  // namespace
}  // namespace velkor::server
