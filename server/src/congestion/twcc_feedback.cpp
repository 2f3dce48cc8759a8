/*
 * Feeds transport-wide feedback to the shared bandwidth estimator and returns its published rate
 * only when that differs from the last one returned; the handler built here ignores the return
 * value.
 */
#include "server/congestion/twcc_feedback.h"

#include <utility>

namespace velkor::server {

std::optional<std::uint64_t> TwccFeedback::handle_twcc_feedback(
    const std::vector<webrtc::TwccPacketResult>& results) {
  const auto now = clock_->now();
  bwe_.lock()->on_feedback(now, results);
  const std::uint64_t published = bwe_.lock()->published_bps();
  const auto value = static_cast<double>(published);
  // A comparison with a value that is not a number counts as a change.
  if (value == last_published_bps_) return std::nullopt;
  last_published_bps_ = value;
  return published;
}

std::function<void(std::vector<webrtc::TwccPacketResult>)> transport_feedback_handler(
    SharedBwe bwe, std::shared_ptr<runtime::Clock> clock) {
  // Copies of the returned function share this one object, and with it the last published rate.
  auto feedback = std::make_shared<TwccFeedback>(std::move(bwe), std::move(clock));
  return [feedback](std::vector<webrtc::TwccPacketResult> results) {
    (void)feedback->handle_twcc_feedback(results);
  };
}

}  // namespace velkor::server
