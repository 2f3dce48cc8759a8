#pragma once

// Names and small helpers that sources across the agent share, each defined once.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/log.h"
#include "runtime/clock.h"

namespace velkor::compute_core {

inline constexpr std::string_view kDaemonLogTarget = "velkor_compute_core::daemon";
inline constexpr std::string_view kDockerLogTarget = "velkor_compute_core::docker";
inline constexpr std::string_view kDockerNetworksLogTarget = "velkor_compute_core::docker::networks";
inline constexpr std::string_view kDockerRuntimeLogTarget = "velkor_compute_core::docker::runtime";
inline constexpr std::string_view kSupervisorLogTarget = "velkor_desktop_core::supervisor";

inline auto daemon_log() {
  return common::logger(kDaemonLogTarget);
}

// HTTP 409 Conflict: the platform refuses a request that lost a race with another (a stale revision,
// a challenge already under way).
inline constexpr std::uint16_t kConflictStatus = 409;

// Milliseconds since the epoch; a clock set before it reads as 0.
inline std::int64_t unix_now(const runtime::Clock& clock) {
  return std::max<std::int64_t>(0, clock.unix_ms());
}

// Without leading and trailing ASCII white space (space, \t, \n, \r, \v, \f).
inline std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace velkor::compute_core
