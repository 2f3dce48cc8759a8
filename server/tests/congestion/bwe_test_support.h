#pragma once

// Packet results for the estimator tests.

#include <chrono>
#include <cstdint>

#include "runtime/clock.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server::bwe_test {

// An arbitrary handling instant; the estimator only compares instants with each other.
inline const runtime::Clock::time_point kT0 = runtime::Clock::time_point{} + std::chrono::hours(1);

inline webrtc::TwccPacketResult received(std::int64_t send_us, std::int64_t arrival_us, std::uint32_t size) {
  return webrtc::TwccPacketResult{0, send_us, arrival_us, size, true};
}

inline webrtc::TwccPacketResult lost(std::int64_t send_us, std::uint32_t size) {
  return webrtc::TwccPacketResult{0, send_us, std::nullopt, size, false};
}

}  // namespace velkor::server::bwe_test
