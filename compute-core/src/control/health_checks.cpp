#include "compute_core/control/health_checks.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velkor::compute_core {

namespace {

constexpr double kBytesPerGib = 1024.0 * 1024.0 * 1024.0;
constexpr std::string_view kOwnerFloorSuffix = " (the owner's --disk-floor)";

HealthCheckEntry problem(HealthCheckKind kind, std::string_view code, std::string detail) {
  return {kind, HealthCheckStatus::kProblem, std::string(code), cut_detail(std::move(detail))};
}

HealthCheckEntry daemon_check(const RuntimeFillView& fill) {
  using Kind = RuntimeFillView::Kind;
  switch (fill.kind) {
    case Kind::kNone:
      break;
    case Kind::kPending:
      return problem(HealthCheckKind::kDaemon, "runtime_fill_pending",
                     fmt::format("Preparing client {}; new desks wait for it", fill.version));
    case Kind::kReady:
      return {HealthCheckKind::kDaemon, HealthCheckStatus::kOk, "ok",
              cut_detail(fmt::format("New desks use client {}", fill.version))};
    case Kind::kFallback:
      return problem(HealthCheckKind::kDaemon, "runtime_fill_image_fallback",
                     fmt::format("Client {} unavailable; new desks use the App's bundled client ({})",
                                 fill.version, fill.reason));
  }
  return {HealthCheckKind::kDaemon, HealthCheckStatus::kOk, "ok", {}};
}

std::string labels_of(const std::vector<std::string>& places) {
  return fmt::format("{}", fmt::join(places, ", "));
}

std::uint64_t shortfall(const PausedFilesystem& fs) {
  return fs.free_bytes >= fs.resume_bytes ? 0 : fs.resume_bytes - fs.free_bytes;
}

// Judges the last measurement; the guard is on and nothing is paused.
HealthCheckEntry measured_disk_check(const DiskMeasurement& measurement, std::string_view floor_suffix) {
  const MeasuredFilesystem* worst = nullptr;
  for (const auto& fs : measurement.filesystems) {
    // Among equal levels the later filesystem is named.
    if (worst == nullptr || fs.level >= worst->level) worst = &fs;
  }
  if (worst != nullptr && worst->level != DiskLevel::kFine) {
    const std::string unmeasured = measurement.unmeasured.empty()
                                       ? std::string()
                                       : fmt::format("; {} not measured", measurement.unmeasured.size());
    return problem(
        HealthCheckKind::kDisk, "disk_low",
        fmt::format("{}: {} free of {} ({}), warning below {}, floor {}{}{}", labels_of(worst->places),
                    gib_text(worst->free_bytes), gib_text(worst->total_bytes),
                    share_text(worst->free_bytes, worst->total_bytes), gib_text(worst->warning_bytes),
                    gib_text(worst->floor_bytes), floor_suffix, unmeasured));
  }
  if (measurement.unmeasured.empty()) return {HealthCheckKind::kDisk, HealthCheckStatus::kOk, "ok", {}};
  std::vector<std::string> places;
  for (const auto& place : measurement.unmeasured)
    places.push_back(fmt::format("{} ({})", place.place, place.reason));
  const std::string fine = measurement.filesystems.empty()
                               ? std::string()
                               : fmt::format("; {} filesystems fine", measurement.filesystems.size());
  return problem(HealthCheckKind::kDisk, "disk_unmeasured",
                 fmt::format("disk partly not measured: {}{}", fmt::join(places, ", "), fine));
}

HealthCheckEntry disk_check(const DiskGuardView& guard, runtime::Clock::time_point now) {
  if (guard.guard_off) {
    return problem(HealthCheckKind::kDisk, "disk_guard_off",
                   "disk guard off by the machine's owner (--disk-floor 0)");
  }
  const std::string_view floor_suffix = guard.owner_floor ? kOwnerFloorSuffix : std::string_view();
  const PausedFilesystem* paused = nullptr;
  for (const auto& fs : guard.paused) {
    // Among equal shortfalls the later filesystem is named.
    if (paused == nullptr || shortfall(fs) >= shortfall(*paused)) paused = &fs;
  }
  if (paused != nullptr) {
    return problem(
        HealthCheckKind::kDisk, "disk_full_guard",
        fmt::format("{}: {} free of {} ({}); new allocation paused until {} is free{}",
                    labels_of(paused->places), gib_text(paused->free_bytes), gib_text(paused->total_bytes),
                    share_text(paused->free_bytes, paused->total_bytes), gib_text(paused->resume_bytes),
                    floor_suffix));
  }
  if (std::holds_alternative<DiskNotMeasured>(guard.last)) {
    return problem(HealthCheckKind::kDisk, "disk_unmeasured", "disk not measured yet");
  }
  if (const auto* failed = std::get_if<DiskMeasurementFailed>(&guard.last)) {
    return problem(HealthCheckKind::kDisk, "disk_unmeasured", "disk not measured: " + failed->error);
  }
  const auto& measurement = std::get<DiskMeasurement>(guard.last);
  // A reading stamped later than now (it cannot be, on a monotonic clock) counts as new.
  const auto age = measurement.taken_at < now ? now - measurement.taken_at : runtime::Clock::duration::zero();
  if (measurement.stale || age > kMaxDiskReadingAge) {
    return problem(HealthCheckKind::kDisk, "disk_unmeasured",
                   fmt::format("disk not measured: the last reading is {} s old",
                               std::chrono::duration_cast<std::chrono::seconds>(age).count()));
  }
  return measured_disk_check(measurement, floor_suffix);
}

}  // namespace

std::vector<HealthCheckEntry> health_checks(const HealthInputs& inputs, runtime::Clock::time_point now) {
  std::vector<HealthCheckEntry> checks;
  checks.push_back(daemon_check(inputs.runtime_fill));
  checks.push_back({HealthCheckKind::kKind2, HealthCheckStatus::kOk, "ok", {}});
  if (inputs.disk_guard) checks.push_back(disk_check(*inputs.disk_guard, now));
  return checks;
}

std::string gib_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kBytesPerGib);
}

std::string share_text(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "0%";
  return fmt::format("{:.1f}%", static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

std::string cut_detail(std::string detail) {
  if (detail.size() <= kMaxHealthDetailBytes) return detail;
  std::size_t end = kMaxHealthDetailBytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(detail[end]) & 0xC0) == 0x80) --end;
  detail.resize(end);
  return detail;
}

}  // namespace velkor::compute_core
