/*
 * Checks the estimator state that transport feedback drives. A report updates the counters and the
 * sent and acked windows, its received packets are grouped by send time, and the delay changes
 * between groups give a trend that is judged against an adapting threshold; the result steps the
 * delay-based rate. The published value then combines that rate with the loss-based one. The tests
 * work on BweState directly and pass in all times, so no real waiting is involved. They also write
 * its public fields to begin from a chosen state.
 */
#include "server/congestion/shared_bwe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bwe_test_support.h"

namespace velkor::server {
namespace {

using namespace std::chrono_literals;
using bwe_test::kT0;
using bwe_test::lost;
using bwe_test::received;

// Feeds `groups` one-packet groups sent 10 ms apart whose queueing delay grows by `growth_us` per
// group, five groups per report, reports handled 50 ms apart from `now`; answers the next send time.
struct QueueScript {
  // Tests choose the growth; the other fields carry on between calls of run, so reports can be
  // added one at a time without breaking the trend. With 2,000 the groups' delays are 0, 2 ms, 4
  // ms and so on.
  std::int64_t growth_us = 0;
  std::int64_t next_send_us = 0;
  std::int64_t queue_us = 0;
  BweState::Instant now = kT0;

  void run(BweState& bwe, int reports, std::uint32_t size = 1200) {
    for (int r = 0; r < reports; ++r) {
      std::vector<webrtc::TwccPacketResult> batch;
      for (int g = 0; g < 5; ++g) {
        // The added second is a fixed offset that drops out of the differences between groups and
        // keeps arrivals positive when a draining script takes queue_us below zero. Sends 10 ms
        // apart are past the 5 ms a group may span, so each packet forms its own group.
        batch.push_back(received(next_send_us, next_send_us + 1'000'000 + queue_us, size));
        next_send_us += 10'000;
        queue_us += growth_us;
      }
      bwe.on_feedback(now, batch);
      // Five sends of 10 ms make 50 ms, so the report times keep pace with the send times.
      now += 50ms;
    }
  }
};

TEST(SharedBweFeedback, ReportsWithoutReceivedPacketsOnlyCountAndFillTheSentWindow) {
  BweState bwe(2'000'000);
  // A report without any packets counts as empty too, just like the next one, which holds only
  // lost packets.
  bwe.on_feedback(kT0, {});
  bwe.on_feedback(kT0 + 1s, std::vector{lost(0, 1000), lost(150'000, 1000)});
  EXPECT_EQ(bwe.feedback_count, 2u);
  EXPECT_EQ(bwe.empty_feedback_count, 2u);
  EXPECT_EQ(bwe.result_count, 2u);
  EXPECT_EQ(bwe.received_count, 0u);
  EXPECT_FALSE(bwe.delay_active);
  EXPECT_EQ(bwe.delay_estimate_bps, 2'000'000.0);
  EXPECT_EQ(bwe.state, RateControlState::Hold);
  // 2000 bytes over 150 ms.
  ASSERT_TRUE(bwe.sent_bitrate().has_value());
  EXPECT_NEAR(*bwe.sent_bitrate(), 2000 * 8 / 0.15, 1e-6);
  EXPECT_FALSE(bwe.acked_bitrate().has_value());

  // A packet flagged received without an arrival time counts as lost.
  webrtc::TwccPacketResult flagged = lost(200'000, 1000);
  flagged.received = true;
  bwe.on_feedback(kT0 + 2s, std::vector{flagged});
  EXPECT_EQ(bwe.empty_feedback_count, 3u);
  EXPECT_FALSE(bwe.delay_active);
}

TEST(SharedBweFeedback, WindowsKeepHalfASecondAndCapPacketSizes) {
  BweState bwe(2'000'000);
  // 100 kB packets count as 65,535 bytes; the packet at 0 falls out when one arrives 500,001 µs later.
  bwe.on_feedback(kT0, std::vector{received(0, 0, 100'000), received(400'000, 400'000, 1000),
                                   received(500'001, 500'001, 1000)});
  ASSERT_TRUE(bwe.acked_bitrate().has_value());
  // Only the two small packets are left, 100,001 µs apart, which gives just under 160,000 bps.
  EXPECT_NEAR(*bwe.acked_bitrate(), 2000 * 8 * 1e6 / 100'001, 1e-6);
  // At exactly 500,000 µs the first packet still counts: 66,535 bytes over half a second are
  // 1,064,560 bps.
  BweState kept(2'000'000);
  kept.on_feedback(kT0, std::vector{received(0, 0, 100'000), received(500'000, 500'000, 1000)});
  EXPECT_NEAR(*kept.acked_bitrate(), (65'535 + 1000) * 8 * 1e6 / 500'000, 1e-6);
}

TEST(SharedBweFeedback, PacketGroupsFollowSendTimes) {
  struct Case {
    const char* name;
    std::vector<webrtc::TwccPacketResult> packets;
    // The triple holds the arrival of the latest-sent packet, the first send time and the latest
    // send time. A packet sent before the latest one changes none of them, even if it arrived
    // last.
    PacketGroup expected;
  };
  const Case cases[] = {
      {"five ms after the first joins",
       {received(0, 1'000, 100), received(5'000, 7'000, 100)},
       {7'000, 0, 5'000}},
      {"earlier than the first joins",
       {received(0, 1'000, 100), received(-3'000, 7'000, 100)},
       {1'000, 0, 0}},
      {"earlier than the latest joins unchanged",
       {received(0, 1'000, 100), received(4'000, 4'000, 100), received(2'000, 9'000, 100)},
       {4'000, 0, 4'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BweState bwe(2'000'000);
    bwe.on_feedback(kT0, c.packets);
    EXPECT_EQ(bwe.current_group(), c.expected);
  }

  BweState bwe(2'000'000);
  // 5,001 µs after the group's first send is one too many, so a new group opens. A delta needs two
  // finished groups, and here only one is finished. The next report finishes two more, hence two
  // deltas: in general, two fewer than the groups begun.
  bwe.on_feedback(kT0, std::vector{received(0, 1'000, 100), received(5'001, 6'000, 100)});
  EXPECT_EQ(bwe.current_group(), (PacketGroup{6'000, 5'001, 5'001}));
  EXPECT_EQ(bwe.num_deltas, 0u);
  bwe.on_feedback(kT0, std::vector{received(10'002, 11'000, 100), received(15'003, 16'000, 100)});
  EXPECT_EQ(bwe.num_deltas, 2u);
}

TEST(SharedBweFeedback, ArrivalTimesUnwrapAcrossTheReferenceTimePeriod) {
  // The reference time in transport feedback is a 24-bit count of 64 ms units, so arrival times
  // start over after about 12.4 days.
  constexpr std::int64_t kPeriod = (std::int64_t{1} << 24) * 64'000;
  BweState bwe(2'000'000);
  // The first arrival ever is taken modulo the period.
  bwe.on_feedback(kT0, std::vector{received(0, kPeriod + kPeriod - 1'000, 100)});
  EXPECT_EQ(bwe.current_group()->arrival_us, kPeriod - 1'000);
  // Send times stay within 5 ms of the first packet, so all three packets share one group, whose
  // arrival is that of the latest-sent packet. This makes each unwrapped time visible: 500 after
  // kPeriod - 1,000 is read as 1,500 µs onward, not as almost a whole period back.
  bwe.on_feedback(kT0, std::vector{received(2'000, 500, 100)});
  EXPECT_EQ(bwe.current_group()->arrival_us, kPeriod + 500);
  // A small step back stays a step back.
  bwe.on_feedback(kT0, std::vector{received(4'000, kPeriod - 200, 100)});
  EXPECT_EQ(bwe.current_group()->arrival_us, kPeriod - 200);
}

TEST(SharedBweFeedback, DetectorFollowsTheQueueingDelayTrend) {
  struct Case {
    const char* name;
    std::int64_t growth_us;
    BandwidthUsage hypothesis;
    RateControlState state;
  };
  // An overuse ends in Hold because the decrease is a single step, after which the controller
  // holds. A draining queue also holds, and only normal use increases.
  const Case cases[] = {
      {"growing queue", 2'000, BandwidthUsage::Overuse, RateControlState::Hold},
      {"steady queue", 0, BandwidthUsage::Normal, RateControlState::Increase},
      {"draining queue", -2'000, BandwidthUsage::Underuse, RateControlState::Hold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BweState bwe(2'000'000);
    QueueScript script{c.growth_us};
    // 18 group deltas: no detection yet, every report steps the controller as normal use.
    script.run(bwe, 4);
    EXPECT_EQ(bwe.num_deltas, 18u);
    EXPECT_EQ(bwe.hypothesis, BandwidthUsage::Normal);
    EXPECT_EQ(bwe.state, RateControlState::Increase);
    // Ten more groups bring the deltas to 28, by which time the detector has judged the trend.
    script.run(bwe, 2);
    EXPECT_EQ(bwe.hypothesis, c.hypothesis);
    EXPECT_EQ(bwe.state, c.state);
    EXPECT_GE(bwe.threshold_ms, 6.0);
    EXPECT_LE(bwe.threshold_ms, 600.0);
  }
}

TEST(SharedBweFeedback, ThresholdAdaptsWithinItsBoundsAndIgnoresOutliers) {
  BweState steady(2'000'000);
  QueueScript flat{0};
  // With no trend the threshold sinks from its initial 12.5 ms and stops at the lower bound of 6
  // ms within this second of reports.
  flat.run(steady, 20);
  EXPECT_EQ(steady.threshold_ms, 6.0);

  // A delay jump far beyond the threshold leaves it where it was.
  BweState jumpy(2'000'000);
  QueueScript steep{20'000};
  steep.run(jumpy, 6);
  EXPECT_EQ(jumpy.hypothesis, BandwidthUsage::Overuse);
  EXPECT_EQ(jumpy.threshold_ms, 12.5);
}

TEST(SharedBweFeedback, OveruseDecreasesAtMostEvery200Ms) {
  BweState bwe(2'000'000);
  QueueScript script{2'000};
  // Reports are added singly so that the loop stops at the first overuse, while the estimate still
  // shows the decrease made there. A fixed count could run on into later steps.
  for (int i = 0; i < 20 && bwe.hypothesis != BandwidthUsage::Overuse; ++i) script.run(bwe, 1);
  ASSERT_EQ(bwe.hypothesis, BandwidthUsage::Overuse);
  const auto acked = bwe.acked_bitrate();
  ASSERT_TRUE(acked.has_value());
  EXPECT_DOUBLE_EQ(bwe.delay_estimate_bps, 0.85 * *acked);
  EXPECT_EQ(bwe.capacity_guess, acked);

  // 150 ms later, still overusing: hold only.
  bwe.delay_estimate_bps = 5'000'000;
  // run has already moved the time 50 ms past the last report, so 100 ms more puts the next one
  // 150 ms after the decrease. The 5,000,000 is a marker: a decrease would replace it with 0.85
  // times the acked rate.
  script.now += 100ms;
  script.run(bwe, 1);
  ASSERT_EQ(bwe.hypothesis, BandwidthUsage::Overuse);
  EXPECT_EQ(bwe.delay_estimate_bps, 5'000'000);
  EXPECT_EQ(bwe.state, RateControlState::Hold);

  // 200 ms after the decrease the next one comes.
  script.run(bwe, 1);
  ASSERT_EQ(bwe.hypothesis, BandwidthUsage::Overuse);
  EXPECT_DOUBLE_EQ(bwe.delay_estimate_bps, 0.85 * *bwe.acked_bitrate());
}

// Growth is 8 % per second, or 24,000 bps per second near the remembered capacity: half a second
// gives 1,039,230 or 1,012,000 from 1,000,000. In the quarter case 12,000,000 / 4 is 3,000,000,
// above the 2,000,000 acked, so the estimate stays. In the capped case 2,950,000 x 1.08 would be
// 3,186,000, but 1.5 x 2,000,000 limits it to 3,000,000.
TEST(SharedBweFeedback, RateControlSteps) {
  struct Case {
    const char* name;
    double estimate;
    std::optional<double> capacity_guess;
    std::uint64_t start_bps;
    std::uint32_t packet_size;  // two packets 100 ms apart at the first step give the acked rate
    std::chrono::milliseconds step;
    double expected;
    std::optional<double> expected_guess;
  };
  // Two 12,500-byte packets 100 ms apart: 2 Mbit/s acked.
  const Case cases[] = {
      {"multiplicative without an acked rate", 1'000'000, std::nullopt, 1'000'000, 0, 500ms,
       1'000'000 * std::pow(1.08, 0.5), std::nullopt},
      {"a step counts at most one second", 1'000'000, std::nullopt, 1'000'000, 0, 3000ms, 1'080'000,
       std::nullopt},
      {"no growth below a quarter of the configured rate", 1'000'000, std::nullopt, 12'000'000, 12'500, 500ms,
       1'000'000, std::nullopt},
      {"capped at 1.5 times the acked rate", 2'950'000, std::nullopt, 1'000'000, 12'500, 1000ms, 3'000'000,
       std::nullopt},
      {"linear near the remembered capacity", 1'000'000, 1'050'000, 1'000'000, 0, 500ms, 1'012'000,
       1'050'000},
      {"an acked rate past the capacity forgets it", 1'000'000, 1'500'000, 1'000'000, 12'500, 500ms,
       1'000'000 * std::pow(1.08, 0.5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BweState bwe(c.start_bps);
    bwe.delay_estimate_bps = c.estimate;
    bwe.capacity_guess = c.capacity_guess;
    // The first normal step after activation only starts the clock.
    bwe.on_feedback(kT0, std::vector{received(0, 0, c.packet_size)});
    EXPECT_EQ(bwe.delay_estimate_bps, c.estimate);
    EXPECT_EQ(bwe.state, RateControlState::Increase);
    // The second packet is sent 1 ms after the first and joins its group, so no delta arises and
    // the detector stays at normal. The change in the estimate is then due to the rate step alone.
    bwe.on_feedback(kT0 + c.step,
                    std::vector{received(1'000, c.packet_size ? 100'000 : 1'000, c.packet_size)});
    EXPECT_NEAR(bwe.delay_estimate_bps, c.expected, 1e-6);
    EXPECT_EQ(bwe.capacity_guess, c.expected_guess);
  }
}

TEST(SharedBweFeedback, EstimatesNeverFallBelowTheFloor) {
  // One-byte packets: the acked rate is far below the floor, and so is 0.85 times it.
  BweState bwe(20'000);
  QueueScript script{2'000};
  for (int i = 0; i < 30; ++i) {
    // One byte per 10 ms is about 800 bps acked, so a decrease would go to roughly 680 bps if the
    // 10,000 bps floor did not catch it.
    script.run(bwe, 1, 1);
    EXPECT_GE(bwe.delay_estimate_bps, 10'000.0);
  }
  EXPECT_EQ(bwe.hypothesis, BandwidthUsage::Overuse);
  EXPECT_EQ(bwe.delay_estimate_bps, 10'000.0);
}

TEST(SharedBweFeedback, ResetReturnsEverythingToTheStart) {
  BweState bwe(2'000'000);
  QueueScript script{2'000};
  // Eight reports are enough for an overuse, so the detector, the threshold and the capacity guess
  // have moved before the reset.
  script.run(bwe, 8);
  bwe.loss_estimate_bps = 1;
  bwe.reset(3'000'000);
  const BweState fresh(3'000'000);
  // Comparing the debug lines covers all the values they print at once. The current group is not
  // among them and is checked separately.
  EXPECT_EQ(bwe.debug_line(), fresh.debug_line());
  EXPECT_FALSE(bwe.current_group().has_value());
  // The first report after a reset starts grouping and the rate clock afresh.
  bwe.on_feedback(script.now, std::vector{received(0, 0, 100)});
  EXPECT_EQ(bwe.delay_estimate_bps, 3'000'000.0);
  // The script had already sent up to 390 ms, so a packet sent at 0 can form this group only if
  // the old one is gone.
  EXPECT_EQ(bwe.current_group(), (PacketGroup{0, 0, 0}));
}

// Fractions are cut, so 3,000,000.7 is published as 3,000,000. The loss estimate may be NaN: the
// delay estimate then stands alone if active, and otherwise the 10,000 bps floor is published. A
// value past the 64-bit range gives the largest integer instead of an out-of-range conversion.
TEST(SharedBwePublished, TakesTheSmallerEstimateOnceActive) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    bool delay_active;
    double delay;
    double loss;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"inactive follows the loss estimate", false, 1'000'000, 3'000'000.7, 3'000'000},
      {"active takes the smaller", true, 1'000'000.9, 3'000'000, 1'000'000},
      {"active with a lower loss estimate", true, 5'000'000, 3'000'000, 3'000'000},
      {"a missing loss estimate leaves the delay estimate", true, 2'000'000, kNaN, 2'000'000},
      {"nothing below the floor", true, 0, 3'000'000, 10'000},
      {"inactive without a loss estimate", false, 2'000'000, kNaN, 10'000},
      {"saturates", false, 0, 1e30, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BweState bwe(1'000'000);
    bwe.delay_active = c.delay_active;
    bwe.delay_estimate_bps = c.delay;
    bwe.loss_estimate_bps = c.loss;
    EXPECT_EQ(bwe.published_bps(), c.expected);
  }
  // Also right after a reset below the floor.
  EXPECT_EQ(BweState(5'000).published_bps(), 10'000u);
}

TEST(SharedBwePublished, DebugLineLabelsEveryValue) {
  BweState bwe(2'400'000);
  EXPECT_EQ(
      bwe.debug_line(),
      "published=2400000 delay_active=false A=2400000 state=Hold capacity_guess=None As=2400000 acked=None "
      "sent=None hypothesis=Normal trend=0.0000 threshold_ms=12.50 num_deltas=0 fb=0/0 empty deltas=0 "
      "matched=0");
  // This lost packet enters the sent window but not the acked one, and makes the report the one
  // empty of two, shown as fb=1/2.
  bwe.on_feedback(kT0, std::vector{lost(0, 1000)});
  bwe.on_feedback(kT0,
                  std::vector{received(0, 0, 1250), received(200'000, 100'000, 1250), lost(250'000, 500)});
  bwe.capacity_guess = 2'250'000;
  // Sent is 4,000 bytes over 250 ms, 128,000 bps; acked is 2,500 bytes over 100 ms, 200,000 bps.
  // The label deltas counts the packet results, four here, and matched the received ones, while
  // num_deltas counts differences between groups and is 0 with only two groups begun.
  EXPECT_EQ(bwe.debug_line(),
            "published=2400000 delay_active=true A=2400000 state=Increase capacity_guess=Some(2250000.0) "
            "As=2400000 acked=Some(200000.0) sent=Some(128000.0) hypothesis=Normal trend=0.0000 "
            "threshold_ms=12.50 num_deltas=0 fb=1/2 empty deltas=4 matched=2");
}

}  // namespace
}  // namespace velkor::server
