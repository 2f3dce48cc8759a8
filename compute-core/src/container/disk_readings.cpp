/*
 * Turns the engine's information answer into a list of storage directories, then measures the
 * filesystem under each and merges those that share a device. `engine_storage_places` yields the
 * list; `measure_storage_places` walks it and calls the probe it was handed, for which
 * `probe_filesystem` has the matching signature. No state is kept between calls. A place that
 * cannot be read is recorded in the result and does not stop the rest.
 */
#include "container/disk_readings.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "container/engine_json.h"

namespace velkor::compute_core::container {
namespace {

// The name is joined to the engine root, so a slash or ".." could lead outside that directory, and
// a NUL would cut the path short once it reaches `stat` as a C string.
bool plain_directory_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<std::vector<StoragePlace>, std::string> engine_storage_places(std::string_view info_body) {
  auto info = docker::parse_engine_json(info_body);
  if (!info) return std::unexpected(std::move(info.error()));
  const auto root_text = docker::text_member(*info, "DockerRootDir");
  if (!root_text || root_text->empty())
    return std::unexpected(std::string("the engine names no storage root"));
  const std::filesystem::path root(*root_text);
  if (!root.is_absolute()) {
    return std::unexpected(fmt::format("the engine's storage root {} is not an absolute path", *root_text));
  }
  const auto driver = docker::text_member(*info, "Driver");
  // With root /var/lib/docker, driver "overlay2" gives /var/lib/docker/overlay2, while "a/b" or a
  // missing driver gives /var/lib/docker itself.
  const std::filesystem::path layers = driver && plain_directory_name(*driver) ? root / *driver : root;
  std::vector<StoragePlace> places;
  places.push_back(StoragePlace{FilesystemRole::kEngineRoot, root});
  places.push_back(StoragePlace{FilesystemRole::kVolumes, root / "volumes"});
  places.push_back(StoragePlace{FilesystemRole::kWritableLayers, layers});
  places.push_back(StoragePlace{FilesystemRole::kImages, root / "image"});
  return places;
}

FilesystemFigures filesystem_figures(const struct statvfs& figures, std::uint64_t device) {
  // `f_blocks` and `f_bavail` count fragments, not blocks of `f_bsize`: 1000 blocks with a
  // fragment size of 4096 are 4096000 bytes.
  const std::uint64_t unit = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
  return FilesystemFigures{
      .device = device,
      .total_bytes = static_cast<std::uint64_t>(figures.f_blocks) * unit,
      .available_bytes = static_cast<std::uint64_t>(figures.f_bavail) * unit,
      .count_total = static_cast<std::uint64_t>(figures.f_files),
      .count_free = static_cast<std::uint64_t>(figures.f_ffree),
  };
}

std::expected<FilesystemFigures, std::error_code> probe_filesystem(const std::filesystem::path& path) {
  struct stat status {};
  // `stat` is needed beside `statvfs` for its device number, the key by which places on one
  // filesystem are merged.
  if (::stat(path.c_str(), &status) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  struct statvfs figures {};
  if (::statvfs(path.c_str(), &figures) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return filesystem_figures(figures, static_cast<std::uint64_t>(status.st_dev));
}

DiskMeasurement measure_storage_places(const std::vector<StoragePlace>& places, const FilesystemProbe& probe,
                                       runtime::Clock::time_point taken_at) {
  DiskMeasurement measurement;
  measurement.taken_at = taken_at;
  std::vector<std::uint64_t> devices;  // of measurement.filesystems, in step
  const auto root = std::ranges::find(places, FilesystemRole::kEngineRoot, &StoragePlace::role);
  for (const auto& place : places) {
    auto figures = probe(place.path);
    // Only a missing path falls back to the root; other errors, such as denied permission, stand.
    // The root itself is not retried, since that would repeat the same probe.
    if (!figures && figures.error() == std::errc::no_such_file_or_directory && root != places.end() &&
        place.path != root->path) {
      figures = probe(root->path);
    }
    if (!figures) {
      measurement.unmeasured.push_back(UnmeasuredPlace{
          place.role, fmt::format("cannot read {}: {}", place.path.string(), figures.error().message())});
      continue;
    }
    const auto same = std::ranges::find(devices, figures->device);
    if (same != devices.end()) {
      // Both vectors grow together, so the position in `devices` is also the position in
      // `filesystems`. With devices {7, 9}, a further place on 9 adds its role to the second
      // reading, which keeps the figures first taken.
      measurement.filesystems[static_cast<std::size_t>(same - devices.begin())].roles.push_back(place.role);
      continue;
    }
    devices.push_back(figures->device);
    measurement.filesystems.push_back(DiskReading{
        .roles = {place.role},
        .total_bytes = figures->total_bytes,
        .available_bytes = figures->available_bytes,
        .count_total = figures->count_total,
        .count_free = figures->count_free,
    });
  }
  return measurement;
}

}  // namespace velkor::compute_core::container
