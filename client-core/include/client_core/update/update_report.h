// The software-update report: how the compute tells the platform that it installs a requested
// release, or why that failed.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "client_core/machine_identity_error.h"
#include "client_core/update/update_error.h"

namespace velkor::client_core {

enum class UpdateReportStatus {
  kInstalling,  // the claim: installation has begun
  kFailed,
};

// A failure text in a report holds at most this many characters.
inline constexpr std::size_t kMaxReportedFailureChars = 240;

// The failure with all its causes, cut to its first kMaxReportedFailureChars characters (not bytes).
std::string failure_report_text(const UpdateError& error);

// PUT /api/compute/software-update with {protocolVersion, requestId, status, error} (error null for
// the claim) on the machine path. The answer must be an object with `protocolVersion` 1.
boost::asio::awaitable<std::expected<void, MachineIdentityError>> report_software_update(
    ApiClient api, std::string access_token, std::string request_id, UpdateReportStatus status,
    std::optional<std::string> error);

}  // namespace velkor::client_core
