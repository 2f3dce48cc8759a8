// The listings against the test engine: only this Compute's Instances, found by container, agent
// volume, declared volume or volume record.
#include <gtest/gtest.h>

#include "container/engine_fixture.h"
#include "container/listing.h"
#include "container/temp_dir.h"
#include "container/volume_records.h"
#include "executor_support.h"

namespace velkor::compute_core::container {
namespace {

using Ids = std::vector<std::string>;

// The executor is built on the fixture's own `state`, so the labels that `ours` makes from
// `state.compute_id` belong to the Compute being asked. The records path lies inside a temporary
// directory, but nothing here creates it: a test that wants records has to make it first.
class ListingOnEngine : public docker::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    executor = test::make_executor_on_engine(state, records.path() / "compute-state.volumes");
  }

  // `docker volume create` with the labels; removed at the end.
  void make_volume(const std::string& name, const std::vector<std::string>& labels) {
    // The labels go in as separate `--label` and value arguments, with the name last. A failed
    // assertion in here returns from this helper only, so the calling test goes on; the name is
    // remembered only once the volume exists.
    std::vector<std::string> args{"volume", "create"};
    for (const auto& label : labels) args.insert(args.end(), {"--label", label});
    args.push_back(name);
    const auto made = testing::docker_cli(args);
    ASSERT_TRUE(made.ok()) << made.output;
    made_volumes.push_back(name);
  }

  // These three labels mark a volume as belonging to this Compute and one Instance. The volume's
  // name is passed separately to `make_volume`, which lets a test pair these labels with a name
  // that does not fit them.
  std::vector<std::string> ours(const std::string& instance_id) const {
    return {"velkor.managed=true", "velkor.compute_id=" + state.compute_id,
            "velkor.instance_id=" + instance_id};
  }

  Ids sorted(Ids ids) const { return sorted_ids(std::move(ids)); }

  docker::test::TempDir records{"listing-records"};
  std::shared_ptr<ContainerExecutor> executor;
};

TEST_F(ListingOnEngine, ManagedInstancesAreThoseWithOurContainersOrAgentVolumes) {
  // This has to be asked before the test creates anything, as every later step leaves containers
  // or volumes behind.
  auto nothing = run(executor->list_managed_instances());
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_TRUE(nothing->empty()) << "nothing managed is an empty answer, not a failure";

  const auto running = testing::fresh_test_id();
  const auto exited = testing::fresh_test_id();
  const auto volume_only = testing::fresh_test_id();
  const auto other_id = testing::fresh_test_id();
  run_container(running, {});
  run_container(exited, {});
  // A killed container still exists on the engine, so its Instance must still be listed although
  // nothing of it runs.
  ASSERT_TRUE(testing::docker_cli({"kill", "velkor-instance-" + exited}).ok());
  make_volume(agent_volume_name(running), ours(running));
  // This Instance has no container at all; only its agent volume can bring it into the answer.
  make_volume(agent_volume_name(volume_only), ours(volume_only));
  // Labelled for one Instance and named for another: neither.
  make_volume(agent_volume_name(other_id), ours(running));
  // Ours but without an Instance label.
  const auto unlabelled =
      testing::docker_cli({"run", "-d", "--label", "velkor.managed=true", "--label",
                           "velkor.compute_id=" + state.compute_id, testing::kDeskImageRoot});
  ASSERT_TRUE(unlabelled.ok()) << unlabelled.output;
  // Another Compute's container and agent volume.
  const auto foreign = testing::docker_cli({"run", "-d", "--label", "velkor.managed=true", "--label",
                                            "velkor.compute_id=other-" + state.compute_id, "--label",
                                            "velkor.instance_id=" + other_id, "--label",
                                            "velkor.test=" + state.compute_id, testing::kDeskImageRoot});
  ASSERT_TRUE(foreign.ok()) << foreign.output;
  // The plain agent volume name of `other_id` is already taken by the mislabelled volume above, so
  // the suffix makes this a volume of its own.
  make_volume(agent_volume_name(other_id) + "-x",
              {"velkor.managed=true", "velkor.compute_id=other-" + state.compute_id,
               "velkor.instance_id=" + other_id});

  // `running` is reachable through its container and its agent volume yet appears once. `other_id`
  // has a mislabelled volume, a foreign container and a foreign volume, and none of them counts.
  // Of the four ids, three come back, in sorted order.
  auto ids = run(executor->list_managed_instances());
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, sorted({running, exited, volume_only}));
}

// An Instance gets into this listing in two independent ways: a volume whose name agrees with its
// labels, or a file in the records directory. `misnamed` comes close in each way and must never
// appear.
TEST_F(ListingOnEngine, DeclaredVolumesAreFoundByNameAndByRecord) {
  const auto declared = testing::fresh_test_id();
  const auto recorded = testing::fresh_test_id();
  const auto locked = testing::fresh_test_id();
  const auto misnamed = testing::fresh_test_id();
  auto labels = ours(declared);
  labels.push_back("velkor.volume_path=/var/lib/db");
  // The name is derived from the Instance id and the path, and the labels carry the same two
  // values, so name and labels agree.
  make_volume(docker::declared_volume_name(declared, "/var/lib/db"), labels);
  auto wrong = ours(misnamed);
  wrong.push_back("velkor.volume_path=/var/lib/db");
  // The label says `/var/lib/db` while the name is derived from `/var/lib/other`, so the volume
  // counts for no Instance.
  make_volume(docker::declared_volume_name(misnamed, "/var/lib/other"), wrong);
  // An agent volume is no declared volume.
  make_volume(agent_volume_name(misnamed), ours(misnamed));

  auto before_records = run(executor->list_declared_volumes());
  ASSERT_TRUE(before_records) << before_records.error().text();
  EXPECT_EQ(*before_records, Ids{declared}) << "no records directory yet";

  // The path is read back from the executor, so the files below land where it looks.
  const auto dir = executor->fields().volume_records_dir;
  std::filesystem::create_directory(dir);
  docker::test::write_text(dir / (recorded + ".json"), "{}");
  docker::test::write_text(dir / (locked + ".lock"), "");
  // Of the three file kinds only `.json` and `.lock` count. `recorded` and `locked` have no volume
  // on the engine, so their files alone bring them in.
  docker::test::write_text(dir / (misnamed + ".project"), "");
  auto ids = run(executor->list_declared_volumes());
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, sorted({declared, recorded, locked}));

  // A plain file now stands where the directory was. Unlike a missing directory, this must fail
  // the whole listing: the volume of `declared` still exists, but an answer holding only that one
  // would hide that the records could not be read.
  std::filesystem::remove_all(dir);
  docker::test::write_text(dir, "not a directory");
  auto unlistable = run(executor->list_declared_volumes());
  ASSERT_FALSE(unlistable);
  EXPECT_TRUE(unlistable.error().text().starts_with("listing the records failed: "))
      << unlistable.error().text();
}

}  // namespace
}  // namespace velkor::compute_core::container
