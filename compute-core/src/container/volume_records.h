#pragma once

// Volume records: one small JSON file per Instance, in the records directory beside the compute
// state, saying which engine volume serves each volume path its image declares. The file
// operations block: run them on a blocking thread. A caller holds the record's lock
// (lock_volume_record) around each read-decide-write step.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/file_lock.h"
#include "runtime/clock.h"

namespace velkor::compute_core::docker {

// Limits of one record, on disk and in mappings.
inline constexpr std::size_t kMaxVolumeRecordBytes = 4096;
inline constexpr std::size_t kMaxVolumeMappings = 16;
// How long a record's lock is waited for before the step is given up.
inline constexpr std::chrono::seconds kVolumeRecordLockWait{30};

enum class MappingKind { kManaged, kAdopted };

struct MappingOrigin {
  std::string container_id;
  std::string image_id;
  bool operator==(const MappingOrigin&) const = default;
};

struct VolumeMapping {
  std::string path;  // normalised, absolute
  std::string volume;
  MappingKind kind = MappingKind::kManaged;
  std::string created_at;
  std::optional<MappingOrigin> from;  // adopted mappings only
  bool operator==(const VolumeMapping&) const = default;
};

struct VolumeRecord {
  std::uint32_t version = 1;
  std::string instance_id;
  std::string compute_id;
  std::string engine_id;
  std::vector<VolumeMapping> mappings;
  bool operator==(const VolumeRecord&) const = default;
};

// Every reason a record cannot be used, deliberately without detail.
struct RecordUnusable {};

// The records directory beside the key file: "compute-state.provenance.key" -> "compute-state.volumes".
std::filesystem::path volume_records_dir(const std::filesystem::path& key_path);

// Makes the records directory (mode 0700) when missing; refuses a link or non-directory with
// "the records path is not a directory".
std::expected<void, std::string> ensure_records_dir(const std::filesystem::path& dir);

// Opens (creating, never truncating) the lock file at `lock_path`; "the lock is not a regular file"
// for a directory or link in its place.
std::expected<LockedFile, std::string> open_records_lock(const std::filesystem::path& lock_path);

// Takes the exclusive lock of an Instance's record ("{id}.lock"), waiting at most `wait`. Answers
// none when the wait ran out. The Instance id must be a canonical UUID.
std::expected<std::optional<LockedFile>, std::string> lock_volume_record(const std::filesystem::path& dir,
                                                                         std::string_view instance_id,
                                                                         runtime::Clock::duration wait,
                                                                         const runtime::Clock& clock);

// The stored record, or a fresh empty one when there is none. An Instance id that is not a
// canonical UUID is unusable too (it never becomes part of a path).
std::expected<VolumeRecord, RecordUnusable> read_volume_record(const std::filesystem::path& dir,
                                                               std::string_view instance_id,
                                                               std::string_view compute_id,
                                                               std::string_view engine_id);

// The exact bytes write_volume_record writes; fails for text that is not UTF-8.
std::expected<std::string, std::string> serialize_volume_record(const VolumeRecord& record);

// Replaces the record of record.instance_id in one step; on failure the old record stays and no
// temporary file is left.
std::expected<void, std::string> write_volume_record(const std::filesystem::path& dir,
                                                     const VolumeRecord& record);

std::expected<bool, std::string> volume_record_exists(const std::filesystem::path& dir,
                                                      std::string_view instance_id);

// Removes "{id}.project", "{id}.json" and "{id}.lock"; missing files are passed over.
std::expected<void, std::string> remove_volume_record(const std::filesystem::path& dir,
                                                      std::string_view instance_id);

// "velkor-vol-{id}-{first 12 hex digits of SHA-256(path)}".
std::string declared_volume_name(std::string_view instance_id, std::string_view path);

bool validate_record_mappings(const VolumeRecord& record);

// "/a/./b/../c//" -> "/a/c"; none for a relative or empty path.
std::optional<std::string> normalize_container_path(std::string_view path);

enum class DeclaredPathRefusal { kNotAbsolute, kRoot };

// The image's declared volume paths (the keys of its `Volumes`), normalised, in sorted order; the
// first path that is not absolute or that names the root stops them with its refusal.
std::expected<std::vector<std::string>, DeclaredPathRefusal> next_declared_path(
    std::vector<std::string> volume_keys);

// A declared volume of the Instance found on the engine.
struct ExistingDeclaredVolume {
  std::string name;
  std::string path;
  std::string created_at;
};
// A mount of the predecessor container.
struct PredecessorMount {
  std::string type;
  std::string name;
  std::string destination;
};

// The data paths the Instance holds (record mappings, then its declared volumes on the engine, then
// the predecessor's anonymous or declared volume mounts) that `declared` does not hold, in that order.
std::vector<std::string> undeclared_data_paths(const VolumeRecord& record,
                                               const std::vector<ExistingDeclaredVolume>& existing,
                                               const std::vector<PredecessorMount>& predecessor_mounts,
                                               const std::vector<std::string>& declared);

}  // namespace velkor::compute_core::docker
