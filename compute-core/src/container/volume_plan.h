// The decisions about an Instance's declared volumes, apart from the engine and the record files:
// which named volume serves each path the image declares (kept from the record, adopted from the
// container being replaced, or new), why a create is refused instead, and which of an archived
// Instance's volumes may go. The executor gathers the inputs and carries the decisions out.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compute_core/executor/instance_records.h"
#include "container/create_request.h"
#include "container/names.h"
#include "container/volume_records.h"

namespace velkor::compute_core::container {

// Why a create is refused for its declared volumes, in this order.
enum class VolumeRefusal {
  kPathDropped,
  kNotAdoptable,
  kMissing,
  kRecordUnreadable,
  kTooMany,
  kNested,
  kNotAbsolute,
  kRoot,
};
// "PathDropped", ... as the log names the refusal.
std::string_view refusal_name(VolumeRefusal refusal);
// The sentence for the person, e.g. "A recorded data volume is missing or was replaced".
std::string_view refusal_text(VolumeRefusal refusal);
// The refusal as an operation fails with it: its sentence and the reason `volume_refused`.
InstanceError refusal_error(VolumeRefusal refusal);

// A volume as the engine describes it (inspection or listing).
struct EngineVolume {
  std::string name;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::string> driver;
  // The engine's `CreatedAt` in the record's form; none when the engine gives none it can be read as.
  std::optional<std::string> created_at;
  bool operator==(const EngineVolume&) const = default;
};

// An engine time in the record's form: UTC, "Z", and the shortest exact fraction of 0, 3, 6 or 9
// digits ("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.250Z"); none when it does not parse.
std::optional<std::string> volume_time_text(std::string_view engine_time);

// 64 characters, each 0-9 or a-f: the only volumes ever adopted.
bool is_anonymous_volume_name(std::string_view name);
// Some label key begins with "velkor.".
bool has_velkor_label(const EngineVolume& volume);

// `velkor.managed` "true", this Compute's and this Instance's ids, and the declared path.
std::map<std::string, std::string> declared_volume_labels(std::string_view compute_id,
                                                          std::string_view instance_id,
                                                          std::string_view path);

// The creation time of `volume` when it is the Instance's own declared volume for `path`: named
// `expected_name`, created at a known time, labelled as this Compute's and this Instance's, and
// labelled with `path`. None for any other volume.
std::optional<std::string> own_declared_volume_time(const EngineVolume& volume, std::string_view compute_id,
                                                    std::string_view instance_id,
                                                    std::string_view expected_name, std::string_view path);

// The listed volumes that are the Instance's declared volumes: this Compute's and this Instance's
// labels, and a name that is the declared volume name of their own path label; in the listed order.
std::vector<docker::ExistingDeclaredVolume> own_declared_volumes(std::string_view compute_id,
                                                                 std::string_view instance_id,
                                                                 const std::vector<EngineVolume>& listed);

// One mount of the container being replaced, with what the engine says of its volume.
struct PredecessorVolume {
  docker::PredecessorMount mount;  // an empty name: the mount has none
  std::optional<std::string> driver;
  std::optional<std::string> created_at;  // a named volume mount's creation time
  bool labelled = false;                  // the volume carries a "velkor." label
  bool held_elsewhere = false;            // another container uses the volume too
};
struct Predecessor {
  std::string id;
  std::string image;
  std::vector<PredecessorVolume> mounts;
};

// Whether the predecessor has a volume mount that holds data of the Instance: an anonymous volume,
// or the Instance's declared volume for the mount's destination.
bool predecessor_holds_data(std::string_view instance_id, const Predecessor& predecessor);

struct DeclaredVolumeFacts {
  std::string instance_id;
  std::vector<std::string> declared;   // the image's `Volumes` keys as given
  std::set<std::string> other_mounts;  // paths the Instance's other mounts already serve
  docker::VolumeRecord record;
  std::vector<docker::ExistingDeclaredVolume> own;
  std::optional<Predecessor> predecessor;
  // For each recorded volume: its creation time, none when the engine lacks it or gives none.
  std::map<std::string, std::optional<std::string>> observed;
};

struct PlannedVolume {
  DeclaredMount mount;
  bool create = false;  // still to be made; its mapping is appended once it is
};
struct DeclaredVolumePlan {
  docker::VolumeRecord record;  // the record read, with the mappings of kept and adopted volumes appended
  std::vector<PlannedVolume> volumes;  // in ascending order of the container path
};

// The creation time that stands in for volumes still to be made when the record's size is checked.
inline constexpr std::string_view kLongestCreationTime = "2026-01-01T00:00:00.000000000Z";

// Decides every declared path; the first refusal ends it. Nothing is created or written here.
std::expected<DeclaredVolumePlan, VolumeRefusal> plan_declared_volumes(const DeclaredVolumeFacts& facts);

// A volume an archived Instance may have left: the record's mappings in order, then the Instance's
// declared volumes on the engine that no mapping names.
struct RemovalCandidate {
  std::string volume;
  std::string path;
  docker::MappingKind kind = docker::MappingKind::kManaged;
  std::string created_at;
  bool operator==(const RemovalCandidate&) const = default;
};
std::vector<RemovalCandidate> removal_candidates(const docker::VolumeRecord& record,
                                                 const std::vector<docker::ExistingDeclaredVolume>& own);

// Whether the inspected volume is still the one the candidate names (same name and creation time)
// and is the Instance's: an adopted one an anonymous volume with no "velkor." label, a managed one
// the declared volume of its path with this Compute's and Instance's labels.
bool may_remove_archived(const RemovalCandidate& candidate, const EngineVolume& volume,
                         std::string_view compute_id, std::string_view instance_id);

}  // namespace velkor::compute_core::container
