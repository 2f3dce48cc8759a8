#pragma once

// The disk guard keeps workloads from filling the disks the container engine uses. The container
// executor owns it (and hands it out through the executor's `disk_guard` operation): it sets the
// floor policy, records each measurement of the engine's storage and the filesystems on which new
// allocation is paused. The runtime sync stamps when the platform last asked for the guard; the
// health report and the reconcile pass read it. The guard is in force while that request is at most
// 600 s old; a measurement counts for the health check while it is at most 90 s old.
//
// Every member is thread-safe; the lock is held only for a short copy or write, never across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "disk/disk_levels.h"
#include "disk/health_check.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace velkor::compute_core {

// How long one request of the platform keeps the guard in force (exactly 600 s still counts).
inline constexpr std::chrono::seconds kDiskGuardRequestLifetime{600};
// How old a measurement may be for the health check to judge it (exactly 90 s still counts).
inline constexpr std::chrono::seconds kDiskReadingMaxAge{90};

// A filesystem on which new allocation is paused until `resume_bytes` are free again.
struct PausedFilesystem {
  std::vector<FilesystemRole> roles;
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t resume_bytes = 0;
  bool operator==(const PausedFilesystem&) const = default;
};

// A place of the engine's storage that a measurement could not measure, and why.
struct UnmeasuredPlace {
  FilesystemRole role = FilesystemRole::kEngineRoot;
  std::string reason;
  bool operator==(const UnmeasuredPlace&) const = default;
};

struct DiskMeasurement {
  runtime::Clock::time_point taken_at;
  // Set by the measuring side when it knows the figures no longer hold.
  bool stale = false;
  std::vector<DiskReading> filesystems;
  std::vector<UnmeasuredPlace> unmeasured;
  bool operator==(const DiskMeasurement&) const = default;
};

struct DiskMeasurementFailed {
  std::string error;
  bool operator==(const DiskMeasurementFailed&) const = default;
};

// Nothing measured yet, the last measurement failed, or the last measurement.
using LastDiskMeasurement = std::variant<std::monostate, DiskMeasurementFailed, DiskMeasurement>;

// What the health check reads of the guard, copied under its lock.
struct DiskGuardView {
  DiskGuardPolicy policy;
  std::vector<PausedFilesystem> paused;
  LastDiskMeasurement last_measurement;
};

class DiskGuard {
 public:
  explicit DiskGuard(DiskGuardPolicy policy = DiskGuardPolicy::default_floor());
  DiskGuard(const DiskGuard&) = delete;
  DiskGuard& operator=(const DiskGuard&) = delete;

  // The runtime sync, for each contract it reads: stamps `now` when the contract asks for the guard,
  // clears the stamp when it does not, then counts the change.
  void stamp_request(bool requested, runtime::Clock::time_point now);
  std::optional<runtime::Clock::time_point> request_stamp() const;
  // How many stamps the runtime sync has written.
  std::uint64_t change_count() const { return changes_.load(std::memory_order_acquire); }

  // The measuring side. Each measurement and each failure counts one more measurement generation.
  void set_policy(DiskGuardPolicy policy);
  void record_measurement(DiskMeasurement measurement);
  void record_measurement_failure(std::string error);
  void set_paused(std::vector<PausedFilesystem> paused);

  DiskGuardView view() const;

  // A start's admission. `readings` changes with every measurement or failure recorded (its value is
  // the generation); `measurement_requests` changes with every request, which the measuring side
  // answers with a measurement. request_measurement() records a request for the current generation
  // and sends it, answering true, unless one was recorded for that generation already: starts that
  // meet the same missing reading ask once.
  runtime::WatchReceiver<std::uint64_t> readings() const { return readings_.subscribe(); }
  runtime::WatchReceiver<std::uint64_t> measurement_requests() const { return requests_.subscribe(); }
  bool request_measurement();

 private:
  void count_reading();

  mutable std::mutex mutex_;
  std::optional<runtime::Clock::time_point> request_stamp_;
  DiskGuardView state_;
  std::optional<std::uint64_t> requested_for_;  // the generation the last request was made for
  std::atomic<std::uint64_t> changes_{0};
  runtime::WatchSender<std::uint64_t> readings_;
  runtime::WatchSender<std::uint64_t> requests_;
};

// Whether the guard is in force: the platform asked for it at most 600 s before `now` (a stamp
// later than `now`, from a clock that went back, counts as no time).
bool disk_guard_state(const DiskGuard& guard, runtime::Clock::time_point now);

// The disk check of a health report from what the guard holds, by the first rule that applies:
// guard off by the owner; a paused filesystem (the one furthest below its resume level); nothing
// measured; a failed measurement; a stale or too old one; else the worst measured filesystem against
// its levels, and the places left unmeasured.
HealthCheck disk_check(const DiskGuardView& guard, runtime::Clock::time_point now);

// The health report's disk check: nothing without a guard or while the guard is not in force.
std::optional<HealthCheck> disk_health_check(const DiskGuard* guard, runtime::Clock::time_point now);

}  // namespace velkor::compute_core
