// What the agent's calls on the machine's API token say of each fault the platform simulator plays
// (SimFault): the text of their machine identity error.
#pragma once

#include <string>

#include "testing/platform_simulator.h"

namespace velkor::testing {

inline constexpr SimFault kSimFaults[] = {SimFault::kServerError, SimFault::kUnavailable,
                                          SimFault::kRateLimited, SimFault::kDropConnection, SimFault::kHang};

// Whether machine_error_text is the whole text: a time-out and a dropped connection give only its start,
// the rest being the HTTP client's own words.
inline bool machine_error_is_whole(SimFault fault) {
  return fault != SimFault::kHang && fault != SimFault::kDropConnection;
}

inline std::string machine_error_text(SimFault fault) {
  const std::string body(kSimFaultBody);
  switch (fault) {
    case SimFault::kServerError:
      return "machine identity transport error: HTTP 500 Internal Server Error: " + body;
    case SimFault::kUnavailable:
      return "machine identity transport error: HTTP 503 Service Unavailable: " + body;
    case SimFault::kRateLimited:
      return "machine identity rate limited (HTTP 429): " + body;
    case SimFault::kHang:
    case SimFault::kDropConnection:
      break;
  }
  return "machine identity transport error: ";
}

}  // namespace velkor::testing
