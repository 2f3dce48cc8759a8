#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "testing/eventually.h"
#include "tray/live_sessions_task.h"
#include "tray/place_indicator.h"
#include "tray_world.h"

namespace velkor::app::test {
namespace {

using Lines = std::vector<std::string>;
using platform::MonitorWorkArea;
using namespace std::chrono_literals;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(PlaceIndicator, TheCornerOfTheWorkAreaAtEveryScale) {
  const struct {
    MonitorWorkArea area;
    std::int32_t width;
    std::int32_t height;
    IndicatorPlacement placement;
  } rows[] = {
      {{0, 0, 1920, 1080, 1.0}, 340, 56, {340, 56, 1568, 1012}},
      {{0, 0, 1920, 1080, 1.0}, 44, 44, {44, 44, 1864, 1024}},
      // Inset 15, the pill 425 by 70, the dot 55 by 55.
      {{0, 0, 800, 600, 1.25}, 340, 56, {425, 70, 360, 515}},
      {{0, 0, 800, 600, 1.25}, 44, 44, {55, 55, 730, 530}},
      // Inset 13.5 and the dot's 49.5 round away from zero.
      {{0, 0, 800, 600, 1.125}, 44, 44, {50, 50, 736, 536}},
      {{0, 0, 800, 600, 1.125}, 340, 56, {383, 63, 403, 523}},
      // A monitor left of the primary one, below a panel.
      {{-1280, 32, 1280, 992, 1.0}, 340, 56, {340, 56, -352, 956}},
      // Saturation instead of overflow; a scale that is not a number gives zero sizes.
      {{kMax - 10, 0, 1000, 600, 1.0}, 44, 44, {44, 44, kMax, 544}},
      {{0, 0, 800, 600, 1e12}, 340, 56, {kMax, kMax, INT32_MIN, INT32_MIN}},
      {{0, 0, 800, 600, std::nan("")}, 340, 56, {0, 0, 800, 600}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(place_indicator(row.area, row.width, row.height), row.placement)
        << row.area.left << "," << row.area.width << " scale " << row.area.scale << " " << row.width;
  }
}

TEST(PlaceIndicator, TheWindowIsSizedThenMovedOnItsMonitorOrThePrimaryOne) {
  const MonitorWorkArea right{1920, 0, 1280, 1024, 2.0};
  const MonitorWorkArea primary{0, 0, 1920, 1080, 1.0};
  const struct {
    std::optional<MonitorWorkArea> current;
    std::optional<MonitorWorkArea> primary;
    Lines calls;
  } rows[] = {
      // The shell's work areas are logical, like the size: no scaling even at scale 2.
      {right, primary, {"size indicator 340x56", "move indicator 2848,956"}},
      {std::nullopt, primary, {"size indicator 340x56", "move indicator 1568,1012"}},
      {std::nullopt, std::nullopt, {"size indicator 340x56"}},
  };
  for (const auto& row : rows) {
    FakeShell shell;
    shell.current = row.current;
    shell.primary = row.primary;
    place_indicator_window(shell, 340, 56);
    EXPECT_EQ(shell.log.lines(), row.calls);
  }
}

class LiveSessionsTaskTest : public TrayWorld {
 protected:
  LiveSessionsTaskTest() { shell_.current = MonitorWorkArea{0, 0, 1920, 1080, 1.0}; }

  // The shell's calls once they amount to `want` (the task runs on the runtime's threads).
  bool shell_reaches(const Lines& want) {
    const bool reached =
        velkor::testing::eventually([&] { return shell_.log.lines().size() >= want.size(); });
    const auto got = shell_.log.take();
    EXPECT_EQ(got, want);
    return reached && got == want;
  }
  // The task waits on its shrink timer, due `delay` from now.
  void expect_shrink_in(runtime::Clock::duration delay) {
    ASSERT_TRUE(velkor::testing::eventually([&] { return clock_->sleeper_count() == 1; }));
    EXPECT_EQ(clock_->next_deadline(), clock_->now() + delay);
  }

  static constexpr const char* kOneSession =
      "emit compute://sessions [{\"session_id\":\"s1\",\"viewer\":\"Ada\",\"since_unix_ms\":1700000000000}]";
  const Lines full_pill_{"show indicator", "size indicator 340x56", "move indicator 1568,1012"};
  const Lines dot_{"size indicator 44x44", "move indicator 1864,1024"};
};

TEST_F(LiveSessionsTaskTest, ThePillShowsWhileSessionsAreLiveAndShrinksSixSecondsAfterTheLastChange) {
  spawn_live_sessions_task(context_, clock_);
  ASSERT_TRUE(shell_reaches({"emit compute://sessions []", "hide indicator"}));
  EXPECT_EQ(tray_->log.take(), (Lines{"tooltip Velkor", "icon default", "text update Checking for updates",
                                      "enabled update 0"}));
  EXPECT_EQ(clock_->sleeper_count(), 0u);

  set_sessions(1);
  Lines pass{kOneSession};
  pass.insert(pass.end(), full_pill_.begin(), full_pill_.end());
  ASSERT_TRUE(shell_reaches(pass));
  EXPECT_EQ(tray_->log.take(), (Lines{"tooltip Velkor: being viewed (1)", "icon viewed"}));
  expect_shrink_in(kIndicatorShrinkDelay);
  clock_->advance(kIndicatorShrinkDelay);
  ASSERT_TRUE(shell_reaches(dot_));

  // A change while compact grows the pill back and starts a fresh delay.
  checker_->publish({UpdateState::Phase::kIdle, "1.2.0", {}, 5, {}});
  set_sessions(1);
  ASSERT_TRUE(shell_reaches(pass));
  EXPECT_EQ(tray_->log.take(),
            (Lines{"text update Update waits until the session ends", "enabled update 0"}));
  expect_shrink_in(kIndicatorShrinkDelay);

  // The last session ends: hidden at once, no timer left.
  supervisor_->live_sessions()->sessions.send({});
  ASSERT_TRUE(shell_reaches({"emit compute://sessions []", "hide indicator"}));
  EXPECT_EQ(tray_->log.take(), (Lines{"tooltip Velkor", "icon default",
                                      "text update Update to 1.2.0 and restart", "enabled update 1"}));
  EXPECT_TRUE(velkor::testing::eventually([&] { return clock_->sleeper_count() == 0; }));
}

TEST_F(LiveSessionsTaskTest, ASecondViewerDelaysTheShrink) {
  spawn_live_sessions_task(context_, clock_);
  ASSERT_TRUE(shell_reaches({"emit compute://sessions []", "hide indicator"}));
  set_sessions(1);
  ASSERT_TRUE(velkor::testing::eventually([&] { return shell_.log.lines().size() == 4; }));
  shell_.log.take();
  expect_shrink_in(kIndicatorShrinkDelay);

  clock_->advance(4s);
  set_sessions(2);
  Lines pass{
      "emit compute://sessions [{\"session_id\":\"s1\",\"viewer\":\"Ada\",\"since_unix_ms\":1700000000000},"
      "{\"session_id\":\"s2\",\"viewer\":null,\"since_unix_ms\":1700000000001}]"};
  pass.insert(pass.end(), full_pill_.begin(), full_pill_.end());
  ASSERT_TRUE(shell_reaches(pass));
  // Due 6 s after the second change, not 2 s from now as the first one's was.
  expect_shrink_in(kIndicatorShrinkDelay);
  clock_->advance(kIndicatorShrinkDelay);
  ASSERT_TRUE(shell_reaches(dot_));
}

TEST_F(LiveSessionsTaskTest, AViewerNameThatIsNotUtf8IsShownWithAReplacementCharacter) {
  spawn_live_sessions_task(context_, clock_);
  ASSERT_TRUE(shell_reaches({"emit compute://sessions []", "hide indicator"}));
  supervisor_->live_sessions()->sessions.send({{"s1", std::string("Ad\xe1"), 1'700'000'000'000}});
  Lines pass{
      "emit compute://sessions "
      "[{\"session_id\":\"s1\",\"viewer\":\"Ad\xef\xbf\xbd\",\"since_unix_ms\":1700000000000}]"};
  pass.insert(pass.end(), full_pill_.begin(), full_pill_.end());
  ASSERT_TRUE(shell_reaches(pass));
  // The task goes on: the list's end hides the indicator.
  supervisor_->live_sessions()->sessions.send({});
  ASSERT_TRUE(shell_reaches({"emit compute://sessions []", "hide indicator"}));
}

}  // namespace
}  // namespace velkor::app::test
