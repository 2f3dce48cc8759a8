// The display state every viewer is told: its JSON text, how it is computed from the screen
// selection, the capture geometry, the displays and the negotiated capture size, and when it is
// republished.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display_state/display_state_rig.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/display_state/display_state.h"
#include "server/display_state/display_state_shared.h"
#include "server/session_shared/screen_state.h"

namespace velkor::server {
namespace {

using display_test::display_of;
using display_test::DisplayStateRig;
using display_test::geometry_of;

// The whole text is compared, so key order and the absence of spaces are part of what is checked.
// The last case pins the number types: a width of -8 keeps its sign, while a rate of 4294967295
// must not turn negative. Empty lists are written as [] rather than left out.
TEST(DisplayStateJson, is_compact_with_the_keys_in_their_order) {
  struct Case {
    const char* name;
    DisplayState state;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"one monitor captured below its size",
       {.index = 0, .width = 1920, .height = 1080, .rate = 60, .sizes = {{0, 2560, 1440, {30, 60}}}},
       R"({"v":1,"index":0,"width":1920,"height":1080,"rate":60,"sizes":[{"index":0,"width":2560,"height":1440,"rates":[30,60]}]})"},
      {"no display",
       {.index = 3, .width = 0, .height = 0, .rate = 30, .sizes = {}},
       R"({"v":1,"index":3,"width":0,"height":0,"rate":30,"sizes":[]})"},
      {"a display without rates and a negative size",
       {.index = 1,
        .width = -8,
        .height = 720,
        .rate = 4294967295U,
        .sizes = {{-1, -1366, 768, {}}, {2, 800, 600, {60}}}},
       R"({"v":1,"index":1,"width":-8,"height":720,"rate":4294967295,"sizes":[{"index":-1,"width":-1366,"height":768,"rates":[]},{"index":2,"width":800,"height":600,"rates":[60]}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json(c.state), c.json) << c.name;
  }
}

// The displays go in as 2, 0, 1 and must come out as 0, 1, 2. Display 2 offers 60, 30, 60, which
// becomes 30, 60; display 1 has no rates and is still listed, with an empty list.
TEST(DisplayModes, list_displays_by_index_with_rates_ascending_and_unique) {
  desktop::DisplayMap displays;
  displays.emplace(2,
                   desktop::DisplayInfo{.width = 1366, .height = 768, .rates = {{0, 60}, {1, 30}, {2, 60}}});
  displays.emplace(0, desktop::DisplayInfo{.width = 2560, .height = 1440, .rates = {{0, 30}, {1, 60}}});
  displays.emplace(1, desktop::DisplayInfo{.width = 1920, .height = 1080, .rates = {}});
  const std::vector<DisplayMode> expected = {
      {0, 2560, 1440, {30, 60}}, {1, 1920, 1080, {}}, {2, 1366, 768, {30, 60}}};
  EXPECT_EQ(display_modes(displays), expected);
  EXPECT_TRUE(display_modes({}).empty());
}

// A recorded running rate decides first, so 30 wins even over a catalogue headed by a hardware
// encoder that would give 60. With nothing recorded, the first catalogue entry alone decides: the
// hardware encoder gives 60 although a software one follows it. An empty catalogue gives 30, but
// an entry with no encoder chosen gives 60.
TEST(DefaultScreenFrameRate, follows_the_running_encoder_then_the_catalogue) {
  struct Case {
    const char* name;
    std::uint32_t running;  // 0: nothing recorded
    std::vector<EncoderConf> catalogue;
    std::uint32_t rate;
  };
  const std::vector<Case> cases = {
      {"empty catalogue", 0, {}, 30},
      {"hardware encoder first",
       0,
       {encoder_preset(EncoderConf::kNvh264), encoder_preset(EncoderConf::kOpenh264)},
       60},
      {"software encoder first", 0, {encoder_preset(EncoderConf::kOpenh264)}, 30},
      {"vp9 first", 0, {encoder_preset(EncoderConf::kVp9)}, 30},
      {"entry without an encoder choice", 0, {EncoderConf{}}, 60},
      {"running encoder wins", 30, {encoder_preset(EncoderConf::kNvh264)}, 30},
  };
  for (const Case& c : cases) {
    ActiveEncoder active;
    // A rate of 0 leaves the record untouched, which is what sends the lookup on to the catalogue.
    if (c.running != 0) active.record(kCodecH264, true, c.running, "openh264enc");
    EXPECT_EQ(default_screen_frame_rate(active, c.catalogue), c.rate) << c.name;
  }
}

// The top-level width and height are the capture size, 1920x1080 here, while the sizes list keeps
// the display's own 2560x1440.
TEST(CurrentDisplayState, reports_the_capture_size_the_displays_and_the_default_rate_kept_as_chosen) {
  DisplayStateRig rig(0, geometry_of(2560, 1440));
  rig.displays().emplace(0, display_of(2560, 1440));
  rig.run(current_display_state(rig.shared()));
  EXPECT_EQ(
      rig.published_json(),
      R"({"v":1,"index":0,"width":1920,"height":1080,"rate":60,"sizes":[{"index":0,"width":2560,"height":1440,"rates":[30,60]}]})");
  // No rate was selected beforehand, so this 60 was written back into the selection by the
  // computation itself.
  EXPECT_EQ(rig.screen().rate, 60u);

  // Once kept, the rate no longer follows the default.
  rig.set_default_rate(30);
  rig.run(current_display_state(rig.shared()));
  EXPECT_EQ(rig.shared().state.borrow()->rate, 60u);
}

TEST(CurrentDisplayState, a_chosen_rate_holds_over_the_default) {
  DisplayStateRig rig(0, geometry_of(1920, 1080));
  rig.displays().emplace(0, display_of(1920, 1080));
  // Chosen before the first computation, so the rig's default of 60 is never taken up.
  rig.set_screen(ScreenState{.rate = 30});
  rig.run(current_display_state(rig.shared()));
  EXPECT_EQ(rig.shared().state.borrow()->rate, 30u);
  EXPECT_EQ(rig.screen().rate, 30u);
}

TEST(CurrentDisplayState, publishes_only_what_changed) {
  DisplayStateRig rig(0, geometry_of(1920, 1080));
  rig.displays().emplace(0, display_of(1920, 1080));
  // Subscribed before the first computation, so that its publication counts as a change for this
  // receiver.
  auto viewer = rig.shared().state.subscribe();

  rig.run(current_display_state(rig.shared()));
  ASSERT_TRUE(viewer.has_changed());
  // Without this the first publication would still count as unseen, and the check after the second
  // run would fail even if nothing new was sent.
  viewer.mark_seen();
  rig.run(current_display_state(rig.shared()));
  EXPECT_FALSE(viewer.has_changed()) << "an unchanged state woke the viewers";

  // Only the sizes list differs now; index, capture size and rate stay the same, so this shows
  // that the list takes part in the comparison.
  rig.displays().emplace(1, display_of(1366, 768));
  rig.run(current_display_state(rig.shared()));
  EXPECT_TRUE(viewer.has_changed()) << "a display appeared";
}

TEST(CurrentDisplayState, follows_a_monitor_change) {
  DisplayStateRig rig(0, geometry_of(1920, 1080));
  rig.displays().emplace(0, display_of(1920, 1080));
  rig.displays().emplace(1, display_of(1366, 768));
  rig.run(current_display_state(rig.shared()));

  // The selection and the geometry are separate records, and both have to move to the new monitor
  // before the state is recomputed: the reported index follows the selection, the width and height
  // follow the geometry.
  rig.set_screen(ScreenState{.index = 1, .rate = 60, .monitor = 1});
  rig.shared().geometry->select(1, geometry_of(1366, 768, 1920, 0, 1));
  rig.run(current_display_state(rig.shared()));
  EXPECT_EQ(
      rig.published_json(),
      R"({"v":1,"index":1,"width":1366,"height":768,"rate":60,"sizes":[{"index":0,"width":1920,"height":1080,"rates":[30,60]},{"index":1,"width":1366,"height":768,"rates":[30,60]}]})");
}

// The capture size comes from the geometry and the rate from the default, so neither depends on a
// display being listed.
TEST(CurrentDisplayState, without_monitors_lists_none_and_keeps_the_rest) {
  DisplayStateRig rig(0, geometry_of(1920, 1080));
  rig.run(current_display_state(rig.shared()));
  EXPECT_EQ(rig.published_json(), R"({"v":1,"index":0,"width":1920,"height":1080,"rate":60,"sizes":[]})");
}

// Which display the state names as streamed, given the selection and capture's negotiated size.
TEST(DisplayStateSnapshot, names_the_display_capture_negotiated_preferring_the_selected_one) {
  struct Case {
    const char* name;
    std::uint32_t selected;
    CaptureSize negotiated;
    std::uint32_t reported;
    // The lookup by size ignores the selection and gives the lowest matching index. With display 1
    // selected and 1920x1080 negotiated it answers 0, while the snapshot still reports 1 because
    // the selected display matches too.
    std::optional<std::uint32_t> negotiated_display;  // negotiated_capture_size alone
  };
  // Displays 0 and 1 share a size; display 2 is larger.
  const std::vector<Case> cases = {
      {"nothing negotiated yet", 2, std::nullopt, 2, std::nullopt},
      {"selected display has the size", 1, std::pair{1920u, 1080u}, 1, 0},
      {"another display has the size", 0, std::pair{2560u, 1440u}, 2, 2},
      {"the lowest of several others", 2, std::pair{1920u, 1080u}, 0, 0},
      {"no display has the size", 1, std::pair{800u, 600u}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto [sizes, sizes_rx] = runtime::make_watch<CaptureSize>(c.negotiated);
    DisplayStateRig rig(0, geometry_of(1920, 1080), sizes_rx);
    // Added from the highest index down, so that finding the lowest match cannot be a result of
    // insertion order.
    rig.displays().emplace(2, display_of(2560, 1440));
    rig.displays().emplace(1, display_of(1920, 1080));
    rig.displays().emplace(0, display_of(1920, 1080));
    rig.set_screen(ScreenState{.index = c.selected, .rate = 30});
    // The snapshot is the reported index paired with the rate, which stays at the selected 30
    // whichever display is named.
    EXPECT_EQ(rig.run(display_state_snapshot(rig.shared())), std::pair(c.reported, 30u)) << c.name;
    EXPECT_EQ(negotiated_capture_size(rig.shared()), c.negotiated_display) << c.name;
  }
}

// Index 4 is reported although no such display exists: with no negotiated size there is nothing to
// match against the displays. The selection carries no rate, so the default of 60 fills in.
TEST(DisplayStateSnapshot, without_a_capture_size_watch_reports_the_selection) {
  DisplayStateRig rig(0, geometry_of(1920, 1080));
  rig.displays().emplace(0, display_of(1920, 1080));
  rig.set_screen(ScreenState{.index = 4});
  EXPECT_EQ(rig.run(display_state_snapshot(rig.shared())), std::pair(4u, 60u));
  EXPECT_EQ(negotiated_capture_size(rig.shared()), std::nullopt);
}

}  // namespace
}  // namespace velkor::server
