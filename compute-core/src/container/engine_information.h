// Readings of the engine's own answers that need no further request: what kind of image store the
// engine has (only a classic graph-driver store's repository digests say where an image came from),
// and the image record a create binds into its provenance label.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute_core/executor/instance_records.h"
#include "container/create_request.h"

namespace velkor::compute_core::container {

enum class StorageClass {
  kGraphDriver,            // overlay2, fuse-overlayfs, btrfs, zfs, vfs or devicemapper
  kContainerdSnapshotter,  // driver type "io.containerd.snapshotter.v1"
  kOtherStorage,           // anything else, an engine that calls itself podman, or no readable answer
};

// From the bodies of GET /info and GET /version (none when that request failed). An information answer
// that is missing or unreadable gives kOtherStorage; an unreadable version answer skips its test.
StorageClass classify_engine_storage(std::optional<std::string_view> info_body,
                                     std::optional<std::string_view> version_body);

// The fields of an image inspection (GET /images/{name}/json) read here.
struct InspectedImage {
  std::optional<std::string> id;
  std::vector<std::string> repo_digests;  // empty when absent
  bool operator==(const InspectedImage&) const = default;
};

// Strict and bounded like the container inspection; a field of the wrong type refuses the answer.
std::expected<InspectedImage, std::string> parse_image_inspect(std::string_view body);

// The record of an image whose id begins with "sha256:"; else the failure "{reference} names no image
// ID" with no reason.
std::expected<ImageRecord, InstanceError> image_id_of(std::string_view reference, const InspectedImage& image,
                                                      const std::optional<std::string>& pulled_digest);

}  // namespace velkor::compute_core::container
