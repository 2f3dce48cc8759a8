/*
 * Finds Instance ids in two places: the engine's volume listing and the file names of the records
 * directory. For volumes, a label is only a claim: the owner functions rebuild the name from the
 * labels and answer only when it equals the volume's real name. For the directory, names of the
 * wrong form are passed over, while a failed read fails the whole call.
 */
#include "container/listing.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/utf8.h"
#include "common/uuid.h"
#include "container/create_request.h"
#include "container/engine_json.h"
#include "container/volume_records.h"

namespace velkor::compute_core::container {
namespace {

// The key is copied into a string because the map's default ordering does not look up a
// string_view.
std::optional<std::string> label(const ListedVolume& volume, std::string_view key) {
  const auto it = volume.labels.find(std::string(key));
  if (it == volume.labels.end()) return std::nullopt;
  return it->second;
}

// "{id}.json" and "{id}.lock" name an Instance; every other entry (its ".project" file among them)
// names none.
std::optional<std::string> record_entry_id(const std::string& name) {
  // Both endings are 5 characters long, and the size test keeps `size() - 5` from wrapping below
  // zero. "{id}.project" ends in "oject" and so drops out at the next test.
  if (name.size() < 5 || !common::is_valid_utf8(name)) return std::nullopt;
  const std::string_view tail = std::string_view(name).substr(name.size() - 5);
  if (tail != ".json" && tail != ".lock") return std::nullopt;
  std::string stem = name.substr(0, name.size() - 5);
  if (!common::is_canonical_uuid(stem)) return std::nullopt;
  return stem;
}

}  // namespace

std::expected<std::vector<ListedVolume>, std::string> parse_volume_listing(std::string_view body) {
  auto value = docker::parse_engine_json(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(std::string("the answer is no object"));
  std::vector<ListedVolume> volumes;
  const auto list = value->find("Volumes");
  // A `Volumes` that is not an array gives an empty list, not an error.
  if (list == value->end() || !list->is_array()) return volumes;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    // A volume without a name is kept with an empty one, which agent_volume_owner cannot match.
    ListedVolume volume{docker::text_member(item, "Name").value_or(""), {}};
    if (auto labels = docker::label_map(item)) volume.labels = std::move(*labels);
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

// With the label "a1" only the name "velkor-agent-a1" is accepted; another volume carrying that
// label has no owner here.
std::optional<std::string> agent_volume_owner(const ListedVolume& volume) {
  auto owner = label(volume, kInstanceIdLabel);
  if (!owner || volume.name != agent_volume_name(*owner)) return std::nullopt;
  return owner;
}

std::optional<std::string> declared_volume_owner(const ListedVolume& volume) {
  auto owner = label(volume, kInstanceIdLabel);
  const auto path = label(volume, kVolumePathLabel);
  if (!owner || !path || volume.name != docker::declared_volume_name(*owner, *path)) return std::nullopt;
  return owner;
}

std::expected<std::vector<std::string>, std::string> record_instance_ids(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) {
    // Other errors are reported, so that an unreadable directory is not taken for one without
    // records.
    if (error == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return std::unexpected(fmt::format("cannot open {}: {}", dir.string(), error.message()));
  }
  std::vector<std::string> ids;
  // A failed read drops what was gathered: the answer is the whole directory or nothing.
  for (const std::filesystem::directory_iterator end; entries != end;) {
    if (auto id = record_entry_id(entries->path().filename().string())) ids.push_back(std::move(*id));
    // A failed increment turns the iterator into the end iterator, so without the check right
    // after it the loop would stop as if the directory were complete.
    entries.increment(error);
    if (error) return std::unexpected(fmt::format("cannot read {}: {}", dir.string(), error.message()));
  }
  // An Instance with both a ".json" and a ".lock" entry was gathered twice.
  return sorted_ids(std::move(ids));
}

std::vector<std::string> sorted_ids(std::vector<std::string> ids) {
  std::ranges::sort(ids);
  // unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  const auto repeated = std::ranges::unique(ids);
  ids.erase(repeated.begin(), repeated.end());
  return ids;
}

}  // namespace velkor::compute_core::container
