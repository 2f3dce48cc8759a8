/*
 * Holds the guard's shared state and turns it into a health check. Writers store the policy,
 * request stamp, measurements and paused filesystems under one mutex, while two watch channels
 * carry counters that wake the waiting side. Each measurement or failure opens a new generation,
 * and starts may ask for one measurement per generation. The health check works on a copied view,
 * so its text is formatted without holding the lock.
 */
#include "disk/disk_guard.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "disk/request_stamp.h"

namespace velkor::compute_core {

namespace {

constexpr std::string_view kOwnerFloorNote = " (the owner's --disk-floor)";

// The note begins with a space so that it can be appended directly; without an owner's floor it
// adds nothing.
std::string_view floor_note(const DiskGuardPolicy& policy) {
  return policy.owner_floor() ? kOwnerFloorNote : std::string_view{};
}

HealthCheck problem(std::string_view code, std::string_view detail) {
  return health_check(HealthStatus::kProblem, code, detail);
}

HealthCheck unmeasured(std::string_view detail) {
  return problem("disk_unmeasured", detail);
}

// Needs at least one paused filesystem, since `worst` is dereferenced without a check; disk_check
// calls it only then.
HealthCheck paused_check(const DiskGuardView& guard) {
  // The filesystem furthest below its resume level; among equal shortfalls the later one.
  const PausedFilesystem* worst = nullptr;
  std::uint64_t worst_shortfall = 0;
  for (const auto& paused : guard.paused) {
    // The comparison keeps the unsigned subtraction from wrapping: 3 free with a resume level of
    // 10 is short by 7, while 12 free is short by 0.
    const std::uint64_t shortfall =
        paused.free_bytes < paused.resume_bytes ? paused.resume_bytes - paused.free_bytes : 0;
    if (worst == nullptr || shortfall >= worst_shortfall) {
      worst = &paused;
      worst_shortfall = shortfall;
    }
  }
  return problem(
      "disk_full_guard",
      fmt::format("{}: {} free of {} ({}); new allocation paused until {} is free{}",
                  roles_label(worst->roles), gib_text(worst->free_bytes), gib_text(worst->total_bytes),
                  percent_text(worst->free_bytes, worst->total_bytes), gib_text(worst->resume_bytes),
                  floor_note(guard.policy)));
}

// A filesystem below its levels outranks places that could not be measured, which then appear only
// as a count at the end of the text.
HealthCheck measured_check(const DiskGuardPolicy& policy, const DiskMeasurement& measurement) {
  const auto assessments = assess_disks(policy, measurement.filesystems);
  const DiskAssessment* worst = nullptr;
  for (const auto& assessment : assessments) {
    // Relies on DiskState being declared from best to worst, with kFine lowest. On a tie the later
    // filesystem wins.
    if (worst == nullptr || assessment.state >= worst->state) worst = &assessment;
  }
  if (worst != nullptr && worst->state != DiskState::kFine) {
    const auto& reading = worst->reading;
    const std::string unmeasured_note = measurement.unmeasured.empty()
                                            ? std::string()
                                            : fmt::format("; {} not measured", measurement.unmeasured.size());
    return problem(
        "disk_low",
        fmt::format("{}: {} free of {} ({}), warning below {}, floor {}{}{}", roles_label(reading.roles),
                    gib_text(reading.available_bytes), gib_text(reading.total_bytes),
                    percent_text(reading.available_bytes, reading.total_bytes), gib_text(worst->warning),
                    gib_text(worst->floor), floor_note(policy), unmeasured_note));
  }
  if (measurement.unmeasured.empty()) return health_check(HealthStatus::kOk, "ok", "");

  std::vector<std::pair<FilesystemRole, std::string>> places;
  places.reserve(measurement.unmeasured.size());
  for (const auto& place : measurement.unmeasured) places.emplace_back(place.role, place.reason);
  const std::string fine_note = measurement.filesystems.empty()
                                    ? std::string()
                                    : fmt::format("; {} filesystems fine", measurement.filesystems.size());
  return unmeasured(
      fmt::format("disk partly not measured: {}{}", fmt::join(role_texts(places), ", "), fine_note));
}

}  // namespace

// Only the senders are kept; receivers subscribe later. Both counters start at 0, and because no
// request is recorded yet, generation 0 can be asked for once.
DiskGuard::DiskGuard(DiskGuardPolicy policy)
    : readings_(runtime::make_watch<std::uint64_t>(0).first),
      requests_(runtime::make_watch<std::uint64_t>(0).first) {
  state_.policy = policy;
}

void DiskGuard::stamp_request(bool requested, runtime::Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    request_stamp_ = requested ? std::optional(now) : std::nullopt;
  }
  // Counted after the stamp is written, so a reader that sees the new count also finds that stamp
  // or a later one. Clearing or repeating a stamp counts as well.
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<runtime::Clock::time_point> DiskGuard::request_stamp() const {
  std::lock_guard lock(mutex_);
  return request_stamp_;
}

void DiskGuard::set_policy(DiskGuardPolicy policy) {
  std::lock_guard lock(mutex_);
  state_.policy = policy;
}

// The measurement is stored before the generation rises, so a receiver woken by the change finds
// it in view().
void DiskGuard::record_measurement(DiskMeasurement measurement) {
  {
    std::lock_guard lock(mutex_);
    state_.last_measurement = std::move(measurement);
  }
  count_reading();
}

// Replaces the last measurement, so the health check reports the failure even if an earlier
// reading was still recent enough.
void DiskGuard::record_measurement_failure(std::string error) {
  {
    std::lock_guard lock(mutex_);
    state_.last_measurement = DiskMeasurementFailed{std::move(error)};
  }
  count_reading();
}

void DiskGuard::count_reading() {
  readings_.send_if_modified([](std::uint64_t& generation) {
    ++generation;
    return true;
  });
}

// The compare and the write share one lock, so of several concurrent starts just one gets true. At
// generation 4 the first call records 4 and sends; later calls answer false until a measurement or
// failure makes it 5.
bool DiskGuard::request_measurement() {
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t generation = readings_.borrow();
    if (requested_for_ == generation) return false;
    requested_for_ = generation;
  }
  requests_.send_if_modified([](std::uint64_t& count) {
    ++count;
    return true;
  });
  return true;
}

void DiskGuard::set_paused(std::vector<PausedFilesystem> paused) {
  std::lock_guard lock(mutex_);
  state_.paused = std::move(paused);
}

DiskGuardView DiskGuard::view() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool disk_guard_state(const DiskGuard& guard, runtime::Clock::time_point now) {
  return request_in_force(guard.request_stamp(), now, kDiskGuardRequestLifetime);
}

// The order of the tests decides what is reported: an owner's switch-off hides any paused
// filesystems, and a pause is reported even when the last measurement failed or is old.
HealthCheck disk_check(const DiskGuardView& guard, runtime::Clock::time_point now) {
  if (guard.policy.mode == DiskFloorMode::kOff) {
    return problem("disk_guard_off", "disk guard off by the machine's owner (--disk-floor 0)");
  }
  if (!guard.paused.empty()) return paused_check(guard);
  if (std::holds_alternative<std::monostate>(guard.last_measurement))
    return unmeasured("disk not measured yet");
  if (const auto* failed = std::get_if<DiskMeasurementFailed>(&guard.last_measurement)) {
    return unmeasured(fmt::format("disk not measured: {}", failed->error));
  }
  const auto& measurement = std::get<DiskMeasurement>(guard.last_measurement);
  // A reading dated after `now` gets age zero instead of a negative age.
  const auto age =
      measurement.taken_at >= now ? runtime::Clock::duration::zero() : now - measurement.taken_at;
  // The limit is compared before the age is cut to whole seconds, so 90.5 s is too old yet reads
  // as 90 s. A reading marked stale is refused at any age.
  if (measurement.stale || age > kDiskReadingMaxAge) {
    return unmeasured(fmt::format("disk not measured: the last reading is {} s old",
                                  std::chrono::duration_cast<std::chrono::seconds>(age).count()));
  }
  return measured_check(guard.policy, measurement);
}

// The guard must be non-null before its stamp is read. The stamp and the view are taken under
// separate locks, so another thread may write between them.
std::optional<HealthCheck> disk_health_check(const DiskGuard* guard, runtime::Clock::time_point now) {
  if (guard == nullptr || !disk_guard_state(*guard, now)) return std::nullopt;
  return disk_check(guard->view(), now);
}

}  // namespace velkor::compute_core
