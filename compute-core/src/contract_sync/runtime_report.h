// The runtime report: what this Compute observed of each Instance of the contract, sent in one PUT
// to /api/compute/instances/runtime, and the platform's verdict per Instance.
//
// The body is compact JSON with the keys in the order of the members below; an optional member
// without a value is left out, never written as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "client_core/machine_identity_error.h"
#include "compute_core/executor/instance_records.h"
#include "compute_core/executor/start_progress.h"
#include "runtime/cancellation.h"

namespace velkor::compute_core {

enum class ObservedRuntimeState { kStopped, kStarting, kRunning, kStopping, kBlocked, kUnavailable, kError };

// "stopped", "starting", "running", "stopping", "blocked", "unavailable", "error".
std::string_view wire_text(ObservedRuntimeState state);

enum class DiskLimitState { kEnforced, kNotEnforced, kNotBinding, kUnlimited, kPartlyEnforced };
// "enforced", "not_enforced", "not_binding", "unlimited", "partly_enforced".
std::string_view wire_text(DiskLimitState state);

// How a figure was obtained: by walking the directory tree, or from a filesystem quota.
enum class DiskUsageBasis { kWalk, kQuota };
// "walk", "quota".
std::string_view wire_text(DiskUsageBasis basis);

struct DiskUsage {
  std::optional<std::uint64_t> used_bytes;
  std::optional<std::uint64_t> limit_bytes;
  DiskLimitState state = DiskLimitState::kUnlimited;
  std::optional<DiskUsageBasis> basis;
  std::optional<std::int64_t> measured_at_unix_ms;
  // A sentence for people when the state or the measurement needs one.
  std::optional<std::string> reason;
  bool operator==(const DiskUsage&) const = default;
};

// Written as an empty object when neither figure has a value.
struct InstanceDiskReport {
  std::optional<DiskUsage> volumes;
  std::optional<DiskUsage> layer;
  bool operator==(const InstanceDiskReport&) const = default;
};

// The client versions of a desk: the one it runs and the one currently filled on this Compute.
struct ClientVersionReport {
  std::optional<std::string> version;
  std::optional<std::string> available;
  bool operator==(const ClientVersionReport&) const = default;
};

struct RuntimeReport {
  std::string instance_id;
  std::optional<std::string> acknowledged_command_id;
  ObservedRuntimeState observed_runtime_state = ObservedRuntimeState::kStopped;
  // Unix milliseconds; strictly increasing per Instance (see bump_observed_at).
  std::int64_t observed_at_unix_ms = 0;
  std::optional<RuntimeErrorReason> error_reason;
  std::optional<std::string> error_detail;
  std::optional<std::string> pinned_digest;
  std::optional<StartProgress> start_progress;
  std::optional<InstanceDiskReport> disk;
  std::optional<ClientVersionReport> client_version;
  bool operator==(const RuntimeReport&) const = default;
};

enum class RuntimeReportOutcome { kApplied, kIgnoredStale, kRejected };

// The name under which the outcome is logged: "Applied", "IgnoredStale", "Rejected".
std::string_view log_name(RuntimeReportOutcome outcome);

struct RuntimeReportResult {
  std::string instance_id;
  RuntimeReportOutcome outcome = RuntimeReportOutcome::kApplied;
  bool operator==(const RuntimeReportResult&) const = default;
};

// The request body: {"protocolVersion":1,"reports":[...]}, compact.
std::string runtime_report_request_body(const std::vector<RuntimeReport>& reports);

// Reads a 2xx answer body (object or array form at both levels, unknown members skipped). The
// protocol version is not checked here.
struct RuntimeReportResponse {
  std::uint32_t protocol_version = 0;
  std::vector<RuntimeReportResult> results;
};
std::expected<RuntimeReportResponse, std::string> read_runtime_report_response(std::string_view body);

// Sends `reports` in one request; an empty list answers an empty list without a request. Failures
// are those of every machine-path call, plus the protocol errors "invalid response body: {}" and
// "unsupported runtime protocol version {}". Nothing is retried. When `abandon` fires the request
// is given up ("request cancelled").
boost::asio::awaitable<std::expected<std::vector<RuntimeReportResult>, client_core::MachineIdentityError>>
post_runtime_report(client_core::ApiClient api, std::optional<std::string> access_token,
                    std::vector<RuntimeReport> reports,
                    std::optional<runtime::CancellationToken> abandon = std::nullopt);

}  // namespace velkor::compute_core
