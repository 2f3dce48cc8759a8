#include "server/congestion/twcc_feedback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bwe_test_support.h"

namespace velkor::server {
namespace {

using namespace std::chrono_literals;
using bwe_test::lost;
using bwe_test::received;

TEST(TwccFeedback, HandsEveryReportToTheEstimatorAndAnswersOnlyChangedEstimates) {
  auto clock = std::make_shared<runtime::ManualClock>();
  SharedBwe bwe(2'500'000);
  TwccFeedback path(bwe, clock);

  // No settled packet yet: the estimator still counts the report, and the first value comes out.
  EXPECT_EQ(path.handle_twcc_feedback({}), std::optional<std::uint64_t>(2'500'000));
  EXPECT_EQ(bwe.lock()->feedback_count, 1u);
  EXPECT_EQ(path.handle_twcc_feedback({lost(0, 1000)}), std::nullopt);
  EXPECT_EQ(bwe.lock()->empty_feedback_count, 2u);

  // Received packets make the delay side active; its first step keeps the estimate.
  bwe.lock()->loss_estimate_bps = 1e9;
  EXPECT_EQ(path.handle_twcc_feedback({received(10'000, 10'000, 1000)}), std::nullopt);
  EXPECT_TRUE(bwe.lock()->delay_active);
  // Half a second later it has grown.
  clock->advance(500ms);
  const auto grown = path.handle_twcc_feedback({received(20'000, 20'000, 1000)});
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(*grown, bwe.lock()->published_bps());
  EXPECT_GT(*grown, 2'500'000u);

  // Estimates under the floor come out as the floor, once.
  {
    auto state = bwe.lock();
    state->delay_estimate_bps = 1;
    state->loss_estimate_bps = 1;
  }
  EXPECT_EQ(path.handle_twcc_feedback({lost(30'000, 1000)}), std::optional<std::uint64_t>(10'000));
  EXPECT_EQ(path.handle_twcc_feedback({lost(40'000, 1000)}), std::nullopt);
}

TEST(TwccFeedback, TheStacksCallbackFeedsTheEstimator) {
  SharedBwe bwe(2'500'000);
  auto handler = transport_feedback_handler(bwe, std::make_shared<runtime::ManualClock>());
  handler({received(0, 0, 1000), lost(5'000, 1000)});
  auto state = bwe.lock();
  EXPECT_EQ(state->result_count, 2u);
  EXPECT_EQ(state->received_count, 1u);
}

}  // namespace
}  // namespace velkor::server
