/*
 * Reads three engine answers: information and version, to classify how images are stored, and an
 * image inspection, to learn the image's ID and digests. Classification never fails; whatever it
 * cannot read or recognise becomes `kOtherStorage`. Image inspection does report errors, and
 * `image_id_of` then turns its result into the record a container is created from.
 */
#include "container/engine_information.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/text.h"

namespace velkor::compute_core::container {
namespace {

// The engine's information and version answers are a few kilobytes.
constexpr std::size_t kMaxEngineAnswerBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxImageInspectBytes = 4 * 1024 * 1024;
constexpr std::array<std::string_view, 6> kGraphDrivers = {"overlay2", "fuse-overlayfs", "btrfs", "zfs",
                                                           "vfs",      "devicemapper"};

// An unreadable version answer counts as not Podman, so classification goes on with the
// information answer alone.
bool names_podman(std::string_view version_body) {
  const auto version = common::parse_json_strict(version_body, kMaxEngineAnswerBytes);
  if (!version || !version->is_object()) return false;
  const auto components = version->find("Components");
  if (components == version->end() || !components->is_array()) return false;
  return std::ranges::any_of(*components, [](const nlohmann::json& component) {
    if (!component.is_object()) return false;
    const auto name = component.find("Name");
    if (name == component.end() || !name->is_string()) return false;
    // The match is a substring in lower case, so "Podman Engine" is recognised.
    return common::ascii_lower(name->get<std::string>()).find("podman") != std::string::npos;
  });
}

}  // namespace

StorageClass classify_engine_storage(std::optional<std::string_view> info_body,
                                     std::optional<std::string_view> version_body) {
  if (!info_body) return StorageClass::kOtherStorage;
  const auto info = common::parse_json_strict(*info_body, kMaxEngineAnswerBytes);
  if (!info || !info->is_object()) return StorageClass::kOtherStorage;
  // Tested before any driver is looked at, because Podman can report a driver name such as
  // "overlay2" or "vfs" that would otherwise pass for a graph driver.
  if (version_body && names_podman(*version_body)) return StorageClass::kOtherStorage;

  // `DriverStatus` is a list of pairs such as ["driver-type", "io.containerd.snapshotter.v1"]. The
  // first well-formed "driver-type" pair settles the class, and `Driver` is then not consulted,
  // even if its name is in `kGraphDrivers`.
  const auto status = info->find("DriverStatus");
  if (status != info->end() && status->is_array()) {
    for (const auto& pair : *status) {
      if (!pair.is_array() || pair.empty() || !pair[0].is_string() ||
          pair[0].get<std::string>() != "driver-type") {
        continue;
      }
      // A "driver-type" without a text value ends the search and leaves the decision to `Driver`.
      if (pair.size() < 2 || !pair[1].is_string()) break;
      return pair[1].get<std::string>() == "io.containerd.snapshotter.v1"
                 ? StorageClass::kContainerdSnapshotter
                 : StorageClass::kOtherStorage;
    }
  }
  const auto driver = info->find("Driver");
  // The comparison is exact and case-sensitive: "overlay2" matches, "overlayfs" does not.
  if (driver != info->end() && driver->is_string() &&
      std::ranges::find(kGraphDrivers, driver->get<std::string>()) != kGraphDrivers.end()) {
    return StorageClass::kGraphDriver;
  }
  return StorageClass::kOtherStorage;
}

// A missing ID is not refused here; `image_id_of` does that, where the reference is at hand for
// the message.
std::expected<InspectedImage, std::string> parse_image_inspect(std::string_view body) {
  auto parsed = common::parse_json_strict(body, kMaxImageInspectBytes);
  if (!parsed) return std::unexpected("unreadable image inspection: " + parsed.error().to_string());
  if (!parsed->is_object())
    return std::unexpected(std::string("unreadable image inspection: expected a map"));
  InspectedImage image;
  auto id = common::optional_field<std::string>(*parsed, "Id");
  if (!id) return std::unexpected("unreadable image inspection: `Id`: " + id.error().text());
  image.id = std::move(*id);
  auto digests = common::optional_field<std::vector<std::string>>(*parsed, "RepoDigests");
  if (!digests)
    return std::unexpected("unreadable image inspection: `RepoDigests`: " + digests.error().text());
  // Without digests in the answer, the list keeps its default.
  if (*digests) image.repo_digests = std::move(**digests);
  return image;
}

std::expected<ImageRecord, InstanceError> image_id_of(std::string_view reference, const InspectedImage& image,
                                                      const std::optional<std::string>& pulled_digest) {
  // The presence test must come first, since the prefix test dereferences the optional. Only the
  // prefix is checked, not the length or the digits after it.
  if (!image.id || !image.id->starts_with("sha256:")) {
    return std::unexpected(InstanceError{std::string(reference) + " names no image ID", std::nullopt});
  }
  return ImageRecord{std::string(reference), *image.id, pulled_digest};
}

}  // namespace velkor::compute_core::container
