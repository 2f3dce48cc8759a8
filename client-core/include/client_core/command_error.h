#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velkor::client_core {

// The codes the interface words itself, in their fixed order (the number is the position, only the
// name travels).
enum class ErrorCode : std::uint8_t {
  signInUnsupported,
  signInExpired,
  signInDenied,
  signInLost,
  badServerAddress,
  wrongServerAddress,
  signInSessionExpired,
  signInRefused,
  notAllowed,
  offline,
  unexpectedServerResponse,
  planLimit,
  nameRequired,
  alreadyEnrolled,
  notEnrolled,
  enrolledElsewhere,
  grantRejected,
  identityRejected,
  organizationSuspended,
  identityUnusable,
  machineKeyMissing,
  stateUnreadable,
  secretStoreUnavailable,
  notSaved,
  updateUnverified,
  updateNeedsPermission,
  updateNotApplied,
  updateWaitsForSession,
  unexpected,
};

inline constexpr std::size_t kErrorCodeCount = 29;

// The camelCase name of a code, e.g. "signInUnsupported".
std::string_view error_code_name(ErrorCode code);

// The one error value of every command and of a failed status or update state: the code and the
// underlying error's own text.
struct CommandError {
  ErrorCode code = ErrorCode::unexpected;
  std::string detail;

  bool operator==(const CommandError&) const = default;
};

// The wire form: an object with exactly "code" (the name) and "detail", in that order.
nlohmann::ordered_json command_error_to_value(const CommandError& error);

}  // namespace velkor::client_core
