/*
 * Matches the paths an image declares to volumes using only the facts passed in, and answers with
 * a plan or the first refusal met. plan_declared_volumes normalises the paths, refuses when a path
 * with data would be lost, lets plan_declared_path add to one shared plan path by path, and checks
 * the finished plan against the record's limits. A volume's identity rests on its name together
 * with its creation time, because a name can be reused after a removal. The same ownership test on
 * labels, name and path serves removal from an archived Instance.
 */
#include "container/volume_plan.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "compute_core/container/provenance.h"
#include "container/container_decision.h"
#include "container/text_checks.h"

namespace velkor::compute_core::container {
namespace {

using docker::MappingKind;
using docker::VolumeMapping;

// A volume without labels and one lacking this key both give none, which stays distinct from a
// label whose value is empty.
std::optional<std::string> label_of(const EngineVolume& volume, std::string_view key) {
  if (!volume.labels) return std::nullopt;
  const auto found = volume.labels->find(std::string(key));
  if (found == volume.labels->end()) return std::nullopt;
  return found->second;
}

// `path` lies strictly below `parent` (both normalised).
bool strictly_inside(std::string_view path, std::string_view parent) {
  // The root already ends in the slash that the general test looks for after the parent: for
  // "/data" it would check index 1, find 'd' and wrongly answer no.
  if (parent == "/") return path.size() > 1;
  // The character after the parent must be a slash, so "/data/db" lies inside "/data" but
  // "/database" does not. The size test comes first and keeps that index in range.
  return path.size() > parent.size() && path.starts_with(parent) && path[parent.size()] == '/';
}

// The pointer refers into `own` and holds only while that vector lives unchanged; null means no
// volume has the name.
const docker::ExistingDeclaredVolume* own_named(const std::vector<docker::ExistingDeclaredVolume>& own,
                                                std::string_view name) {
  const auto found = std::ranges::find(own, name, &docker::ExistingDeclaredVolume::name);
  return found == own.end() ? nullptr : &*found;
}

VolumeMapping managed_mapping(std::string path, std::string volume, std::string created_at) {
  return VolumeMapping{std::move(path), std::move(volume), MappingKind::kManaged, std::move(created_at),
                       std::nullopt};
}

// The mapping that path `d` gets from the predecessor's mount there, or why it cannot have one.
std::expected<VolumeMapping, VolumeRefusal> from_predecessor(const DeclaredVolumeFacts& facts,
                                                             const Predecessor& predecessor,
                                                             const PredecessorVolume& found,
                                                             const std::string& d) {
  const std::string& name = found.mount.name;
  if (name.empty()) return std::unexpected(VolumeRefusal::kNotAdoptable);
  // A name of the Instance's own form is not proof by itself. The volume must also be in `own`,
  // which supplies the creation time, and be listed there for this very path.
  if (name == docker::declared_volume_name(facts.instance_id, d)) {
    const auto* own = own_named(facts.own, name);
    if (own == nullptr || own->path != d) return std::unexpected(VolumeRefusal::kNotAdoptable);
    return managed_mapping(d, name, own->created_at);
  }
  // Any other volume is adopted only if every condition holds. An unknown driver compares unequal
  // to "local" and so refuses, and an unknown creation time refuses because later starts compare
  // the recorded time with the observed one.
  if (!is_anonymous_volume_name(name) || found.mount.type != "volume" || found.driver != "local" ||
      found.labelled || found.held_elsewhere || !found.created_at) {
    return std::unexpected(VolumeRefusal::kNotAdoptable);
  }
  return VolumeMapping{d, name, MappingKind::kAdopted, *found.created_at,
                       docker::MappingOrigin{predecessor.id, predecessor.image}};
}

// The other mounts' paths, normalised; one that cannot be is left out.
std::set<std::string> normalised_paths(const std::set<std::string>& paths) {
  std::set<std::string> normalised;
  for (const auto& path : paths) {
    // Normalising makes these paths comparable with the declared ones and merges spellings such as
    // "/a" and "/a/" into one entry.
    if (auto normal = docker::normalize_container_path(path)) normalised.insert(std::move(*normal));
  }
  return normalised;
}

// Whether a path that holds data is neither declared any more nor served by another mount.
bool drops_data_path(const DeclaredVolumeFacts& facts, const std::set<std::string>& declared,
                     const std::set<std::string>& others) {
  // A path counts as served whether the image declares it or another mount covers it, so moving
  // data from a declared volume to an explicit mount at the same path is not a loss.
  std::vector<std::string> served(declared.begin(), declared.end());
  served.insert(served.end(), others.begin(), others.end());
  std::vector<docker::PredecessorMount> predecessor_mounts;
  if (facts.predecessor) {
    for (const auto& volume : facts.predecessor->mounts) predecessor_mounts.push_back(volume.mount);
  }
  return !docker::undeclared_data_paths(facts.record, facts.own, predecessor_mounts, served).empty();
}

// The predecessor's mount at path `d`, if it has one.
const PredecessorVolume* predecessor_mount_at(const DeclaredVolumeFacts& facts, const std::string& d) {
  if (!facts.predecessor) return nullptr;
  for (const auto& volume : facts.predecessor->mounts) {
    if (volume.mount.destination == d) return &volume;
  }
  return nullptr;
}

// Plans the volume of declared path `d` that no other mount serves: the recorded one, the
// predecessor's, the Instance's own by its name, or a new one; or why it cannot have any.
std::expected<void, VolumeRefusal> plan_declared_path(const DeclaredVolumeFacts& facts,
                                                      const std::set<std::string>& others,
                                                      const std::string& d, DeclaredVolumePlan& plan) {
  // The order of the cases below matters: a recorded mapping wins over the predecessor's mount,
  // and a new volume is planned only when no earlier case applies.
  const PredecessorVolume* at_path = predecessor_mount_at(facts, d);
  const auto recorded = std::ranges::find(facts.record.mappings, d, &VolumeMapping::path);
  if (recorded != facts.record.mappings.end()) {
    const auto observed = facts.observed.find(recorded->volume);
    // The volume must still exist with the recorded creation time. One removed and made again
    // under the same name has another time and would be empty, so it is refused; an observed time
    // of none is a mismatch too.
    if (observed == facts.observed.end() || observed->second != recorded->created_at) {
      return std::unexpected(VolumeRefusal::kMissing);
    }
    // A predecessor using a different volume at this path means the record and the container
    // disagree about where the data is. A predecessor with no mount here is no objection.
    if (at_path != nullptr && at_path->mount.name != recorded->volume) {
      return std::unexpected(VolumeRefusal::kMissing);
    }
    // The plan's record began as a copy of the stored one and already has this mapping; adding it
    // again would duplicate it.
    plan.volumes.push_back({{recorded->volume, d}, false});
    return {};
  }
  if (at_path != nullptr) {
    // `facts.predecessor` is set here, since predecessor_mount_at gives a non-null pointer only
    // when it is.
    auto mapping = from_predecessor(facts, *facts.predecessor, *at_path, d);
    if (!mapping) return std::unexpected(mapping.error());
    // The name is copied before the mapping is moved into the record on the next step; the other
    // order would read a moved-from string.
    plan.volumes.push_back({{mapping->volume, d}, false});
    plan.record.mappings.push_back(std::move(*mapping));
    return {};
  }
  // Only paths with neither a recorded volume nor a predecessor mount get this far, so those are
  // not refused for nesting. With another mount at "/data", a newly declared "/data/db" is
  // refused.
  if (std::ranges::any_of(others, [&](const std::string& other) { return strictly_inside(d, other); })) {
    return std::unexpected(VolumeRefusal::kNested);
  }
  const std::string name = docker::declared_volume_name(facts.instance_id, d);
  if (const auto* own = own_named(facts.own, name)) {
    // The name holds just 12 hex digits of the path's hash, so two paths could in principle share
    // it; the path must agree before the volume is reused.
    if (own->path != d) return std::unexpected(VolumeRefusal::kMissing);
    plan.record.mappings.push_back(managed_mapping(d, name, own->created_at));
    plan.volumes.push_back({{name, d}, false});
    return {};
  }
  // No mapping is added to the record yet, because a mapping needs the creation time and that is
  // known only once the volume exists.
  plan.volumes.push_back({{name, d}, true});
  return {};
}

// Whether the record can keep every volume of the plan, with the longest creation time for those not
// yet made.
bool record_fits(const DeclaredVolumePlan& plan) {
  docker::VolumeRecord largest = plan.record;
  for (const auto& volume : plan.volumes) {
    if (volume.create) {
      largest.mappings.push_back(managed_mapping(volume.mount.container_path, volume.mount.volume_name,
                                                 std::string(kLongestCreationTime)));
    }
  }
  const auto text = docker::serialize_volume_record(largest);
  // Either limit can be the one that fails: 15 kept mappings and 2 new volumes make 17, above 16,
  // while a few very long paths can pass 4096 bytes with far fewer. A record that cannot be
  // serialized does not fit either.
  return largest.mappings.size() <= docker::kMaxVolumeMappings && text &&
         text->size() <= docker::kMaxVolumeRecordBytes;
}

}  // namespace

std::string_view refusal_name(VolumeRefusal refusal) {
  switch (refusal) {
    case VolumeRefusal::kPathDropped:
      return "PathDropped";
    case VolumeRefusal::kNotAdoptable:
      return "NotAdoptable";
    case VolumeRefusal::kMissing:
      return "Missing";
    case VolumeRefusal::kRecordUnreadable:
      return "RecordUnreadable";
    case VolumeRefusal::kTooMany:
      return "TooMany";
    case VolumeRefusal::kNested:
      return "Nested";
    case VolumeRefusal::kNotAbsolute:
      return "NotAbsolute";
    case VolumeRefusal::kRoot:
      return "Root";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new refusal is left out.
  return "RecordUnreadable";
}

std::string_view refusal_text(VolumeRefusal refusal) {
  switch (refusal) {
    case VolumeRefusal::kPathDropped:
      return "The new image no longer declares a volume path that holds data";
    case VolumeRefusal::kNotAdoptable:
      return "An existing data mount cannot be adopted safely";
    case VolumeRefusal::kMissing:
      return "A recorded data volume is missing or was replaced";
    case VolumeRefusal::kRecordUnreadable:
      return "This Instance's volume record cannot be read safely";
    case VolumeRefusal::kTooMany:
      return "The image declares more volume paths than an Instance can keep";
    case VolumeRefusal::kNested:
      return "The image declares a volume path inside another data mount";
    case VolumeRefusal::kNotAbsolute:
      return "The image declares a volume path that is not absolute";
    case VolumeRefusal::kRoot:
      return "The image declares the root directory as a volume";
  }
  return "This Instance's volume record cannot be read safely";
}

InstanceError refusal_error(VolumeRefusal refusal) {
  // Every refusal carries the same reason code, so the sentence alone tells them apart for the
  // receiver.
  return InstanceError{std::string(refusal_text(refusal)), RuntimeErrorReason::kVolumeRefused};
}

std::optional<std::string> volume_time_text(std::string_view engine_time) {
  const auto time = docker::parse_engine_time(engine_time);
  if (!time) return std::nullopt;
  const std::chrono::sys_seconds instant{std::chrono::seconds(time->seconds)};
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: -1 second
  // falls on 1969-12-31 at 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(instant);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{instant - day};
  std::string fraction;
  const std::uint32_t n = time->nanoseconds;
  // The coarsest exact unit is tried first: 250000000 ns gives ".250", 250500000 gives ".250500"
  // and 1 gives ".000000001". Zero gives no fraction, and the padding keeps leading zeros, as in
  // ".005" for 5 ms.
  if (n % 1'000'000 == 0) {
    if (n != 0) fraction = fmt::format(".{:03}", n / 1'000'000);
  } else if (n % 1'000 == 0) {
    fraction = fmt::format(".{:06}", n / 1'000);
  } else {
    fraction = fmt::format(".{:09}", n);
  }
  // Creation times are compared as plain strings, so one instant must always give one text.
  // Changing this form would make volumes already recorded look replaced.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(), fraction);
}

bool is_anonymous_volume_name(std::string_view name) {
  return docker::is_lower_hex(name, 64);
}

bool has_velkor_label(const EngineVolume& volume) {
  if (!volume.labels) return false;
  return std::ranges::any_of(*volume.labels,
                             [](const auto& label) { return label.first.starts_with("velkor."); });
}

// `path` must be the text the volume's name was derived from, since own_declared_volumes rebuilds
// the name from this label and passes over a volume where the two differ.
std::map<std::string, std::string> declared_volume_labels(std::string_view compute_id,
                                                          std::string_view instance_id,
                                                          std::string_view path) {
  return {{std::string(kManagedLabel), "true"},
          {std::string(kComputeIdLabel), std::string(compute_id)},
          {std::string(kInstanceIdLabel), std::string(instance_id)},
          {std::string(kVolumePathLabel), std::string(path)}};
}

std::optional<std::string> own_declared_volume_time(const EngineVolume& volume, std::string_view compute_id,
                                                    std::string_view instance_id,
                                                    std::string_view expected_name, std::string_view path) {
  // A missing path label is unequal to every path, even an empty one. A volume with no known
  // creation time is turned down although all else fits, as its identity could not be checked
  // later.
  if (!volume.created_at || volume.name != expected_name ||
      !check_container_labels(volume.labels ? &*volume.labels : nullptr, compute_id, instance_id) ||
      label_of(volume, kVolumePathLabel) != path) {
    return std::nullopt;
  }
  return volume.created_at;
}

std::vector<docker::ExistingDeclaredVolume> own_declared_volumes(std::string_view compute_id,
                                                                 std::string_view instance_id,
                                                                 const std::vector<EngineVolume>& listed) {
  std::vector<docker::ExistingDeclaredVolume> own;
  for (const auto& volume : listed) {
    const auto path = label_of(volume, kVolumePathLabel);
    // The name is rebuilt from the volume's own path label, so a volume that merely carries copied
    // labels under another name is left out.
    if (!path || volume.name != docker::declared_volume_name(instance_id, *path) ||
        !check_container_labels(volume.labels ? &*volume.labels : nullptr, compute_id, instance_id)) {
      continue;
    }
    // An unknown creation time becomes an empty string here, whereas own_declared_volume_time
    // answers none for such a volume, so it does not pass the removal test.
    own.push_back({volume.name, *path, volume.created_at.value_or("")});
  }
  return own;
}

bool predecessor_holds_data(std::string_view instance_id, const Predecessor& predecessor) {
  std::vector<docker::PredecessorMount> mounts;
  for (const auto& volume : predecessor.mounts) mounts.push_back(volume.mount);
  docker::VolumeRecord none;
  // Only the id is filled in, so no recorded mapping adds a path and the answer rests on the
  // mounts alone.
  none.instance_id = std::string(instance_id);
  // With nothing declared, every data-holding mount is one the image does not declare.
  return !docker::undeclared_data_paths(none, {}, mounts, {}).empty();
}

std::expected<DeclaredVolumePlan, VolumeRefusal> plan_declared_volumes(const DeclaredVolumeFacts& facts) {
  // Declared paths D, the other mounts O, and S = D without O.
  auto normalised = docker::next_declared_path(facts.declared);
  if (!normalised) {
    return std::unexpected(normalised.error() == docker::DeclaredPathRefusal::kRoot
                               ? VolumeRefusal::kRoot
                               : VolumeRefusal::kNotAbsolute);
  }
  // The set drops duplicates left by normalising, so "/data" and "/data/" are planned once, and
  // its sorted order becomes the order of the planned volumes.
  const std::set<std::string> declared(normalised->begin(), normalised->end());
  const std::set<std::string> others = normalised_paths(facts.other_mounts);

  // Every path that holds data must still be declared or be served by another mount.
  if (drops_data_path(facts, declared, others)) return std::unexpected(VolumeRefusal::kPathDropped);

  // The record starts as a full copy and no mapping is taken out, so one whose path is now served
  // by another mount is still remembered.
  DeclaredVolumePlan plan{facts.record, {}};
  for (const std::string& d : declared) {
    if (others.contains(d)) continue;
    if (auto planned = plan_declared_path(facts, others, d, plan); !planned) {
      // The plan may be partly filled at this point, but it is local and is dropped with the
      // refusal.
      return std::unexpected(planned.error());
    }
  }
  // The limits can be judged only after every path has been decided, and before any volume is made
  // that the record would have no space for.
  if (!record_fits(plan)) return std::unexpected(VolumeRefusal::kTooMany);
  return plan;
}

std::vector<RemovalCandidate> removal_candidates(const docker::VolumeRecord& record,
                                                 const std::vector<docker::ExistingDeclaredVolume>& own) {
  std::vector<RemovalCandidate> candidates;
  // Recorded mappings go in without asking whether the volume still exists; may_remove_archived
  // settles that against an inspected volume.
  for (const auto& mapping : record.mappings) {
    candidates.push_back({mapping.volume, mapping.path, mapping.kind, mapping.created_at});
  }
  for (const auto& volume : own) {
    // Matching by volume name keeps a recorded volume from being listed twice, and the record's
    // kind and creation time are the ones kept.
    if (std::ranges::find(record.mappings, volume.name, &VolumeMapping::volume) != record.mappings.end())
      continue;
    candidates.push_back({volume.name, volume.path, MappingKind::kManaged, volume.created_at});
  }
  return candidates;
}

bool may_remove_archived(const RemovalCandidate& candidate, const EngineVolume& volume,
                         std::string_view compute_id, std::string_view instance_id) {
  // A volume made again under the old name has a different creation time and is therefore left in
  // place.
  const bool same = volume.name == candidate.volume && volume.created_at == candidate.created_at;
  if (!same) return false;
  if (candidate.kind == MappingKind::kAdopted) {
    // An adopted volume has no labels to prove ownership, so it must still have an anonymous name
    // and no label that ties it to a managed use.
    return is_anonymous_volume_name(candidate.volume) && !has_velkor_label(volume);
  }
  // The expected name is derived from the candidate's path, so a record pairing a path with some
  // other volume's name does not permit removing that volume.
  return own_declared_volume_time(volume, compute_id, instance_id,
                                  docker::declared_volume_name(instance_id, candidate.path), candidate.path)
      .has_value();
}

}  // namespace velkor::compute_core::container
