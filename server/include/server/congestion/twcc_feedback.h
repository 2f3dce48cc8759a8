#pragma once

// The congestion-control feedback path of one viewer connection: each transport-wide feedback
// report's settled packets go to the connection's estimator, and the published estimate comes out
// whenever its value changed.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/clock.h"
#include "server/congestion/shared_bwe.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server {

class TwccFeedback {
 public:
  TwccFeedback(SharedBwe bwe, std::shared_ptr<runtime::Clock> clock)
      : bwe_(std::move(bwe)), clock_(std::move(clock)) {}

  // Hands one report's packet results (possibly none) to the estimator; answers the published
  // estimate when it differs from the last one answered. Called by one thread at a time.
  std::optional<std::uint64_t> handle_twcc_feedback(const std::vector<webrtc::TwccPacketResult>& results);

 private:
  SharedBwe bwe_;
  std::shared_ptr<runtime::Clock> clock_;
  // Not a number until the first report, so the first estimate always comes out.
  double last_published_bps_ = std::numeric_limits<double>::quiet_NaN();
};

// The stack's per-report callback (PeerConnectionSetup::on_transport_feedback) over one estimator.
std::function<void(std::vector<webrtc::TwccPacketResult>)> transport_feedback_handler(
    SharedBwe bwe, std::shared_ptr<runtime::Clock> clock);

}  // namespace velkor::server
