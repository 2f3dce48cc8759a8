#pragma once

// How the disk guard judges one filesystem: the floor (the reserve that must stay free) that the
// platform or the machine's owner set, the warning level above it, the level at which a low state
// clears, and the texts that carry the result. Pure functions, total over every input.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::compute_core {

inline constexpr std::uint64_t kGiB = 1ull << 30;
// The default floor: a tenth of the filesystem, but at least 2 GiB and at most 50 GiB.
inline constexpr std::uint64_t kDefaultFloorMin = 2 * kGiB;
inline constexpr std::uint64_t kDefaultFloorMax = 50 * kGiB;

enum class DiskFloorMode {
  kDefault,   // a tenth of the total, between 2 GiB and 50 GiB
  kPermille,  // the owner's share of the total, in thousandths
  kBytes,     // the owner's absolute reserve
  kOff,       // no guard: no filesystem is judged
};

// The floor policy. Permille and bytes are floors the machine's owner chose.
struct DiskGuardPolicy {
  DiskFloorMode mode = DiskFloorMode::kDefault;
  std::uint64_t amount = 0;  // thousandths (at most 65535) or bytes; 0 for the other modes

  static constexpr DiskGuardPolicy default_floor() { return {DiskFloorMode::kDefault, 0}; }
  static constexpr DiskGuardPolicy permille(std::uint16_t thousandths) {
    return {DiskFloorMode::kPermille, thousandths};
  }
  static constexpr DiskGuardPolicy bytes(std::uint64_t reserve) { return {DiskFloorMode::kBytes, reserve}; }
  static constexpr DiskGuardPolicy off() { return {DiskFloorMode::kOff, 0}; }

  // A floor the owner set (" (the owner's --disk-floor)" follows it in texts).
  bool owner_floor() const { return mode == DiskFloorMode::kPermille || mode == DiskFloorMode::kBytes; }
  bool operator==(const DiskGuardPolicy&) const = default;
};

// The parts of the engine's storage that are measured.
enum class FilesystemRole { kEngineRoot, kVolumes, kWritableLayers, kImages };

// "engine root", "volumes", "writable layers", "images".
std::string_view filesystem_role_name(FilesystemRole role);

// The figures of one measured filesystem.
struct DiskReading {
  // The places of the engine's storage that lie on this filesystem.
  std::vector<FilesystemRole> roles;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  // A second, count-based capacity of the same filesystem (inodes); count_total 0: none reported.
  std::uint64_t count_total = 0;
  std::uint64_t count_free = 0;

  bool operator==(const DiskReading&) const = default;
};

enum class DiskState {
  kFine = 0,
  kLow = 1,         // below the warning level
  kBelowFloor = 2,  // below the floor, or too few free counts
};

struct DiskLevels {
  std::uint64_t floor = 0;
  std::uint64_t warning = 0;  // twice the floor, saturating
  std::uint64_t release = 0;  // the floor plus a fifth of it rounded up, saturating: a low state clears here
};

// The levels of a filesystem of `total_bytes` under `policy` (all zero under kOff).
DiskLevels disk_levels(const DiskGuardPolicy& policy, std::uint64_t total_bytes);

struct DiskAssessment {
  DiskReading reading;
  DiskState state = DiskState::kFine;
  bool has_counts = false;
  std::uint64_t count_floor = 0;    // 5 % of count_total, rounded up (with counts)
  std::uint64_t count_warning = 0;  // 6 % of count_total, rounded up (with counts)
  std::uint64_t floor = 0;
  std::uint64_t warning = 0;
  std::uint64_t release = 0;
};

DiskAssessment assess_disk(const DiskGuardPolicy& policy, const DiskReading& reading);

// The assessment of each reading in order; none at all under kOff.
std::vector<DiskAssessment> assess_disks(const DiskGuardPolicy& policy,
                                         std::span<const DiskReading> readings);

// "0%" for a whole of 0, else part * 100 / whole with one decimal: 1 of 8 is "12.5%".
std::string percent_text(std::uint64_t part, std::uint64_t whole);

// Bytes in GiB with one decimal: "2.0 GiB".
std::string gib_text(std::uint64_t bytes);

// "{role name} ({text})" for each pair.
std::vector<std::string> role_texts(std::span<const std::pair<FilesystemRole, std::string>> pairs);

// The places' names joined with ", ": how texts name a filesystem.
std::string roles_label(std::span<const FilesystemRole> roles);

}  // namespace velkor::compute_core
