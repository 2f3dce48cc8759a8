/*
 * Turns one snapshot of the disk usage state into the figures of an Instance's report. The limit
 * side comes first: volume_state and layer_state turn verdicts and quota flags into a state, a
 * reason and perhaps a limit. The measuring side then adds used bytes, time and basis, through
 * limited_figure for volumes that carry a limit and walked_figure otherwise. A reason about the
 * measurement replaces the reason about the limit, since a figure has room for one. Everything
 * works on the snapshot alone, so no lock is needed here.
 */
#include "contract_sync/disk_report.h"

#include <algorithm>
#include <limits>
#include <string>

namespace velkor::compute_core {

namespace {

constexpr std::string_view kNotMeasuredYet = "Not measured yet";
constexpr std::string_view kCannotMeasure = "This machine's storage cannot be measured";
constexpr std::string_view kTimedOut = "The last measurement did not finish in time";
constexpr std::string_view kNotBinding = "Not binding until the Instance is next recreated";
constexpr std::string_view kCannotEnforce = "The storage on this machine cannot enforce a limit";
constexpr std::string_view kTooSmall = "The filesystem is too small to bound an Instance";
constexpr std::string_view kCountedOnly = "Counted only; limits are not enforced yet";
constexpr std::string_view kPredateLimits = "Some of this Instance's volumes predate limits";

// A figure's state, the reason that goes with the state, and its limit.
struct LimitState {
  DiskLimitState state;
  std::optional<std::string_view> reason;
  std::optional<std::uint64_t> limit_bytes;
};

LimitState limits_off(const DiskUsageSnapshot& s) {
  if (s.counting_only) return {DiskLimitState::kNotEnforced, kCountedOnly, {}};
  return {DiskLimitState::kUnlimited, {}, {}};
}

// Only kEnforceable leaves the switch. The checks after it run from the strongest obstacle down:
// no active quota, then an Instance not yet bound, then data outside the quota.
LimitState volume_state(const DiskUsageSnapshot& s) {
  switch (s.volume_verdict) {
    case VolumeVerdict::kLimitsOff:
      return limits_off(s);
    case VolumeVerdict::kUndetermined:
      if (s.no_volume_limit) return {DiskLimitState::kUnlimited, {}, {}};
      return {DiskLimitState::kNotEnforced, kCannotEnforce, {}};
    case VolumeVerdict::kUnlimited:
      return {DiskLimitState::kUnlimited, {}, {}};
    case VolumeVerdict::kTooSmall:
      return {DiskLimitState::kNotEnforced, kTooSmall, {}};
    case VolumeVerdict::kEnforceable:
      break;
  }
  if (!s.volume_quota_active) return {DiskLimitState::kNotEnforced, kCannotEnforce, {}};
  if (s.not_yet_bound) return {DiskLimitState::kNotBinding, kNotBinding, s.volume_limit_bytes};
  const auto& outside = s.outside_quota_walk;
  // Full enforcement needs proof that nothing lies outside the quota. A missing or incomplete walk
  // counts as no proof, so it gives kPartlyEnforced just as 1 byte outside does; only a complete
  // walk with 0 bytes gives kEnforced.
  if (outside && outside->measured && outside->measurable && outside->used_bytes == 0) {
    return {DiskLimitState::kEnforced, {}, s.volume_limit_bytes};
  }
  return {DiskLimitState::kPartlyEnforced, kPredateLimits, s.volume_limit_bytes};
}

LimitState layer_state(const DiskUsageSnapshot& s) {
  // Tested before the layer's own limit, so an undetermined verdict hides even a recorded layer
  // limit.
  if (s.volume_verdict == VolumeVerdict::kLimitsOff || s.volume_verdict == VolumeVerdict::kUndetermined ||
      s.layer_verdict == LayerVerdict::kUndetermined) {
    return limits_off(s);
  }
  // A recorded limit outranks the layer verdict: with kTooSmall and a recorded limit the state is
  // still kEnforced.
  if (s.layer_limit) return {DiskLimitState::kEnforced, {}, *s.layer_limit};
  switch (s.layer_verdict) {
    case LayerVerdict::kEnforceable:
      if (s.layer_quota_active) return {DiskLimitState::kNotBinding, kNotBinding, {}};
      return {DiskLimitState::kNotEnforced, kCannotEnforce, {}};
    case LayerVerdict::kUnlimited:
      return {DiskLimitState::kUnlimited, {}, {}};
    case LayerVerdict::kTooSmall:
    // Already returned above; listed so that the switch names every verdict.
    case LayerVerdict::kUndetermined:
      break;
  }
  return {DiskLimitState::kNotEnforced, kTooSmall, {}};
}

// Leaves the used bytes, time and basis untouched; callers fill them in only when there is a
// measurement.
DiskUsage figure(const LimitState& limit, std::optional<std::string_view> reason) {
  DiskUsage usage;
  usage.state = limit.state;
  usage.limit_bytes = limit.limit_bytes;
  if (reason) usage.reason = std::string(*reason);
  return usage;
}

// A figure measured by one walk record, or not measured yet without one.
DiskUsage walked_figure(const LimitState& limit, const std::optional<UsageWalk>& walk,
                        const DiskUsageSnapshot& s) {
  if (!walk) return figure(limit, kNotMeasuredYet);
  // The limit's reason is only the starting value: a failure to measure outranks a timeout, and
  // both outrank the limit.
  std::optional<std::string_view> reason = limit.reason;
  if (!walk->measurable) {
    reason = kCannotMeasure;
  } else if (s.last_walk_timed_out) {
    reason = kTimedOut;
  }
  DiskUsage usage = figure(limit, reason);
  // `measured` and `measurable` are independent, so a figure can carry bytes together with the
  // reason kCannotMeasure.
  if (walk->measured) {
    usage.used_bytes = walk->used_bytes;
    usage.measured_at_unix_ms = walk->measured_at_unix_ms;
    usage.basis = DiskUsageBasis::kWalk;
  }
  return usage;
}

// A figure under a volume limit: what lies outside the quota (walked) plus what the quota counts.
DiskUsage limited_figure(const LimitState& limit, const DiskUsageSnapshot& s) {
  const auto& walk = s.outside_quota_walk;
  const auto& quota = s.quota_usage;
  if (!walk) return figure(limit, kNotMeasuredYet);
  // An unreadable quota drops the whole figure, because the walked part alone would understate the
  // usage.
  if (!walk->measured || (quota && !quota->readable)) return figure(limit, kCannotMeasure);

  std::optional<std::string_view> reason = limit.reason;
  if (!walk->measurable) {
    reason = kCannotMeasure;
  } else if (s.last_walk_timed_out && walk->used_bytes > 0) {
    // With 0 bytes outside the quota a timed-out walk is not mentioned.
    reason = kTimedOut;
  }
  DiskUsage usage = figure(limit, reason);
  if (!quota) {
    usage.used_bytes = walk->used_bytes;
    usage.measured_at_unix_ms = walk->measured_at_unix_ms;
    usage.basis = DiskUsageBasis::kWalk;
  } else if (walk->used_bytes == 0) {
    usage.used_bytes = quota->used_bytes;
    usage.measured_at_unix_ms = quota->measured_at_unix_ms;
    usage.basis = DiskUsageBasis::kQuota;
  } else {
    // The sum stops at the maximum instead of wrapping. With 10 bytes of room left and 25 counted
    // by the quota the result is the maximum; plain addition would wrap round to 14.
    const auto room = std::numeric_limits<std::uint64_t>::max() - walk->used_bytes;
    usage.used_bytes = quota->used_bytes > room ? std::numeric_limits<std::uint64_t>::max()
                                                : walk->used_bytes + quota->used_bytes;
    // A sum is only as fresh as its older part: a walk at 1000 and a quota reading at 5000 give
    // 1000.
    usage.measured_at_unix_ms = std::min(walk->measured_at_unix_ms, quota->measured_at_unix_ms);
    usage.basis = DiskUsageBasis::kWalk;
  }
  return usage;
}

}  // namespace

InstanceDiskReport build_instance_disk_report(const DiskUsageSnapshot& snapshot) {
  InstanceDiskReport report;
  const LimitState volumes = volume_state(snapshot);
  // The choice hangs on limit_bytes, not on the state, so a volume limit that is not binding yet
  // also gets the combined figure.
  report.volumes = volumes.limit_bytes ? limited_figure(volumes, snapshot)
                                       : walked_figure(volumes, snapshot.volume_walk, snapshot);
  // The layer is measured by its walk even when it has a limit.
  if (snapshot.layer_walk) report.layer = walked_figure(layer_state(snapshot), snapshot.layer_walk, snapshot);
  return report;
}

bool disk_request_in_force(std::optional<runtime::Clock::time_point> stamp, runtime::Clock::time_point now) {
  if (!stamp) return false;
  // Returning here keeps the subtraction below from going negative.
  if (now <= *stamp) return true;
  return now - *stamp <= kDiskRequestLifetime;
}

}  // namespace velkor::compute_core
