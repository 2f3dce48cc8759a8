/*
 * Checks how the quality controller turns the published bandwidth estimate into bitrate commands
 * for desktop capture, and how it handles keyframe requests, encoder changes and several viewers
 * sharing one encoder. The controller tests run its steps on the fixture's runtime, move time by
 * hand and read the outcome from the capture channel, the estimator and captured log lines.
 * Reading the channel empties it, so a test drains the creation command before the step it wants
 * to judge. Creating a controller resets the shared estimator, so estimates are set after make.
 * Loggers are shared by name, so changed levels are put back.
 */
#include "server/congestion/quality_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bwe_test_support.h"
#include "common/log.h"
#include "controller_test_support.h"
#include "support/capture_test_support.h"
#include "testing/eventually.h"

namespace velkor::server {
namespace {

using namespace std::chrono_literals;
using capture_test::lines_starting_with;
using controller_test::ControllerFixture;
using controller_test::Rate;

// 1920 x 1080 at 30 frames per second.
constexpr std::uint64_t kFullHd30 = 62'208'000;

using QualityControllerTest = ControllerFixture;

// The ceiling in kbps is the pixel rate times bits per pixel, over 1000: 0.15 bits for
// openh264enc, av1enc and vp9enc, 0.25 for the other names here. 62,208,000 x 0.15 / 1000 is
// 9331.2, cut to 9331; at 0.25 it is 15552. The name has to match whole, so openh264enc-like gets
// 0.25, and a result too large for 32 bits is held at the largest value.
TEST(EncoderCeiling, FollowsThePixelRateAndTheEncoder) {
  struct Case {
    const char* encoder;
    std::uint64_t pixel_rate;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"openh264enc", kFullHd30, 9331},
      {"av1enc", kFullHd30, 9331},
      {"vp9enc", 27'648'000, 4147},
      {"x264enc", kFullHd30, 15552},
      {"openh264enc-like", kFullHd30, 15552},
      {"x264enc", 0, 0},
      {"x264enc", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    EXPECT_EQ(encoder_ceiling_kbps(c.encoder, c.pixel_rate), c.expected);
  }
}

// The start is the lower of 12000 kbps and the encoder's ceiling; the peak is that ceiling held
// between 1500 and 60000. For vp9enc, 5,333,334 x 0.15 / 1000 gives a ceiling of 800, while a
// pixel rate of 10^12 at 0.25 would give 250,000,000 and is cut to 60000.
TEST_F(QualityControllerTest, CreationStartsAtTheEncodersRateAndResetsTheEstimator) {
  struct Case {
    const char* encoder;
    std::uint64_t pixel_rate;
    std::uint32_t start;
    std::uint32_t peak;
  };
  const Case cases[] = {
      {"openh264enc", kFullHd30, 9331, 9331},
      {"x264enc", kFullHd30, 12000, 15552},
      // A ceiling below the minimum starts below it; the peak never goes below the minimum.
      {"vp9enc", 5'333'334, 800, 1500},
      {"x264enc", 1'000'000'000'000, 12000, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    {
      // Both values are spoiled so that the checks below pass only if creation rewrites them. The
      // block gives the estimator back before make, because creation writes to it from the
      // runtime.
      auto bwe = bwe_.lock();
      bwe->loss_estimate_bps = 1;
      bwe->delay_active = true;
    }
    auto controller = make(c.encoder, c.pixel_rate);
    EXPECT_EQ(controller.current_kbps(), c.start);
    EXPECT_EQ(controller.ceiling_kbps(), c.peak);
    EXPECT_EQ(take_bitrates(), (std::vector<Rate>{{c.start, c.peak}}));
    auto bwe = bwe_.lock();
    EXPECT_EQ(bwe->start_bitrate_bps, std::uint64_t{c.start} * 1000);
    EXPECT_EQ(bwe->loss_estimate_bps, c.start * 1000.0);
    EXPECT_FALSE(bwe->delay_active);
  }
}

// A tick aims for 95 % of the published estimate, held between 1500 kbps and the ceiling:
// 10,000,000 bps gives 9500. 5,200,000 gives 4940, only 2.9 % over 4800, so nothing is sent, and
// 5,263,158 rounds down to the current 5000. An estimate of 0 is published as 10,000 bps, which
// the minimum lifts to 1500.
TEST_F(QualityControllerTest, TicksFollowThePublishedEstimate) {
  struct Case {
    const char* name;
    std::uint64_t published;
    std::uint32_t current;
    // The grace period for decreases runs from creation, the one-second spacing of increases from
    // the last change, so a case sets the two ages apart. The spacing does not hold back a
    // decrease: one goes out 100 ms after a change.
    std::chrono::milliseconds since_creation;
    std::chrono::milliseconds since_change;
    std::optional<std::uint32_t> sent;
    std::string line;  // the controller's line about the tick, if any
  };
  const Case cases[] = {
      {"a large step up", 10'000'000, 5000, 3000ms, 3000ms, 9500,
       "bitrate up: 5000 → 9500 kbps (estimate 10000000 bps)"},
      {"a step up under 5 %", 5'200'000, 4800, 3000ms, 3000ms, std::nullopt, ""},
      {"a step up within a second of the last change", 10'000'000, 5000, 3000ms, 900ms, std::nullopt, ""},
      {"held to the ceiling", 100'000'000, 5000, 3000ms, 3000ms, 15552,
       "bitrate up: 5000 → 15552 kbps (estimate 100000000 bps)"},
      {"down within the grace period", 2'000'000, 5000, 1000ms, 1000ms, std::nullopt,
       "grace period: holding 5000 kbps (estimator wants 1900)"},
      {"down after the grace period", 2'000'000, 5000, 3000ms, 100ms, 1900,
       "bitrate down: 5000 → 1900 kbps (estimate 2000000 bps)"},
      {"an estimate under the floor", 0, 5000, 3000ms, 100ms, 1500,
       "bitrate down: 5000 → 1500 kbps (estimate 10000 bps)"},
      {"no change", 5'263'158, 5000, 3000ms, 3000ms, std::nullopt, ""},
  };
  common::logger(kQualityControllerTarget)->set_level(spdlog::level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = make("x264enc", kFullHd30);
    // Splitting the wait around the command gives both ages. For 3000 ms and 900 ms the clock
    // moves 2100 ms, the command sets the current rate, and another 900 ms pass before the tick.
    clock_->advance(c.since_creation - c.since_change);
    run(controller.send_bitrate_command(clock_->now(), c.current));
    clock_->advance(c.since_change);
    (void)take_bitrates();
    set_published(c.published);

    common::LogCapture log;
    run(controller.quality_tick(clock_->now()));
    const auto lines = log.lines();
    std::vector<std::string> said;
    for (const auto& line : lines) {
      if (line.target == kQualityControllerTarget) said.push_back(line.text);
    }
    EXPECT_EQ(said, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    const auto sent = take_bitrates();
    if (c.sent) {
      EXPECT_EQ(sent, (std::vector<Rate>{{*c.sent, 15552}}));
      EXPECT_EQ(controller.current_kbps(), *c.sent);
      EXPECT_EQ(bwe_.lock()->start_bitrate_bps, std::uint64_t{*c.sent} * 1000);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(controller.current_kbps(), c.current);
    }
  }
  common::logger(kQualityControllerTarget)->set_level(spdlog::level::info);
}

// The start is 800 kbps, and 95 % of its 800,000 bps estimate asks for only 760, which the minimum
// lifts to 1500. That step still waits out the second after creation: nothing at 999 ms, the
// command at 1000 ms.
TEST_F(QualityControllerTest, AStartBelowTheMinimumRisesToItAfterASecond) {
  auto controller = make("vp9enc", 5'333'334);
  (void)take_bitrates();
  clock_->advance(999ms);
  run(controller.quality_tick(clock_->now()));
  EXPECT_TRUE(take_bitrates().empty());
  clock_->advance(1ms);
  run(controller.quality_tick(clock_->now()));
  EXPECT_EQ(take_bitrates(), (std::vector<Rate>{{1500, 1500}}));
}

TEST_F(QualityControllerTest, OvershootIsReportedAtMostEveryFiveSeconds) {
  auto controller = make("x264enc", kFullHd30);
  run(controller.send_bitrate_command(clock_->now(), 2000));
  // 30,000 bytes sent within 100 ms: 2.4 Mbit/s on the wire.
  bwe_.lock()->on_feedback(clock_->now(),
                           std::vector{bwe_test::lost(0, 15'000), bwe_test::lost(100'000, 15'000)});
  // 95 % of this estimate rounds down to 2000 kbps, so the first ticks leave the target where the
  // command put it.
  set_published(2'105'264);

  common::LogCapture log;
  clock_->advance(499ms);
  run(controller.quality_tick(clock_->now()));
  EXPECT_EQ(lines_starting_with(log, kQualityControllerTarget, "encoder overshoot"), 0u);
  clock_->advance(101ms);
  run(controller.quality_tick(clock_->now()));
  EXPECT_TRUE(log.contains("encoder overshoot: 2400 kbps on the wire against a 2000 kbps target",
                           kQualityControllerTarget));
  // The wire rate is measured over the packets' send times, not the clock, so 2400 kbps still
  // stands seconds later without new feedback. The silence here comes from the report limit alone.
  clock_->advance(2s);
  run(controller.quality_tick(clock_->now()));
  EXPECT_EQ(lines_starting_with(log, kQualityControllerTarget, "encoder overshoot"), 1u);

  run(controller.send_bitrate_command(clock_->now(), 1500));
  // The first report came at 600 ms; 2 s and 3 s more make exactly five seconds since then, so the
  // next one is due.
  clock_->advance(3s);
  run(controller.quality_tick(clock_->now()));
  EXPECT_TRUE(
      log.contains("encoder overshoot: 2400 kbps on the wire against a 1500 kbps target (at the floor)",
                   kQualityControllerTarget));
}

// PLI and FIR requests share one limit, which runs from the last request let through. The first
// goes out at 0 ms; the one at 300 ms is dropped and does not restart the second, so the one at
// 1000 ms goes out too.
TEST_F(QualityControllerTest, KeyframeRequestsGoStraightToCaptureAtMostOnceASecond) {
  common::logger(kQualityControllerTarget)->set_level(spdlog::level::debug);
  auto controller = make("x264enc", kFullHd30);
  (void)take_bitrates();
  common::LogCapture log;
  run(controller.request_keyframe(true, false));
  clock_->advance(300ms);
  run(controller.request_keyframe(false, true));
  clock_->advance(700ms);
  run(controller.request_keyframe(true, true));
  EXPECT_EQ(take_keyframes(), 2u);
  EXPECT_TRUE(log.contains("keyframe requested via RTCP (PLI: true, FIR: false)", kQualityControllerTarget));
  EXPECT_TRUE(
      log.contains("keyframe request rate-limited (PLI: false, FIR: true)", kQualityControllerTarget));
  EXPECT_TRUE(log.contains("keyframe requested via RTCP (PLI: true, FIR: true)", kQualityControllerTarget));
  common::logger(kQualityControllerTarget)->set_level(spdlog::level::info);
}

// The new rate is the notice's rate held between 1500 kbps and the new encoder's ceiling: 30000 is
// cut to 4147 for vp9enc, and 1000 is raised to 1500 for x264enc. The 12000 in both lines is the
// rate the controller was created with.
TEST_F(QualityControllerTest, ResetTakesTheNewEncodersCeiling) {
  struct Case {
    EncoderChangeNotice notice;
    std::uint32_t rate;
    std::uint32_t peak;
    std::string line;
  };
  const Case cases[] = {
      {{"vp9enc", 27'648'000, 30000},
       4147,
       4147,
       "quality controller reset: 12000 → 4147 kbps (encoder_max: Some(4147))"},
      {{"x264enc", kFullHd30, 1000},
       1500,
       15552,
       "quality controller reset: 12000 → 1500 kbps (encoder_max: Some(15552))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice.encoder);
    auto controller = make("x264enc", kFullHd30);
    (void)take_bitrates();
    bwe_.lock()->delay_active = true;
    common::LogCapture log;
    run(controller.reset(c.notice));
    EXPECT_EQ(take_bitrates(), (std::vector<Rate>{{c.rate, c.peak}}));
    EXPECT_EQ(controller.encoder_max_kbps(), encoder_ceiling_kbps(c.notice.encoder, c.notice.pixel_rate));
    EXPECT_TRUE(log.contains(c.line, kQualityControllerTarget));
    auto bwe = bwe_.lock();
    EXPECT_FALSE(bwe->delay_active);
    EXPECT_EQ(bwe->loss_estimate_bps, c.rate * 1000.0);
    EXPECT_EQ(bwe->start_bitrate_bps, std::uint64_t{c.rate} * 1000);
  }
}

// A failed send does not undo the controller's own state: the current rate becomes 3000 although
// capture gets no command.
TEST_F(QualityControllerTest, AClosedCaptureChannelIsLoggedAndTheControllerGoesOn) {
  auto controller = make("x264enc", kFullHd30);
  (void)take_bitrates();
  capture_rx_.close();
  common::LogCapture log;
  run(controller.send_bitrate_command(clock_->now(), 3000));
  run(controller.request_keyframe(true, false));
  EXPECT_EQ(controller.current_kbps(), 3000u);
  EXPECT_TRUE(log.contains("failed to send bitrate command: channel closed", kQualityControllerTarget));
  EXPECT_TRUE(log.contains("failed to send keyframe request: channel closed", kQualityControllerTarget));
  // The attempt still counts for the rate limit.
  clock_->advance(500ms);
  run(controller.request_keyframe(true, false));
  // The request at 500 ms is stopped by the limit before it reaches the closed channel, so only
  // the first one leaves a failure line.
  EXPECT_EQ(lines_starting_with(log, kQualityControllerTarget, "failed to send keyframe"), 1u);
}

// The second is counted from the tick at 0 ms even though its line was switched off. That is why
// 999 ms gives nothing, 1000 ms gives one line, and another tick at the same time adds none.
TEST_F(QualityControllerTest, EstimatorLineComesAtMostOnceASecondWhenAsked) {
  auto controller = make("x264enc", kFullHd30);
  const auto bwe_log = common::logger(common::kBweTarget);
  common::LogCapture log;
  // Not asked for: nothing, though the second still counts.
  run(controller.quality_tick(clock_->now()));
  bwe_log->set_level(spdlog::level::debug);
  clock_->advance(999ms);
  run(controller.quality_tick(clock_->now()));
  EXPECT_EQ(lines_starting_with(log, common::kBweTarget, "bwe "), 0u);
  clock_->advance(1ms);
  run(controller.quality_tick(clock_->now()));
  run(controller.quality_tick(clock_->now()));
  bwe_log->set_level(spdlog::level::info);
  EXPECT_EQ(lines_starting_with(log, common::kBweTarget, "bwe "), 1u);
  EXPECT_TRUE(log.contains("bwe " + bwe_.lock()->debug_line(), common::kBweTarget));
}

// Target and peak are each the minimum over the live controllers, taken separately, so a command
// can mix two viewers. After the fast one drops to 4000, the target is its own and the 9331 peak
// is still the slow one's. Passing arbiter_ matters: without it make gives each controller an
// arbiter of its own.
TEST_F(QualityControllerTest, TheEncoderGetsTheLowestRateOfTheLiveConnections) {
  auto fast = make("x264enc", kFullHd30, arbiter_);
  EXPECT_EQ(take_bitrates(), (std::vector<Rate>{{12000, 15552}}));
  auto slow = make("openh264enc", kFullHd30, arbiter_);
  EXPECT_EQ(take_bitrates(), (std::vector<Rate>{{9331, 9331}}));
  // The faster viewer's own changes do not lift the encoder past the slower one.
  run(fast.send_bitrate_command(clock_->now(), 11000));
  EXPECT_EQ(take_bitrates(), (std::vector<Rate>{{9331, 9331}}));
  run(fast.send_bitrate_command(clock_->now(), 4000));
  EXPECT_EQ(take_bitrates(), (std::vector<Rate>{{4000, 9331}}));

  // A viewer that leaves without holding the others down changes nothing.
  {
    auto extra = make("x264enc", kFullHd30, arbiter_);
    EXPECT_EQ(take_bitrates(), (std::vector<Rate>{{4000, 9331}}));
  }
  // The slow viewer leaves: the encoder may take the fast viewer's ceiling.
  { auto gone = std::move(slow); }
  std::vector<Rate> after_leaving;
  // The update after a departure need not be in the channel when the destructor returns, so the
  // test polls and keeps what each drain takes out.
  EXPECT_TRUE(testing::eventually([&] {
    auto more = take_bitrates();
    after_leaving.insert(after_leaving.end(), more.begin(), more.end());
    return !after_leaving.empty();
  }));
  // The exact match also shows that the departure of extra sent no command ahead of this one.
  EXPECT_EQ(after_leaving, (std::vector<Rate>{{4000, 15552}}));
  EXPECT_EQ(arbiter_->lowest()->peak_kbps, 15552u);
}

}  // namespace
}  // namespace velkor::server
