// The checks of the health report: what the daemon says about itself (the fill of the shared runtime
// volume), a second check that is always ok and, while the platform asks for the disk guard, the free
// space of the container engine's storage.
//
// The inputs are plain snapshots so that the checks stay pure: whoever builds a report copies the
// executor's runtime-fill state and, under the disk guard's lock, the guard's state into them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/clock.h"

namespace velkor::compute_core {

// Check kinds and statuses as the health report carries them (their numbers are the wire values).
enum class HealthCheckKind : std::uint32_t {
  kDaemon = 1,
  kKind2 = 2,  // its meaning is the platform's; always reported ok
  kDisk = 5,
};
enum class HealthCheckStatus : std::uint32_t { kOk = 1, kProblem = 2 };

// Longest detail a check carries, in bytes; longer ones are cut on a character boundary.
inline constexpr std::size_t kMaxHealthDetailBytes = 256;
// A disk reading older than this no longer judges the disks (exactly this old still does).
inline constexpr std::chrono::seconds kMaxDiskReadingAge{90};

struct HealthCheckEntry {
  HealthCheckKind kind = HealthCheckKind::kDaemon;
  HealthCheckStatus status = HealthCheckStatus::kOk;
  std::string code;
  std::string detail;

  bool operator==(const HealthCheckEntry&) const = default;
};

// The executor's runtime-fill state as the daemon check reads it: no fill known; a fill (or refill
// after a loss) under way; the volume filled; or the fill failed, with the failure's text.
struct RuntimeFillView {
  enum class Kind { kNone, kPending, kReady, kFallback };
  Kind kind = Kind::kNone;
  std::string version;
  std::string reason;  // kFallback only
};

// How one measured filesystem stands against the guard's floor, worst last.
enum class DiskLevel { kFine, kBelowWarning, kBelowFloor };

// A filesystem is named by the labels of the storage places on it ("engine root", "volumes",
// "writable layers", "images").
struct MeasuredFilesystem {
  std::vector<std::string> places;
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t floor_bytes = 0;
  std::uint64_t warning_bytes = 0;
  DiskLevel level = DiskLevel::kFine;
};

// A filesystem on which new allocation is paused until `resume_bytes` are free.
struct PausedFilesystem {
  std::vector<std::string> places;
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t resume_bytes = 0;
};

struct UnmeasuredPlace {
  std::string place;
  std::string reason;
};

struct DiskNotMeasured {};
struct DiskMeasurementFailed {
  std::string error;
};
struct DiskMeasurement {
  runtime::Clock::time_point taken_at;  // on the clock that builds the report
  bool stale = false;
  std::vector<MeasuredFilesystem> filesystems;
  std::vector<UnmeasuredPlace> unmeasured;
};

// The disk guard's state, copied under its lock.
struct DiskGuardView {
  bool guard_off = false;    // the owner switched the floor off
  bool owner_floor = false;  // the floor is the owner's, not the default
  std::vector<PausedFilesystem> paused;
  std::variant<DiskNotMeasured, DiskMeasurementFailed, DiskMeasurement> last;
};

struct HealthInputs {
  RuntimeFillView runtime_fill;
  // Present only while the guard is in force (the platform asked for it within the last 600 s).
  std::optional<DiskGuardView> disk_guard;
};

// Takes a fresh snapshot for each report.
using HealthInputSource = std::function<HealthInputs()>;

// The report's checks in order: daemon, kind 2, and the disk check when the guard is in force. `now`
// ages the disk reading.
std::vector<HealthCheckEntry> health_checks(const HealthInputs& inputs, runtime::Clock::time_point now);

// `bytes` / 2^30 with one decimal and " GiB".
std::string gib_text(std::uint64_t bytes);
// free × 100 / total with one decimal and "%"; "0%" for a total of 0.
std::string share_text(std::uint64_t part, std::uint64_t whole);
// The longest prefix of at most kMaxHealthDetailBytes bytes that ends on a UTF-8 character boundary.
std::string cut_detail(std::string detail);

}  // namespace velkor::compute_core
