// The named volumes an Instance's container gets at the paths its image declares. The record of the
// Instance is the only memory of which volumes are its own; every refusal is decided before a volume
// is made, so a refused create leaves the engine and the record as they were.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "compute_core_internal.h"
#include "container/docker_names.h"
#include "container/engine_json.h"
#include "volume_steps.h"

namespace velkor::compute_core::container {
namespace {

using nlohmann::json;

// Asks with all=true because Docker otherwise lists running containers only, and a stopped
// container that still refers to the volume would be missed. The filter travels as JSON text
// inside the query, for example {"volume":["data"]}.
engine::DockerRequest holders_request(const std::string& volume) {
  const json filters = {{"volume", json::array({volume})}};
  engine::DockerRequest request;
  request.path = {"containers", "json"};
  request.query = {{"all", "true"}, {"filters", filters.dump()}};
  return request;
}

// The keys of the image's `Config.Volumes`.
std::vector<std::string> declared_paths(const json& image) {
  std::vector<std::string> paths;
  const auto config = image.find("Config");
  if (config == image.end() || !config->is_object()) return paths;
  const auto volumes = config->find("Volumes");
  if (volumes == config->end() || !volumes->is_object()) return paths;
  // Only the keys matter, since the engine puts the path there. They come from a JSON object, so
  // each path appears once and in sorted order.
  for (const auto& [path, ignored] : volumes->items()) paths.push_back(path);
  return paths;
}

// The predecessor's mounts that have a type and a destination, in the engine's order.
std::vector<PredecessorVolume> predecessor_mounts(const json& container) {
  std::vector<PredecessorVolume> mounts;
  const auto listed = container.find("Mounts");
  if (listed == container.end() || !listed->is_array()) return mounts;
  for (const auto& item : *listed) {
    if (!item.is_object()) continue;
    const auto type = docker::text_member(item, "Type");
    const auto destination = docker::text_member(item, "Destination");
    if (!type || !destination) continue;
    PredecessorVolume volume;
    // A mount without a name, such as a bind mount, gets an empty one. The volume lookups later
    // skip empty names, while the mount itself still counts among the predecessor's mounts.
    volume.mount = {*type, docker::text_member(item, "Name").value_or(""), *destination};
    volume.driver = docker::text_member(item, "Driver");
    mounts.push_back(std::move(volume));
  }
  return mounts;
}

// Whether the holder listing names a container other than `predecessor_id` (one without an id
// counts as another); "list the holders of {} failed: {}".
std::expected<bool, InstanceError> held_by_another(
    const std::expected<engine::DockerResponse, engine::DockerError>& answer, const std::string& volume,
    std::string_view predecessor_id) {
  const auto failed = [&volume](std::string_view why) {
    return std::unexpected(plain(fmt::format("list the holders of {} failed: {}", volume, why)));
  };
  if (!answer) return failed(answer.error().text());
  const auto listing = docker::parse_engine_json(answer->body);
  if (!listing) return failed(listing.error());
  if (!listing->is_array()) return failed("the answer is no list");
  // A listing that is empty or names only the predecessor gives false. An entry that is no object,
  // or has no Id, compares unequal and gives true, so an entry that cannot be identified leans
  // towards the volume being in use elsewhere.
  for (const auto& item : *listing) {
    if (!item.is_object() || docker::text_member(item, "Id") != predecessor_id) return true;
  }
  return false;
}

// The creation time is stored with the name because a name alone cannot tell a volume from a later
// one made under the same name.
docker::VolumeMapping managed_mapping(const DeclaredMount& mount, std::string created_at) {
  return docker::VolumeMapping{mount.container_path, mount.volume_name, docker::MappingKind::kManaged,
                               std::move(created_at), std::nullopt};
}

// Gives text such as "[(/data, vol1), (/logs, vol2)]" for the log, and "[]" for a record without
// mappings.
std::string render_recorded(const docker::VolumeRecord& record) {
  std::vector<std::string> pairs;
  for (const auto& mapping : record.mappings)
    pairs.push_back(fmt::format("({}, {})", mapping.path, mapping.volume));
  return fmt::format("[{}]", fmt::join(pairs, ", "));
}

// "none" stands for no predecessor at all, while "[]" stands for a predecessor without usable
// mounts, so the two cases can be told apart in the log.
std::string render_predecessor(const std::optional<Predecessor>& predecessor) {
  if (!predecessor) return "none";
  std::vector<std::string> triples;
  for (const auto& volume : predecessor->mounts) {
    triples.push_back(
        fmt::format("({}, {}, {})", volume.mount.destination, volume.mount.type, volume.mount.name));
  }
  return fmt::format("[{}]", fmt::join(triples, ", "));
}

// Writes the facts that the plan was decided on, so the caller must still hold them unmoved when a
// plan is refused. The declared paths pass through a set, which sorts them and drops duplicates.
void log_refusal(const DeclaredVolumeFacts& facts, VolumeRefusal refusal) {
  const std::set<std::string> declared(facts.declared.begin(), facts.declared.end());
  const std::string declared_text = fmt::format("{}", declared);
  const std::string recorded = render_recorded(facts.record);
  const std::string predecessor = render_predecessor(facts.predecessor);
  common::logger(kDockerLogTarget)
      ->warn(common::log_fields("refused a create for a declared volume", {{"instance", facts.instance_id},
                                                                           {"refusal", refusal_name(refusal)},
                                                                           {"declared", declared_text},
                                                                           {"recorded", recorded},
                                                                           {"predecessor", predecessor}}));
}

// The creation time of the volume at a declared volume's name when it is the Instance's own;
// otherwise the warning and the `Missing` refusal.
std::expected<std::string, InstanceError> check_declared_volume_owner(const EngineVolume& volume,
                                                                      const std::string& compute_id,
                                                                      const std::string& instance_id,
                                                                      const std::string& expected_name,
                                                                      const std::string& path) {
  // The name alone does not prove ownership: the compute id, the Instance id and the path are
  // compared as well. The time that comes back is what the new mapping stores.
  if (auto time = own_declared_volume_time(volume, compute_id, instance_id, expected_name, path))
    return *time;
  common::logger(kDockerLogTarget)
      ->warn(common::log_fields("a volume at a declared volume's name is not this Instance's own",
                                {{"volume", expected_name}, {"path", path}, {"found", volume.name}}));
  return std::unexpected(refusal_error(VolumeRefusal::kMissing));
}

// What the container being replaced has mounted, with the facts about each named volume.
Step<Predecessor> inspect_predecessor(ContainerExecutor& executor, std::string name) {
  auto answer = co_await executor.docker().send(inspect_request("containers", name));
  if (!answer)
    co_return std::unexpected(plain(fmt::format("inspect {} failed: {}", name, answer.error().text())));
  auto value = docker::parse_engine_json(answer->body);
  if (!value || !value->is_object()) {
    const std::string why = value ? std::string("the answer is no object") : value.error();
    co_return std::unexpected(plain(fmt::format("inspect {} failed: {}", name, why)));
  }
  Predecessor predecessor;
  // An absent Id becomes an empty text. No listed holder with a real id equals it, so any holder
  // then counts as another container.
  predecessor.id = docker::text_member(*value, "Id").value_or("");
  predecessor.image = docker::text_member(*value, "Image").value_or("");
  predecessor.mounts = predecessor_mounts(*value);
  for (auto& volume : predecessor.mounts) {
    // Only named volumes are looked up in the engine. Other mounts keep the default values for
    // labels, creation time and holders, and no request is made for them.
    if (volume.mount.type != "volume" || volume.mount.name.empty()) continue;
    const std::string volume_name = volume.mount.name;
    auto found = co_await inspect_volume(executor, volume_name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // A volume that the predecessor has mounted must exist, so its absence is a failure here. For
    // a volume that is merely recorded, read_recorded_facts notes the absence as a fact and goes
    // on.
    if (!*found)
      co_return std::unexpected(plain(fmt::format("inspect volume {} failed: no such volume", volume_name)));
    volume.labelled = has_velkor_label(**found);
    volume.created_at = (*found)->created_at;
    // The holders are asked for with the predecessor's own id at hand, because the container being
    // replaced normally appears in that listing and must not count against itself.
    const auto holders = co_await executor.docker().send(holders_request(volume_name));
    auto held = held_by_another(holders, volume_name, predecessor.id);
    if (!held) co_return std::unexpected(std::move(held.error()));
    volume.held_elsewhere = *held;
  }
  co_return predecessor;
}

// Makes sure the planned volume exists and is the Instance's own: its creation time.
Step<std::string> make_declared_volume(ContainerExecutor& executor, std::string instance_id,
                                       DeclaredMount mount) {
  const std::string compute_id = executor.state().compute_id;
  // These references point into the by-value parameter, which lives in the coroutine's frame, so
  // they stay valid across the awaits below.
  const std::string& name = mount.volume_name;
  const std::string& path = mount.container_path;
  auto found = co_await inspect_volume(executor, name);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // An existing volume at the name is used only when the ownership check passes; otherwise the
  // create is refused and the volume is left untouched.
  if (*found) co_return check_declared_volume_owner(**found, compute_id, instance_id, name, path);
  auto made = co_await create_volume(executor, name, std::nullopt,
                                     declared_volume_labels(compute_id, instance_id, path));
  if (!made) co_return std::unexpected(std::move(made.error()));
  // The answer to the create is checked as well. Docker answers a create for a name already taken
  // with the existing volume, so a volume that appeared between the inspection and this request
  // would otherwise be taken for a new one.
  auto time = check_declared_volume_owner(*made, compute_id, instance_id, name, path);
  if (!time) co_return std::unexpected(std::move(time.error()));
  common::logger(kDockerLogTarget)
      ->info(common::log_fields("created a declared volume", {{"volume", name}, {"path", path}}));
  co_return std::move(*time);
}

// Refusals that need no engine: the records' directory and an id that can name volumes.
std::optional<InstanceError> declared_volumes_refusal(ContainerExecutor& executor,
                                                      const std::string& instance_id) {
  // An empty directory path means there is nowhere to keep a record, and without a record the
  // Instance's volumes could not be recognised at its next create.
  if (executor.fields().volume_records_dir.empty()) {
    return plain("declared volumes need this Compute's state directory");
  }
  // The id becomes part of volume names and label filters.
  if (!docker::is_docker_name_id(instance_id)) {
    return InstanceError{
        "the instance id cannot name a volume (letters, digits, '_', '.' and "
        "'-', at most 128); refusing the spawn",
        RuntimeErrorReason::kCreateRefused};
  }
  return std::nullopt;
}

// The paths the image declares as volumes; "inspect image {} failed: {}".
Step<std::vector<std::string>> read_declared_paths(ContainerExecutor& executor, std::string image_id) {
  auto image = co_await executor.docker().send(inspect_request("images", image_id));
  if (!image) {
    co_return std::unexpected(
        plain(fmt::format("inspect image {} failed: {}", image_id, image.error().text())));
  }
  auto image_json = docker::parse_engine_json(image->body);
  // An answer that parses but is no object, such as a list, is treated as a failure. Reading it as
  // an image without declared paths would start the container without its volumes.
  if (!image_json || !image_json->is_object()) {
    const std::string why = image_json ? std::string("the answer is no object") : image_json.error();
    co_return std::unexpected(plain(fmt::format("inspect image {} failed: {}", image_id, why)));
  }
  co_return declared_paths(*image_json);
}

// The Instance's record on this engine, its own declared volumes, and the creation time the engine
// gives each recorded volume.
Step<void> read_recorded_facts(ContainerExecutor& executor, DeclaredVolumeFacts& facts) {
  // The engine's id is needed first, because the record is read for this engine and not for the
  // Instance alone.
  auto engine = co_await engine_id(executor);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto record = co_await read_record(executor, facts.instance_id, *engine);
  if (!record) co_return std::unexpected(std::move(record.error()));
  facts.record = std::move(*record);
  auto own = co_await list_own_declared_volumes(executor, facts.instance_id);
  if (!own) co_return std::unexpected(std::move(own.error()));
  facts.own = std::move(*own);
  for (const auto& mapping : facts.record.mappings) {
    auto found = co_await inspect_volume(executor, mapping.volume);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::optional<std::string> time;
    // A recorded volume that the engine no longer has still gets an entry, holding none. With
    // mappings to "a" and "b" and only "a" present, `observed` has a time under "a" and none under
    // "b", so a missing volume differs from one that was not looked up.
    if (*found) time = (*found)->created_at;
    facts.observed[mapping.volume] = std::move(time);
  }
  co_return std::expected<void, InstanceError>{};
}

// Puts the planned record in the place of the one read, unless the record on disk has changed since.
Step<void> write_planned_record(ContainerExecutor& executor, docker::VolumeRecord read,
                                docker::VolumeRecord planned) {
  // The closure owns the planned record, so it remains valid however long the write is delayed. It
  // reports success as a bool, and change_record is given the sentence to use for a failure.
  auto write = [next = std::move(planned)](const std::filesystem::path& dir) {
    return docker::write_volume_record(dir, next).has_value();
  };
  co_return co_await change_record(executor, std::move(read), std::move(write),
                                   "writing the volume record failed");
}

}  // namespace

Step<std::vector<DeclaredMount>> ensure_declared_volumes(ContainerExecutor& executor, std::string instance_id,
                                                         std::optional<std::string> predecessor,
                                                         std::string image_id,
                                                         std::set<std::string> reserved_paths) {
  using Mounts = std::vector<DeclaredMount>;
  // 1.
  if (auto refused = declared_volumes_refusal(executor, instance_id)) co_return std::unexpected(*refused);
  // From here each step adds to these facts, and the plan is made from them alone. A step that
  // fails returns before any volume has been made.
  DeclaredVolumeFacts facts;
  facts.instance_id = instance_id;
  facts.other_mounts = std::move(reserved_paths);
  // 2.
  auto declared = co_await read_declared_paths(executor, std::move(image_id));
  if (!declared) co_return std::unexpected(std::move(declared.error()));
  facts.declared = std::move(*declared);
  // 3.
  if (predecessor) {
    auto found = co_await inspect_predecessor(executor, *predecessor);
    if (!found) co_return std::unexpected(std::move(found.error()));
    facts.predecessor = std::move(*found);
  }
  // 4. Nothing declared and nothing held: only a record file calls for the full walk.
  if (facts.declared.empty() &&
      (!facts.predecessor || !predecessor_holds_data(instance_id, *facts.predecessor))) {
    // For an image without volumes, no predecessor and no record file, the work ends here after
    // one image inspection and one look for the record. If a file exists the full walk goes on,
    // since the Instance may have volumes from an earlier image.
    auto exists = co_await record_exists(executor, instance_id);
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    if (!*exists) co_return Mounts();
  }
  // 5-8.
  auto recorded = co_await read_recorded_facts(executor, facts);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  // 9.
  auto plan = plan_declared_volumes(facts);
  // A refusal is settled for the whole set at once, before the loop below makes the first volume;
  // a check moved into that loop could leave some volumes made and others refused.
  if (!plan) {
    log_refusal(facts, plan.error());
    co_return std::unexpected(refusal_error(plan.error()));
  }
  // 10.
  Mounts mounts;
  // Existing volumes are returned as mounts too, but only new ones are made and added to the
  // record. A plan of two volumes with one to create gives two mounts and one new mapping.
  for (const auto& volume : plan->volumes) {
    mounts.push_back(volume.mount);
    if (!volume.create) continue;
    auto time = co_await make_declared_volume(executor, instance_id, volume.mount);
    // If a later volume fails, those made earlier in the loop stay in the engine and the record is
    // not written. They carry the Instance's labels, which is what the ownership check reads on
    // another try.
    if (!time) co_return std::unexpected(std::move(time.error()));
    // The mapping can be added only now, because it holds the creation time that the engine gave
    // the volume.
    plan->record.mappings.push_back(managed_mapping(volume.mount, std::move(*time)));
  }
  // 11.
  if (plan->record == facts.record) co_return mounts;
  // The record as read is passed along with the new one so that a change made on disk in the
  // meantime is noticed and not overwritten.
  auto written = co_await write_planned_record(executor, facts.record, std::move(plan->record));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return mounts;
}

}  // namespace velkor::compute_core::container
