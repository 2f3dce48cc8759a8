/*
 * Turns one filesystem's measured figures and the guard policy into a floor, a warning level, a
 * release level and a state, and formats results for people. Control runs from assess_disks
 * through assess_disk and disk_levels down to floor_bytes, which picks the formula by the policy's
 * mode. Shares are rounded up, and the sums and doublings stop at the 64-bit maximum instead of
 * wrapping round to a small level. Nothing is kept between calls.
 */
#include "disk/disk_levels.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace velkor::compute_core {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Rounds up from the remainder, because the usual (a + b - 1) / b could wrap for a large a. b must
// not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // kMax - b cannot wrap, so overflow is detected before the addition takes place.
  return a > kMax - b ? kMax : a + b;
}

// ceil(total * numerator / denominator), saturating, without forming the product: with
// total = q * denominator + r it is q * numerator + ceil(r * numerator / denominator), and
// r * numerator stays small for the numerators used here (at most 65535 * 1000).
std::uint64_t scaled_up(std::uint64_t total, std::uint64_t numerator, std::uint64_t denominator) {
  const std::uint64_t q = total / denominator;
  const std::uint64_t r = total % denominator;
  if (numerator != 0 && q > kMax / numerator) return kMax;
  // For a total of 1234 at 55 thousandths, q is 1 and r is 234: 55 + ceil(12870 / 1000) = 68.
  return saturating_add(q * numerator, ceil_div(r * numerator, denominator));
}

std::uint64_t floor_bytes(const DiskGuardPolicy& policy, std::uint64_t total) {
  switch (policy.mode) {
    case DiskFloorMode::kDefault:
      // 100 GiB gives a floor of 10 GiB, 8 GiB is raised to 2 GiB and 1 TiB is held at 50 GiB.
      return std::clamp(ceil_div(total, 10), kDefaultFloorMin, kDefaultFloorMax);
    case DiskFloorMode::kPermille:
      return scaled_up(total, policy.amount, 1000);
    case DiskFloorMode::kBytes:
      return policy.amount;
    case DiskFloorMode::kOff:
      break;
  }
  return 0;
}

}  // namespace

std::string_view filesystem_role_name(FilesystemRole role) {
  switch (role) {
    case FilesystemRole::kEngineRoot:
      return "engine root";
    case FilesystemRole::kVolumes:
      return "volumes";
    case FilesystemRole::kWritableLayers:
      return "writable layers";
    case FilesystemRole::kImages:
      return "images";
  }
  return "engine root";
}

DiskLevels disk_levels(const DiskGuardPolicy& policy, std::uint64_t total_bytes) {
  const std::uint64_t floor = floor_bytes(policy, total_bytes);
  // The values must follow the field order of DiskLevels: floor, warning, release. A floor of 10
  // GiB gives 20 GiB and 12 GiB, so a low state clears well before the warning level is reached
  // again.
  return DiskLevels{floor, floor > kMax / 2 ? kMax : floor * 2, saturating_add(floor, ceil_div(floor, 5))};
}

DiskAssessment assess_disk(const DiskGuardPolicy& policy, const DiskReading& reading) {
  const auto levels = disk_levels(policy, reading.total_bytes);
  DiskAssessment out;
  out.reading = reading;
  out.floor = levels.floor;
  out.warning = levels.warning;
  out.release = levels.release;
  out.has_counts = reading.count_total != 0;
  bool counts_below_floor = false;
  if (out.has_counts) {
    out.count_floor = ceil_div(reading.count_total, 20);
    out.count_warning = scaled_up(reading.count_total, 6, 100);
    counts_below_floor = reading.count_free < out.count_floor;
  }
  // Only the count floor raises the state; running low on counts alone is no warning.
  if (reading.available_bytes < levels.floor || counts_below_floor) {
    // This is tested before the warning level, since space below the floor is below the warning
    // too. Space equal to the floor is only low.
    out.state = DiskState::kBelowFloor;
  } else if (reading.available_bytes < levels.warning) {
    out.state = DiskState::kLow;
  }
  return out;
}

std::vector<DiskAssessment> assess_disks(const DiskGuardPolicy& policy,
                                         std::span<const DiskReading> readings) {
  std::vector<DiskAssessment> out;
  // The mode has to be caught here: under kOff assess_disk gets byte levels of zero, yet it would
  // still hold the counts against their 5 % floor.
  if (policy.mode == DiskFloorMode::kOff) return out;
  out.reserve(readings.size());
  for (const auto& reading : readings) out.push_back(assess_disk(policy, reading));
  return out;
}

std::string percent_text(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "0%";
  // Converting to double before multiplying by 100 avoids integer overflow and keeps the fraction.
  return fmt::format("{:.1f}%", static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

std::string gib_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

std::vector<std::string> role_texts(std::span<const std::pair<FilesystemRole, std::string>> pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [role, text] : pairs)
    out.push_back(fmt::format("{} ({})", filesystem_role_name(role), text));
  return out;
}

std::string roles_label(std::span<const FilesystemRole> roles) {
  std::string out;
  for (const auto role : roles) {
    if (!out.empty()) out += ", ";
    out += filesystem_role_name(role);
  }
  return out;
}

}  // namespace velkor::compute_core
