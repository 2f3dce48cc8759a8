/*
 * Stores one JSON record per instance, listing the volume behind each container path, and holds
 * the rules for those paths and names. Reading parses strictly, compares the ids with the caller's
 * and runs validate_record_mappings; writing runs the same mapping check before it replaces the
 * file. Neither takes a lock, so a caller that reads, changes and writes a record has to hold the
 * one from lock_volume_record throughout. The path functions work on text alone: they normalize
 * declared paths, derive volume names and find data paths that a declaration leaves out.
 */
#include "container/volume_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/uuid.h"
#include "container/private_files.h"
#include "container/text_checks.h"

namespace velkor::compute_core::docker {
namespace {

using nlohmann::json;

// An instance's files differ only by extension. The id enters the name as it stands, so callers
// check it with is_canonical_uuid first; a slash in it would lead out of the directory.
std::filesystem::path record_file(const std::filesystem::path& dir, std::string_view id,
                                  std::string_view ext) {
  return dir / fmt::format("{}.{}", id, ext);
}

std::string_view kind_text(MappingKind kind) {
  return kind == MappingKind::kManaged ? "managed" : "adopted";
}

// Strict shape: exactly the listed keys, each of its type; `from` may be absent or null.
std::optional<MappingOrigin> parse_origin(const json& value) {
  if (!common::reject_unknown_fields(value, {"containerId", "imageId"})) return std::nullopt;
  auto container = common::required_field<std::string>(value, "containerId");
  auto image = common::required_field<std::string>(value, "imageId");
  if (!container || !image) return std::nullopt;
  return MappingOrigin{*container, *image};
}

// Checks the shape only; whether kind, origin and volume name fit together is left to
// validate_record_mappings. One faulty mapping makes parse_record refuse the whole record.
std::optional<VolumeMapping> parse_mapping(const json& value) {
  if (!common::reject_unknown_fields(value, {"path", "volume", "kind", "createdAt", "from"}))
    return std::nullopt;
  auto path = common::required_field<std::string>(value, "path");
  auto volume = common::required_field<std::string>(value, "volume");
  auto kind = common::required_field<std::string>(value, "kind");
  auto created_at = common::required_field<std::string>(value, "createdAt");
  if (!path || !volume || !kind || !created_at) return std::nullopt;
  VolumeMapping mapping{*path, *volume, MappingKind::kManaged, *created_at, std::nullopt};
  if (*kind == "adopted") {
    mapping.kind = MappingKind::kAdopted;
  } else if (*kind != "managed") {
    return std::nullopt;
  }
  if (const auto from = value.find("from"); from != value.end() && !from->is_null()) {
    mapping.from = parse_origin(*from);
    if (!mapping.from) return std::nullopt;
  }
  return mapping;
}

std::optional<VolumeRecord> parse_record(const json& value) {
  if (!common::reject_unknown_fields(value, {"version", "instanceId", "computeId", "engineId", "mappings"})) {
    return std::nullopt;
  }
  auto version = common::required_field<std::uint32_t>(value, "version");
  auto instance = common::required_field<std::string>(value, "instanceId");
  auto compute = common::required_field<std::string>(value, "computeId");
  auto engine = common::required_field<std::string>(value, "engineId");
  const auto mappings = value.find("mappings");
  if (!version || !instance || !compute || !engine || mappings == value.end() || !mappings->is_array()) {
    return std::nullopt;
  }
  VolumeRecord record{*version, *instance, *compute, *engine, {}};
  for (const auto& item : *mappings) {
    auto mapping = parse_mapping(item);
    if (!mapping) return std::nullopt;
    record.mappings.push_back(std::move(*mapping));
  }
  return record;
}

}  // namespace

// The result lies beside the key file: "/s/a.provenance.key" gives "/s/a.volumes". Key files
// without that marker all give "compute-state.volumes", so two of them in one directory share
// their records.
std::filesystem::path volume_records_dir(const std::filesystem::path& key_path) {
  const std::string name = key_path.filename().string();
  const auto cut = name.find(".provenance.key");
  const std::string stem = cut == std::string::npos ? std::string("compute-state") : name.substr(0, cut);
  return key_path.parent_path() / (stem + ".volumes");
}

std::expected<void, std::string> ensure_records_dir(const std::filesystem::path& dir) {
  return ensure_private_dir(dir, "the records path is not a directory");
}

std::expected<LockedFile, std::string> open_records_lock(const std::filesystem::path& lock_path) {
  auto file = open_lock_file(lock_path);
  if (file) return std::move(*file);
  if (file.error().kind == LockFileError::Kind::kNotRegular)
    return std::unexpected("the lock is not a regular file");
  return std::unexpected(std::move(file.error().message));
}

std::expected<std::optional<LockedFile>, std::string> lock_volume_record(const std::filesystem::path& dir,
                                                                         std::string_view instance_id,
                                                                         runtime::Clock::duration wait,
                                                                         const runtime::Clock& clock) {
  if (!common::is_canonical_uuid(instance_id))
    return std::unexpected("the instance id is not a canonical UUID");
  // The lock is a file apart from the record because write_volume_record replaces the record file;
  // a lock on the old file would not hold back a process that opens the new one.
  auto locked = lock_whole_file(record_file(dir, instance_id, "lock"), wait, clock);
  if (locked) return std::move(*locked);
  if (locked.error().kind == LockFileError::Kind::kNotRegular) {
    return std::unexpected("the lock is not a regular file");
  }
  return std::unexpected(std::move(locked.error().message));
}

std::expected<VolumeRecord, RecordUnusable> read_volume_record(const std::filesystem::path& dir,
                                                               std::string_view instance_id,
                                                               std::string_view compute_id,
                                                               std::string_view engine_id) {
  if (!common::is_canonical_uuid(instance_id)) return std::unexpected(RecordUnusable{});
  auto bytes =
      common::read_bounded_regular_file(record_file(dir, instance_id, "json"), kMaxVolumeRecordBytes);
  if (!bytes) {
    // Only a missing file counts as a fresh, empty record. Other read failures are unusable, so a
    // record that exists but cannot be read is not taken for empty and overwritten.
    if (bytes.error().kind == common::FileReadErrorKind::kNotFound) {
      return VolumeRecord{1, std::string(instance_id), std::string(compute_id), std::string(engine_id), {}};
    }
    return std::unexpected(RecordUnusable{});
  }
  auto value = common::parse_json_strict(*bytes, kMaxVolumeRecordBytes);
  if (!value) return std::unexpected(RecordUnusable{});
  auto record = parse_record(*value);
  // The ids in the file must match those asked for, so a record copied to another instance's name
  // is refused. The null test comes first because the others dereference the record.
  if (!record || record->version != 1 || record->instance_id != instance_id ||
      record->compute_id != compute_id || record->engine_id != engine_id ||
      record->mappings.size() > kMaxVolumeMappings || !validate_record_mappings(*record)) {
    return std::unexpected(RecordUnusable{});
  }
  return std::move(*record);
}

// ordered_json writes keys in the order they are assigned, where plain json would sort them. A
// mapping without an origin gets no "from" key, which parse_mapping reads back as none.
std::expected<std::string, std::string> serialize_volume_record(const VolumeRecord& record) {
  nlohmann::ordered_json mappings = nlohmann::ordered_json::array();
  for (const auto& mapping : record.mappings) {
    nlohmann::ordered_json item;
    item["path"] = mapping.path;
    item["volume"] = mapping.volume;
    item["kind"] = kind_text(mapping.kind);
    item["createdAt"] = mapping.created_at;
    if (mapping.from) {
      nlohmann::ordered_json from;
      from["containerId"] = mapping.from->container_id;
      from["imageId"] = mapping.from->image_id;
      item["from"] = std::move(from);
    }
    mappings.push_back(std::move(item));
  }
  nlohmann::ordered_json value;
  value["version"] = record.version;
  value["instanceId"] = record.instance_id;
  value["computeId"] = record.compute_id;
  value["engineId"] = record.engine_id;
  value["mappings"] = std::move(mappings);
  // dump throws on a string that is not valid UTF-8; the assignments above do not check for it.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("the volume record holds text that is not UTF-8");
  }
}

std::expected<void, std::string> write_volume_record(const std::filesystem::path& dir,
                                                     const VolumeRecord& record) {
  if (!common::is_canonical_uuid(record.instance_id)) {
    return std::unexpected("the instance id is not a canonical UUID");
  }
  auto bytes = serialize_volume_record(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // These are the bounds read_volume_record applies; a record beyond them could be written but not
  // read back.
  if (bytes->size() > kMaxVolumeRecordBytes || record.mappings.size() > kMaxVolumeMappings) {
    return std::unexpected("the volume record is too large");
  }
  if (!validate_record_mappings(record)) return std::unexpected("the volume record breaks its rules");
  const std::string final_name = fmt::format("{}.json", record.instance_id);
  const auto temp = dir / fmt::format(".{}.{}", final_name, common::uuid_v7());
  if (auto replaced = replace_file_exclusively(temp, dir / final_name, *bytes); !replaced) return replaced;
  // Best effort: the new record is in place; a crash before the entry reaches disk brings back the
  // old one, which the caller's next read-compare-write step handles like any older record.
  (void)sync_directory(dir);
  return {};
}

std::expected<bool, std::string> volume_record_exists(const std::filesystem::path& dir,
                                                      std::string_view instance_id) {
  if (!common::is_canonical_uuid(instance_id)) return false;
  struct stat info {};
  const auto path = record_file(dir, instance_id, "json");
  // lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
  // gone. Only ENOENT means absent; other failures stay errors.
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(fmt::format("cannot inspect {}: {}", path.string(), std::strerror(errno)));
}

std::expected<void, std::string> remove_volume_record(const std::filesystem::path& dir,
                                                      std::string_view instance_id) {
  if (!common::is_canonical_uuid(instance_id))
    return std::unexpected("the instance id is not a canonical UUID");
  // The lock goes last and the loop stops at the first failure, so a record that could not be
  // removed still has its lock file.
  for (std::string_view ext : {"project", "json", "lock"}) {
    if (auto removed = common::remove_file_if_exists(record_file(dir, instance_id, ext)); !removed)
      return std::unexpected(removed.error().text());
  }
  return {};
}

// The name depends only on instance and path, so it can be recomputed and compared instead of
// looked up. Its suffix is the first 12 hex digits of the path's SHA-256, or 48 bits. "/data" and
// "/data/" hash differently, so the path should be normalized first.
std::string declared_volume_name(std::string_view instance_id, std::string_view path) {
  const auto digest = common::sha256(common::as_bytes(path));
  // SHA-256 fails only with a broken crypto library; the name then matches no record's rule.
  const std::string hex = digest ? to_lower_hex(*digest).substr(0, 12) : std::string();
  return fmt::format("velkor-vol-{}-{}", instance_id, hex);
}

// An adopted mapping must name its origin and a volume of 64 lowercase hex digits, the form Docker
// gives anonymous volumes. A managed one must have no origin and carry exactly the derived name. A
// record without mappings passes.
bool validate_record_mappings(const VolumeRecord& record) {
  std::set<std::string_view> paths;
  std::set<std::string_view> volumes;
  for (const auto& mapping : record.mappings) {
    // insert reports false for a repeat, so no two mappings share a path or a volume. The sets
    // hold views into the record, which outlives them.
    if (!paths.insert(mapping.path).second || !volumes.insert(mapping.volume).second) return false;
    if (!mapping.path.starts_with('/') || mapping.path.find('\0') != std::string::npos) return false;
    if (mapping.created_at.empty()) return false;
    if (mapping.kind == MappingKind::kAdopted) {
      if (!mapping.from || !is_lower_hex(mapping.volume, 64)) return false;
    } else if (mapping.from || mapping.volume != declared_volume_name(record.instance_id, mapping.path)) {
      return false;
    }
  }
  return true;
}

// Example: "/a/./b/../c//" keeps a, skips ".", keeps b, drops it again at "..", keeps c and skips
// the empty parts, which gives "/a/c". A relative or empty path gives nullopt. Symbolic links are
// not resolved.
std::optional<std::string> normalize_container_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Going up from the root stays at the root: "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (const auto segment : kept) out.append("/").append(segment);
  return out.empty() ? std::string("/") : out;
}

// Sorting first makes the result, and which refusal is reported, independent of the order of the
// keys. One refused key refuses the list. Keys that normalize alike, such as "/a" and "/a/", yield
// the path twice.
std::expected<std::vector<std::string>, DeclaredPathRefusal> next_declared_path(
    std::vector<std::string> volume_keys) {
  std::ranges::sort(volume_keys);
  std::vector<std::string> paths;
  for (const auto& key : volume_keys) {
    auto path = normalize_container_path(key);
    if (!path) return std::unexpected(DeclaredPathRefusal::kNotAbsolute);
    // Tested after normalizing, so "/x/.." is refused as well as "/".
    if (*path == "/") return std::unexpected(DeclaredPathRefusal::kRoot);
    paths.push_back(std::move(*path));
  }
  return paths;
}

// Gathers paths from the record, the existing volumes and the predecessor's mounts, in that order.
// They are compared with the declared ones as text, so both sides need the same normal form. A
// path found in several sources is listed once for each.
std::vector<std::string> undeclared_data_paths(const VolumeRecord& record,
                                               const std::vector<ExistingDeclaredVolume>& existing,
                                               const std::vector<PredecessorMount>& predecessor_mounts,
                                               const std::vector<std::string>& declared) {
  std::vector<std::string> out;
  const auto keep = [&](const std::string& path) {
    if (std::ranges::find(declared, path) == declared.end()) out.push_back(path);
  };
  for (const auto& mapping : record.mappings) keep(mapping.path);
  for (const auto& volume : existing) keep(volume.path);
  for (const auto& mount : predecessor_mounts) {
    // Bind mounts are passed over, and so are volumes whose name is neither 64 hex digits nor the
    // one derived for that destination.
    if (mount.type == "volume" &&
        (is_lower_hex(mount.name, 64) ||
         mount.name == declared_volume_name(record.instance_id, mount.destination))) {
      keep(mount.destination);
    }
  }
  return out;
}

}  // namespace velkor::compute_core::docker
