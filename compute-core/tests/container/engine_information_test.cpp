// The engine's image store class and the image record of a create.
#include "container/engine_information.h"

#include <gtest/gtest.h>

namespace velkor::compute_core::container {
namespace {

// A complete driver-type pair in the info answer outranks the driver's name: overlay2 with the
// containerd snapshotter is kContainerdSnapshotter, and with type "x" kOtherStorage. A pair
// lacking its value is passed over, so zfs still gives kGraphDriver. Podman in the version answer
// makes even overlay2 kOtherStorage.
TEST(EngineStorage, Classification) {
  using S = StorageClass;
  const std::string docker_version = R"({"Version":"20.10.24","Components":[{"Name":"Engine"}]})";
  const std::string podman_version = R"({"Components":[{"Name":"Podman Engine"}]})";
  const struct {
    std::string name;
    // Empty stands for a failed request. The two answers differ in weight: without a readable
    // version btrfs is still kGraphDriver, but without readable info the result is kOtherStorage.
    // The unreadable info repeats the key "Driver" with two names that are both graph drivers, so
    // kOtherStorage shows that the document is refused, not that one value won.
    std::optional<std::string> info;
    std::optional<std::string> version;
    StorageClass storage;
  } cases[] = {
      {"overlay2", R"({"Driver":"overlay2","DriverStatus":[["Backing Filesystem","extfs"]]})", docker_version,
       S::kGraphDriver},
      {"driver type decides first",
       R"({"Driver":"overlay2","DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})",
       docker_version, S::kContainerdSnapshotter},
      {"another driver type", R"({"Driver":"overlay2","DriverStatus":[["driver-type","x"]]})", docker_version,
       S::kOtherStorage},
      {"driver type without a value", R"({"Driver":"zfs","DriverStatus":[["driver-type"]]})", docker_version,
       S::kGraphDriver},
      {"podman", R"({"Driver":"overlay"})", podman_version, S::kOtherStorage},
      {"podman with overlay2", R"({"Driver":"overlay2"})", podman_version, S::kOtherStorage},
      {"version failed", R"({"Driver":"btrfs"})", std::nullopt, S::kGraphDriver},
      {"version unreadable", R"({"Driver":"btrfs"})", "{", S::kGraphDriver},
      {"unknown driver", R"({"Driver":"aufs"})", docker_version, S::kOtherStorage},
      {"no driver", R"({})", docker_version, S::kOtherStorage},
      {"info failed", std::nullopt, docker_version, S::kOtherStorage},
      {"info unreadable", R"({"Driver":"overlay2","Driver":"zfs"})", docker_version, S::kOtherStorage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The views borrow the strings of `c`, which outlive the call.
    const std::optional<std::string_view> info =
        c.info ? std::optional<std::string_view>(*c.info) : std::nullopt;
    const std::optional<std::string_view> version =
        c.version ? std::optional<std::string_view>(*c.version) : std::nullopt;
    EXPECT_EQ(classify_engine_storage(info, version), c.storage);
  }
}

TEST(ImageRecord, NeedsASha256Id) {
  const std::string id = "sha256:" + std::string(64, 'a');
  const auto image =
      parse_image_inspect(R"({"Id":")" + id + R"(","RepoDigests":["team/app@sha256:x"],"Size":1})");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->repo_digests, std::vector<std::string>{"team/app@sha256:x"});
  EXPECT_EQ(image_id_of("team/app:1", *image, "sha256:d"), (ImageRecord{"team/app:1", id, "sha256:d"}));

  // A digest of another algorithm and a missing ID are refused with the same error.
  for (const InspectedImage& bad : {InspectedImage{"sha512:x", {}}, InspectedImage{}}) {
    const auto record = image_id_of("team/app:1", bad, std::nullopt);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), (InstanceError{"team/app:1 names no image ID", std::nullopt}));
  }
  // Fields of the wrong type fail the parse, while a null RepoDigests and an absent Id read as the
  // defaults. A missing ID is therefore caught by image_id_of, not by the parser.
  EXPECT_FALSE(parse_image_inspect(R"({"Id":1})"));
  EXPECT_FALSE(parse_image_inspect(R"({"RepoDigests":"x"})"));
  EXPECT_EQ(parse_image_inspect(R"({"RepoDigests":null})"), InspectedImage{});
}

}  // namespace
}  // namespace velkor::compute_core::container
