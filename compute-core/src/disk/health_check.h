#pragma once

// One check of the health report that the daemon publishes on CONTROL every 60 s: the daemon's own
// check (kind 1), a check that is always ok (kind 2) and, while the platform asks for the disk
// guard, the disk check (kind 5).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::compute_core {

// The wire numbers of the report's `HealthCheckKind`; 3 and 4 are not produced.
enum class HealthCheckKind : std::uint32_t {
  kDaemon = 1,
  kAlwaysOk = 2,  // reported ok on every report
  kDisk = 5,
};

// The wire numbers of `HealthStatus`.
enum class HealthStatus : std::uint32_t {
  kOk = 1,
  kProblem = 2,
};

// A check's detail is at most this long, cut at a character boundary.
inline constexpr std::size_t kMaxHealthDetailBytes = 256;

struct HealthCheck {
  HealthCheckKind kind = HealthCheckKind::kDisk;
  HealthStatus status = HealthStatus::kOk;
  std::string code;    // "ok", "disk_low", "disk_unmeasured", ...
  std::string detail;  // a sentence for people; often empty when ok

  bool operator==(const HealthCheck&) const = default;
};

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// character.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

// A check of `kind` (the disk check unless told otherwise) with the detail cut to 256 bytes.
HealthCheck health_check(HealthStatus status, std::string_view code, std::string_view detail,
                         HealthCheckKind kind = HealthCheckKind::kDisk);

}  // namespace velkor::compute_core
