// Readings of the engine's storage for the disk guard: the places below the engine's root
// directory, the figures of the filesystem under each, and one reading per filesystem.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "disk/disk_guard.h"
#include "runtime/clock.h"

struct statvfs;

namespace velkor::compute_core::container {

// How often the engine's storage is read while the guard is in force.
inline constexpr std::chrono::seconds kDiskReadingPeriod{30};

struct StoragePlace {
  FilesystemRole role = FilesystemRole::kEngineRoot;
  std::filesystem::path path;
  bool operator==(const StoragePlace&) const = default;
};

// From a GET /info answer: the engine root (`DockerRootDir`, which must be absolute), its "volumes",
// the storage driver's directory (`Driver`) for the writable layers and its "image" directory. A
// driver that is no plain directory name leaves the writable layers at the root.
std::expected<std::vector<StoragePlace>, std::string> engine_storage_places(std::string_view info_body);

// The filesystem holding a path.
struct FilesystemFigures {
  std::uint64_t device = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t count_total = 0;
  std::uint64_t count_free = 0;
  bool operator==(const FilesystemFigures&) const = default;
};

// Sizes in fragments (the block size when the fragment size is 0); free space as an unprivileged
// writer sees it; counts from the inode figures.
FilesystemFigures filesystem_figures(const struct statvfs& figures, std::uint64_t device);

using FilesystemProbe =
    std::function<std::expected<FilesystemFigures, std::error_code>(const std::filesystem::path&)>;

// stat and statvfs of the path; blocks.
std::expected<FilesystemFigures, std::error_code> probe_filesystem(const std::filesystem::path& path);

// One reading per filesystem, with the places on it in the order given. A place that does not exist
// yet is read at the engine root, where it will be made; a place that cannot be read otherwise is
// left unmeasured with the reason.
DiskMeasurement measure_storage_places(const std::vector<StoragePlace>& places, const FilesystemProbe& probe,
                                       runtime::Clock::time_point taken_at);

}  // namespace velkor::compute_core::container
