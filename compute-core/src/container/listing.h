// What the listings read apart from the engine: the Instance ids named by the entries of the volume
// records directory, and which listed volumes belong to an Instance by their names and labels.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/names.h"

namespace velkor::compute_core::container {

// One element of the engine's volume listing.
struct ListedVolume {
  std::string name;
  std::map<std::string, std::string> labels;
};

// The `Volumes` of a GET /volumes answer (none when the member is absent or null); a failure text
// for an answer that is no JSON object.
std::expected<std::vector<ListedVolume>, std::string> parse_volume_listing(std::string_view body);

// The Instance whose agent volume this is: its `velkor.instance_id` label, when the name is exactly
// that Instance's agent volume name.
std::optional<std::string> agent_volume_owner(const ListedVolume& volume);
// The Instance whose declared volume this is: its `velkor.instance_id` label, when the name is
// exactly the declared volume name of that label and its `velkor.volume_path` label.
std::optional<std::string> declared_volume_owner(const ListedVolume& volume);

// The canonical Instance ids of the "{id}.json" and "{id}.lock" entries of the records directory,
// sorted and each once; no directory is no entry. Reads names only and takes no lock; blocks.
std::expected<std::vector<std::string>, std::string> record_instance_ids(const std::filesystem::path& dir);

// Sorted in byte order, each text once.
std::vector<std::string> sorted_ids(std::vector<std::string> ids);

}  // namespace velkor::compute_core::container
