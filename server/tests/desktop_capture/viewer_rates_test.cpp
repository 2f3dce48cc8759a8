/*
 * Turns wire frame rates into applied ones through a table of inputs, comparing both the result
 * and the number of log lines, then checks that a configuration claim can be taken by one side
 * only. ScreenConf and SetFramerate rates go through separate functions that share the ceiling of
 * 60.
 */
#include "desktop_capture/viewer_rates.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "server/desktop_capture/desktop_capture.h"

namespace velkor::server {
namespace {

struct ViewerRateCase {
  bool set_framerate;  // else ScreenConf's rate
  std::uint32_t wire;
  std::expected<std::uint32_t, std::string> applied;
  bool warned;
};

// SetFramerate's wire value is read as signed: 2147483648 becomes -2147483648 and is refused,
// while 2147483647 is still positive and held at 60. ScreenConf's is not, so 4294967295 is merely
// held at 60.
TEST(ViewerRates, refuse_zero_and_negative_rates_and_hold_the_rest_at_sixty) {
  const std::vector<ViewerRateCase> cases{
      {false, 0, std::unexpected("received ScreenConf with rate=0, ignoring"), false},
      {false, 1, 1, false},
      {false, 60, 60, false},
      {false, 61, 60, true},
      {false, 4'294'967'295U, 60, true},
      {true, 0, std::unexpected("received SetFramerate with rate=0, ignoring"), false},
      {true, static_cast<std::uint32_t>(-5), std::unexpected("received SetFramerate with rate=-5, ignoring"),
       false},
      {true, 2'147'483'648U, std::unexpected("received SetFramerate with rate=-2147483648, ignoring"), false},
      {true, 30, 30, false},
      {true, 10'000, 60, true},
      {true, 2'147'483'647U, 60, true},
  };
  for (const ViewerRateCase& c : cases) {
    common::LogCapture logs;
    const auto applied = c.set_framerate ? set_framerate_rate(c.wire) : screen_conf_rate(c.wire);
    EXPECT_EQ(applied, c.applied) << c.set_framerate << " " << c.wire;
    // Only lowering a rate logs; a refusal travels in the returned text.
    EXPECT_EQ(logs.lines().size(), c.warned ? 1U : 0U) << c.set_framerate << " " << c.wire;
  }
}

TEST(ConfigureClaimTest, exactly_one_side_wins_the_claim) {
  ConfigureClaim applied;
  EXPECT_TRUE(applied.try_apply());
  EXPECT_FALSE(applied.try_abandon());
  EXPECT_EQ(applied.state(), ConfigureClaim::kApplying);
  ConfigureClaim abandoned;
  EXPECT_TRUE(abandoned.try_abandon());
  EXPECT_FALSE(abandoned.try_apply());
  EXPECT_EQ(abandoned.state(), ConfigureClaim::kAbandoned);
}

}  // namespace
}  // namespace velkor::server
