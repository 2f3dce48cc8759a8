#pragma once

// The per-Compute disk usage record that the container executor keeps and hands out through the
// executor's `disk_usage_state` operation. The runtime sync stamps when the platform last asked for
// per-Instance disk usage; the reconcile pass reads the stamp, then the figures, to build each
// Instance's disk report. Two locks: one for the stamp, one for the figures; each is held only for a
// short copy or write.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "runtime/clock.h"

namespace velkor::compute_core {

// How long one request of the platform keeps per-Instance disk usage on (exactly 600 s still counts).
inline constexpr std::chrono::seconds kDiskUsageRequestLifetime{600};

// What the executor found out about limiting the volumes of Instances.
enum class VolumeVerdict { kLimitsOff, kUndetermined, kEnforceable, kUnlimited, kTooSmall };
// The same for writable layers (limits are never switched off for them).
enum class LayerVerdict { kUndetermined, kEnforceable, kUnlimited, kTooSmall };

// One usage walk of an Instance's storage.
struct UsageWalk {
  bool measured = false;  // holds a measurement
  std::uint64_t used_bytes = 0;
  std::int64_t measured_at_unix_ms = 0;
  bool measurable = true;  // the storage can be measured at all
  bool operator==(const UsageWalk&) const = default;
};

// One reading of an Instance's quota.
struct QuotaUsage {
  bool readable = false;
  std::uint64_t used_bytes = 0;
  std::int64_t measured_at_unix_ms = 0;
  bool operator==(const QuotaUsage&) const = default;
};

// The figures, read and written under the state's main lock. Maps are keyed by Instance id.
struct DiskUsageFigures {
  bool counting_only = false;  // usage is counted, limits are not enforced
  bool last_walk_timed_out = false;
  VolumeVerdict volume_verdict = VolumeVerdict::kUndetermined;
  std::uint64_t volume_limit_bytes = 0;  // with kEnforceable
  bool volume_quota_active = false;      // with kEnforceable
  bool no_volume_limit = false;          // with kUndetermined
  LayerVerdict layer_verdict = LayerVerdict::kUndetermined;
  bool layer_quota_active = false;
  std::map<std::string, UsageWalk> volume_walk;
  std::map<std::string, UsageWalk> layer_walk;
  std::map<std::string, UsageWalk> outside_quota_walk;
  std::map<std::string, QuotaUsage> quota_usage;
  std::set<std::string> not_yet_bound;  // Instances whose limit binds only once they are recreated
  std::map<std::string, std::uint64_t> layer_limit;
};

class DiskUsageState {
 public:
  DiskUsageState() = default;
  DiskUsageState(const DiskUsageState&) = delete;
  DiskUsageState& operator=(const DiskUsageState&) = delete;

  // The runtime sync, for each contract it reads: stamps `now` when the contract asks for disk usage,
  // clears the stamp when it does not.
  void stamp_request(bool requested, runtime::Clock::time_point now) {
    std::lock_guard lock(stamp_mutex_);
    request_stamp_ = requested ? std::optional(now) : std::nullopt;
  }
  std::optional<runtime::Clock::time_point> request_stamp() const {
    std::lock_guard lock(stamp_mutex_);
    return request_stamp_;
  }

  DiskUsageFigures figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
  }
  // Lets `change` edit the figures under the main lock (it must not call back into the state).
  template <class F>
  void update(F change) {
    std::lock_guard lock(mutex_);
    change(figures_);
  }

 private:
  mutable std::mutex stamp_mutex_;
  std::optional<runtime::Clock::time_point> request_stamp_;
  mutable std::mutex mutex_;
  DiskUsageFigures figures_;
};

// Whether the platform asked for per-Instance disk usage at most 600 s before `now` (a stamp later
// than `now`, from a clock that went back, counts as no time).
bool disk_usage_requested(const DiskUsageState& state, runtime::Clock::time_point now);

}  // namespace velkor::compute_core
