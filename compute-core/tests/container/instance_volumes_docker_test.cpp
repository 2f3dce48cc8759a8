/*
 * Checks how an Instance's volumes are made, reused, adopted, refused and removed, by running the
 * volume operations against a real engine and then asking the Docker CLI what is there. The
 * fixture wires an executor by hand from the engine fixture's state, so both share one client and
 * its request counter. Data and agent volumes are recognised by name and labels alone. Declared
 * volumes also have a record on disk, and the tests change the volume, the record or the container
 * separately to see which one the code believes. Removal for an archived Instance works from that
 * record and keeps it for as long as a volume could not be removed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "container/contract_entry.h"
#include "container/engine_fixture.h"
#include "container/executor/executor_ops.h"
#include "container/executor_engine_fixture.h"
#include "container/networks.h"
#include "container/temp_dir.h"
#include "container/volume_plan.h"

namespace velkor::compute_core::container {
namespace {

using docker::test::contract_entry;
using test::logged;

// An executor over the test engine whose volume records live in a fresh directory.
class InstanceVolumes : public docker::test::EngineTest {
 protected:
  // The base SetUp must run first, since it fills the state copied below. The executor is
  // assembled directly from its fields, which lets a test choose the records directory or, as the
  // last test does, leave it out.
  void SetUp() override {
    EngineTest::SetUp();
    auto shared = std::make_shared<docker::ExecutorState>();
    shared->docker = state.docker;
    shared->compute_id = state.compute_id;
    shared->workspace_id = state.workspace_id;
    shared->workspace_network = state.workspace_network;
    shared->blocking = state.blocking;
    shared->clock = state.clock;
    ContainerExecutor::Fields fields;
    // The directory is only named here. The first declared volume creates it on demand, while a
    // test that writes a record itself has to create it beforehand.
    fields.volume_records_dir = records.path() / "compute-state.volumes";
    executor = std::make_shared<ContainerExecutor>(std::move(fields), std::move(shared));
    // A volume record names the engine it was written for, so reading one back needs this engine's
    // id. The CLI ends its output with a newline, which has to go before the ids can match.
    engine_id = testing::trimmed(testing::docker_cli({"info", "--format", "{{.ID}}"}).output);
    data_image_id = inspect({"image", "inspect", testing::kDataImage}, "{{.Id}}");
  }

  // Volumes are removed after the base teardown, because the engine refuses to remove a volume
  // that a container uses, even with -f.
  void TearDown() override {
    EngineTest::TearDown();
    // Two labels are needed: the executor's volumes carry the compute id, while those from
    // make_volume may carry no compute id or a foreign one and are found by velkor.test.
    for (const auto& filter :
         {"label=velkor.compute_id=" + state.compute_id, "label=velkor.test=" + state.compute_id}) {
      for (const auto& name : lines(testing::docker_cli({"volume", "ls", "-q", "--filter", filter}).output)) {
        testing::docker_cli({"volume", "rm", "-f", name});
      }
    }
  }

  // Without a predecessor the declared paths get volumes of their own. With a container name, the
  // volume which that container already mounts at the path is considered for adoption.
  Step<std::vector<DeclaredMount>> declared(const std::string& id,
                                            std::optional<std::string> predecessor = {}) {
    return ensure_declared_volumes(*executor, id, std::move(predecessor), data_image_id, {});
  }

  // A failed read comes back as nullopt, so nullopt does not prove that the file is gone. Tests
  // that ask about the file itself use record_file.
  std::optional<docker::VolumeRecord> record_of(const std::string& id) const {
    auto record = docker::read_volume_record(dir(), id, state.compute_id, engine_id);
    if (!record) return std::nullopt;
    return *record;
  }
  std::filesystem::path dir() const { return executor->fields().volume_records_dir; }
  bool record_file(const std::string& id) const { return std::filesystem::exists(dir() / (id + ".json")); }
  bool volume_exists(const std::string& name) {
    return testing::docker_cli({"volume", "inspect", name}).ok();
  }
  // Go's JSON encoder writes map keys in sorted order, so tests can compare the whole label set as
  // one string. That also catches a label too many.
  std::string labels_of(const std::string& name) {
    return inspect({"volume", "inspect", name}, "{{json .Labels}}");
  }
  // Makes a volume behind the executor's back, with exactly the labels a case needs plus the test
  // label for cleanup. It returns void because gtest's fatal assertions require that; a failure
  // leaves this helper but does not stop the calling test.
  void make_volume(const std::string& name, std::vector<std::string> labels) {
    std::vector<std::string> args{"volume", "create", "--label", "velkor.test=" + state.compute_id};
    for (const auto& label : labels) args.insert(args.end(), {"--label", label});
    args.push_back(name);
    ASSERT_TRUE(testing::docker_cli(args).ok());
  }
  // The anonymous volume the container mounts at /var/lib/db.
  std::string anonymous_volume_of(const std::string& container) {
    // The template prints a name only for the mount at that path, so a container without one gives
    // empty text.
    return inspect({"inspect", container},
                   R"({{range .Mounts}}{{if eq .Destination "/var/lib/db"}}{{.Name}}{{end}}{{end}})");
  }

  docker::test::TempDir records{"instance-volumes"};
  std::shared_ptr<ContainerExecutor> executor;
  std::string engine_id;
  std::string data_image_id;
};

TEST_F(InstanceVolumes, DataAndAgentVolumesAreMadeThenUsed) {
  const std::string id = testing::fresh_test_id();
  auto entry = contract_entry(id, false, {}, "web");
  entry.data_volume = "/srv/data";
  entry.agent_volume = "/var/lib/velkor";

  // The data volume's name comes from the compute id and the slug, the agent volume's from the
  // instance id. So the first is shared by Instances of one slug, while the second belongs to a
  // single Instance.
  const std::string data = "velkor-data-" + state.compute_id + "-web";
  const std::string agent = "velkor-agent-" + id;
  // The first pass finds no volumes and creates them; the second meets its own volumes by name and
  // must accept them, giving the same names.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "made" : "used");
    auto made = run(ensure_data_volume(*executor, entry));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, data);
    auto own = run(ensure_agent_volume(*executor, entry));
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(*own, agent);
  }
  // The data volume has a slug label and no instance id, which would be wrong as soon as another
  // Instance used it. The agent volume has the instance id instead.
  EXPECT_EQ(labels_of(data), R"({"velkor.compute_id":")" + state.compute_id +
                                 R"(","velkor.managed":"true","velkor.slug":"web"})");
  EXPECT_EQ(labels_of(agent), R"({"velkor.compute_id":")" + state.compute_id + R"(","velkor.instance_id":")" +
                                  id + R"(","velkor.managed":"true"})");
  EXPECT_EQ(inspect({"volume", "inspect", data}, "{{.Driver}}"), "local");

  // Another Instance of the slug shares the data volume.
  auto other = contract_entry(testing::fresh_test_id(), false, {}, "web");
  // A different mount path must not lead to another volume, since the path is no part of the name.
  other.data_volume = "/elsewhere";
  auto shared = run(ensure_data_volume(*executor, other));
  ASSERT_TRUE(shared) << shared.error().text();
  EXPECT_EQ(*shared, data);
}

// Docker's volume create succeeds when the name already exists, so a successful create says
// nothing about whose volume it is. Ownership has to be read from the labels, and each case breaks
// them in a different way.
TEST_F(InstanceVolumes, ForeignVolumesOfOurNamesAreRefusedAndLeftAlone) {
  const std::string id = testing::fresh_test_id();
  const std::string compute = "velkor.compute_id=" + state.compute_id;
  const struct {
    std::string name;
    bool data;  // the data volume, else the agent volume
    std::vector<std::string> labels;
  } cases[] = {
      {"data volume without labels", true, {}},
      {"data volume with the marker key alone", true, {"velkor.managed=false", compute}},
      {"data volume of another Compute", true, {"velkor.managed=true", "velkor.compute_id=another"}},
      {"agent volume of another Compute",
       false,
       {"velkor.managed=true", "velkor.compute_id=another", "velkor.instance_id=" + id}},
      {"agent volume of another Instance", false, {"velkor.managed=true", compute, "velkor.instance_id=x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh slug gives each data case a volume name of its own. The agent cases share one name,
    // as it depends on the id, so the removal at the end of each round must come before the next
    // one.
    auto entry = contract_entry(id, false, {}, "s" + testing::fresh_test_id().substr(0, 8));
    entry.data_volume = "/srv/data";
    const std::string name =
        c.data ? "velkor-data-" + state.compute_id + "-" + *entry.slug : "velkor-agent-" + id;
    make_volume(name, c.labels);
    const std::string before = labels_of(name);
    auto result = run(c.data ? ensure_data_volume(*executor, entry) : ensure_agent_volume(*executor, entry));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason, RuntimeErrorReason::kCreateRefused);
    EXPECT_EQ(
        result.error().text(),
        c.data ? "volume " + name + " exists on this host and was not created by velkor; remove or rename it"
               : "volume " + name +
                     " exists on this host and is not this Instance's agent volume; remove or rename it");
    EXPECT_EQ(labels_of(name), before) << "untouched";
    testing::docker_cli({"volume", "rm", name});
  }

  // Entries that may not name a volume are refused before the engine is asked.
  const auto before = state.docker->requests_sent();
  auto no_slug = contract_entry(id, false);
  no_slug.data_volume = "/srv/data";
  auto bad_slug = contract_entry(id, false, {}, "../x");
  bad_slug.data_volume = "/srv/data";
  auto bad_id = contract_entry("../" + id, false);
  // All three calls run while this array is built, so the single request count compared at the end
  // covers them together.
  const std::pair<std::string, std::expected<std::string, InstanceError>> refusals[] = {
      {"no slug", run(ensure_data_volume(*executor, no_slug))},
      {"a slug that cannot name", run(ensure_data_volume(*executor, bad_slug))},
      {"an id that cannot name", run(ensure_agent_volume(*executor, bad_id))},
  };
  for (const auto& [what, refused] : refusals) {
    ASSERT_FALSE(refused) << what;
    EXPECT_EQ(refused.error().reason, RuntimeErrorReason::kCreateRefused)
        << what << ": " << refused.error().text();
  }
  EXPECT_EQ(refusals[0].second.error().text(), "a data volume needs the entry's slug");
  EXPECT_EQ(state.docker->requests_sent(), before);
}

TEST_F(InstanceVolumes, ASlugHeldByAnotherInstancesRunningContainerRefusesTheStart) {
  // The containers below join this network by name, so it must exist before they start.
  ASSERT_TRUE(run(docker::create_workspace_network(state)));
  const std::string id = testing::fresh_test_id();
  const std::string other = testing::fresh_test_id();
  const std::string stopped = testing::fresh_test_id();
  const std::vector<std::string> web{"--network", state.workspace_network, "--label", "velkor.slug=web"};
  run_container(id, web);
  run_container(stopped, web);
  // kill stops the container but leaves it in place with its slug label, so a check that looked at
  // labels without the running state would count it as a holder.
  ASSERT_TRUE(testing::docker_cli({"kill", "velkor-instance-" + stopped}).ok());
  // A container of this Instance or a stopped one holds nothing.
  auto free = run(check_slug_holders(*executor, contract_entry(id, false, {}, "web")));
  EXPECT_TRUE(free) << free.error().text();

  // The other Instance's container starts only after the first check, so this container alone
  // turns the answer from free to held. The message must name its id and not one of the two that
  // hold nothing.
  run_container(other, web);
  auto held = run(check_slug_holders(*executor, contract_entry(id, false, {}, "web")));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().reason, RuntimeErrorReason::kSlugHeld);
  EXPECT_EQ(held.error().text(), "slug web is held on " + state.workspace_network +
                                     " by the running container of instance " + other +
                                     ", which only its own Compute may remove; waiting for that");
  // The slug is what is held, not the network: "api" stays free beside the running "web"
  // container.
  auto elsewhere = run(check_slug_holders(*executor, contract_entry(id, false, {}, "api")));
  EXPECT_TRUE(elsewhere) << elsewhere.error().text();
}

TEST_F(InstanceVolumes, ADeclaredVolumeIsMadeAndRecordedOnceAndRemovedWithTheArchivedInstance) {
  const std::string id = testing::fresh_test_id();
  // The name follows from the instance id and the declared path, so the test can work it out
  // before the volume exists.
  const std::string name = docker::declared_volume_name(id, "/var/lib/db");
  common::LogCapture logs;
  auto first = run(declared(id));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (std::vector<DeclaredMount>{{name, "/var/lib/db"}}));
  EXPECT_TRUE(logged(logs, "created a declared volume"));
  EXPECT_EQ(labels_of(name), R"({"velkor.compute_id":")" + state.compute_id + R"(","velkor.instance_id":")" +
                                 id + R"(","velkor.managed":"true","velkor.volume_path":"/var/lib/db"})");
  const auto record = record_of(id);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->mappings.size(), 1U);
  EXPECT_EQ(record->mappings[0].volume, name);
  EXPECT_EQ(record->mappings[0].kind, docker::MappingKind::kManaged);
  // The record keeps the engine's own creation time, which can tell this volume from a later one
  // of the same name. If the time cannot be parsed, "?" makes the comparison fail instead of
  // reading an empty value.
  EXPECT_EQ(record->mappings[0].created_at,
            volume_time_text(inspect({"volume", "inspect", name}, "{{.CreatedAt}}")).value_or("?"));

  // The same image again: the same answer, nothing made or written.
  const auto written = std::filesystem::last_write_time(dir() / (id + ".json"));
  auto again = run(declared(id));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(std::filesystem::last_write_time(dir() / (id + ".json")), written);

  // The volume removed behind the agent's back: the next create is refused and makes nothing.
  ASSERT_TRUE(testing::docker_cli({"volume", "rm", name}).ok());
  auto missing = run(declared(id));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), refusal_error(VolumeRefusal::kMissing));
  EXPECT_FALSE(volume_exists(name));

  // Without the record the volume is made again; then the archived Instance's volume goes, and its
  // record after it.
  ASSERT_TRUE(std::filesystem::remove(dir() / (id + ".json")));
  auto fresh = run(declared(id));
  ASSERT_TRUE(fresh) << fresh.error().text();
  auto removed = run(executor->remove_archived_volumes(id));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, std::vector<std::string>{name});
  EXPECT_FALSE(volume_exists(name));
  EXPECT_FALSE(record_file(id));
  // The lock file beside the record goes as well, so an archived Instance leaves neither file in
  // the directory.
  EXPECT_FALSE(std::filesystem::exists(dir() / (id + ".lock")));
  EXPECT_TRUE(logged(logs, "removed a declared volume of an archived Instance"));

  // Nothing left: an empty answer, no failure.
  auto nothing = run(executor->remove_archived_volumes(id));
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_TRUE(nothing->empty());
}

TEST_F(InstanceVolumes, AnAnonymousPredecessorVolumeIsAdoptedAndGoesOnlyOnceNoContainerUsesIt) {
  const std::string id = testing::fresh_test_id();
  const std::string container = "velkor-instance-" + id;
  // The data image declares a volume at /var/lib/db and the container is given no mount for it, so
  // the engine creates an anonymous one, which is what there is to adopt.
  const std::string container_id = run_container(id, {}, testing::kDataImage);
  const std::string anonymous = anonymous_volume_of(container);
  // Docker names anonymous volumes with 64 hex digits. The length check also catches an empty
  // answer, which would mean that the container has no mount there.
  ASSERT_EQ(anonymous.size(), 64U);

  auto adopted = run(declared(id, container));
  ASSERT_TRUE(adopted) << adopted.error().text();
  EXPECT_EQ(*adopted, (std::vector<DeclaredMount>{{anonymous, "/var/lib/db"}}));
  const auto record = record_of(id);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->mappings.size(), 1U);
  EXPECT_EQ(record->mappings[0].kind, docker::MappingKind::kAdopted);
  // The predecessor was passed by name, but the record keeps the container's full id and the image
  // id, which stay exact when a later container takes over the name.
  EXPECT_EQ(record->mappings[0].from, (docker::MappingOrigin{container_id, data_image_id}));
  EXPECT_FALSE(volume_exists(docker::declared_volume_name(id, "/var/lib/db"))) << "nothing made";

  // While the container still uses it the engine refuses the removal: it and the record stay.
  common::LogCapture logs;
  // A volume still in use is no error: the call succeeds with an empty list, and the record stays
  // so that a later call can try again.
  auto refused = run(executor->remove_archived_volumes(id));
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_TRUE(refused->empty());
  EXPECT_TRUE(logged(logs, "a declared volume of an archived Instance is not removed yet"));
  EXPECT_TRUE(volume_exists(anonymous));
  EXPECT_TRUE(record_file(id));

  // rm -f without -v leaves anonymous volumes behind, so the volume is still there and the next
  // call is what removes it.
  ASSERT_TRUE(testing::docker_cli({"rm", "-f", container}).ok());
  auto removed = run(executor->remove_archived_volumes(id));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, std::vector<std::string>{anonymous});
  EXPECT_FALSE(volume_exists(anonymous));
  EXPECT_FALSE(record_file(id));
}

// Three volumes fail the ownership check at different points: one at adoption, one at creation and
// one at removal. In each case the volume itself stays as it was.
TEST_F(InstanceVolumes, VolumesThatAreNotTheInstancesAreNeitherAdoptedNorRemoved) {
  // An anonymous volume another container uses as well is not adopted.
  const std::string shared_id = testing::fresh_test_id();
  const std::string container = "velkor-instance-" + shared_id;
  run_container(shared_id, {}, testing::kDataImage);
  const std::string anonymous = anonymous_volume_of(container);
  // The second container is only created, never started. Its mount is enough to count as another
  // user of the volume.
  const auto other = testing::docker_cli({"create", "--label", "velkor.test=" + state.compute_id, "-v",
                                          anonymous + ":/x", testing::kDeskImageRoot});
  ASSERT_TRUE(other.ok()) << other.output;
  common::LogCapture logs;
  auto shared = run(declared(shared_id, container));
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), refusal_error(VolumeRefusal::kNotAdoptable));
  EXPECT_TRUE(logged(logs, "refused a create for a declared volume"));
  EXPECT_FALSE(record_file(shared_id));
  EXPECT_FALSE(volume_exists(docker::declared_volume_name(shared_id, "/var/lib/db")));

  // A volume at the declared name that another Compute made is refused and stays as it was.
  const std::string foreign_id = testing::fresh_test_id();
  const std::string name = docker::declared_volume_name(foreign_id, "/var/lib/db");
  // The instance id and the path match, and only the compute id is foreign, so the refusal rests
  // on that one label.
  make_volume(name, {"velkor.managed=true", "velkor.compute_id=another", "velkor.instance_id=" + foreign_id,
                     "velkor.volume_path=/var/lib/db"});
  const std::string before = labels_of(name);
  auto foreign = run(declared(foreign_id));
  ASSERT_FALSE(foreign);
  // The caller gets the same refusal as for a recorded volume that has vanished; the log line is
  // what tells the two apart.
  EXPECT_EQ(foreign.error(), refusal_error(VolumeRefusal::kMissing));
  EXPECT_TRUE(logged(logs, "a volume at a declared volume's name is not this Instance's own"));
  EXPECT_EQ(labels_of(name), before);
  EXPECT_FALSE(record_file(foreign_id));

  // A recorded volume replaced by one of another Instance is not removed when archiving; the record
  // stays for a later sweep.
  const std::string id = testing::fresh_test_id();
  const std::string own = docker::declared_volume_name(id, "/var/lib/db");
  ASSERT_TRUE(run(declared(id)));
  // The volume is swapped after it was recorded, so name, compute id and path still fit and only
  // the instance label gives the new one away. Removal by recorded name alone would delete another
  // Instance's data.
  ASSERT_TRUE(testing::docker_cli({"volume", "rm", own}).ok());
  make_volume(own, {"velkor.managed=true", "velkor.compute_id=" + state.compute_id,
                    "velkor.instance_id=other", "velkor.volume_path=/var/lib/db"});
  auto kept = run(executor->remove_archived_volumes(id));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(kept->empty());
  EXPECT_TRUE(logged(logs, "not removing a declared volume that is no longer what was recorded"));
  EXPECT_TRUE(volume_exists(own));
  EXPECT_TRUE(record_file(id));
}

TEST_F(InstanceVolumes, ARecordOfAnotherEngineIsRefusedAndNoRecordsDirectoryAsksNothing) {
  const std::string id = testing::fresh_test_id();
  // The record is written directly here, without the executor's create path, so the directory has
  // to be made first.
  ASSERT_TRUE(docker::ensure_records_dir(dir()));
  // The record is well formed and has the right instance and compute ids; only its engine id
  // differs from that of the engine in use. It is treated as unreadable, because its volume names
  // say nothing about this engine.
  ASSERT_TRUE(docker::write_volume_record(
      dir(), docker::VolumeRecord{1, id, state.compute_id, "another-engine", {}}));
  const std::string unreadable = std::string(refusal_text(VolumeRefusal::kRecordUnreadable));
  auto created = run(declared(id));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), refusal_error(VolumeRefusal::kRecordUnreadable));
  auto archived = run(executor->remove_archived_volumes(id));
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().text(), unreadable);
  // Neither the refused create nor the refused removal deletes the record, so it can still serve
  // with the engine it belongs to.
  EXPECT_TRUE(record_file(id));

  // Default fields leave the records directory empty. The state gets just the client and the
  // compute id, as both calls below return before they use more than that.
  ContainerExecutor::Fields none;
  auto shared = std::make_shared<docker::ExecutorState>();
  shared->docker = state.docker;
  shared->compute_id = state.compute_id;
  ContainerExecutor stateless(std::move(none), std::move(shared));
  const auto before = state.docker->requests_sent();
  // Without a records directory there can be no recorded volumes, so removal has nothing to do and
  // succeeds. A create is refused instead, since a volume made without a record could not be
  // followed later.
  auto nothing = run(stateless.remove_archived_volumes(id));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  auto no_dir = run(ensure_declared_volumes(stateless, id, std::nullopt, data_image_id, {}));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(), "declared volumes need this Compute's state directory");
  EXPECT_EQ(state.docker->requests_sent(), before);
}

}  // namespace
}  // namespace velkor::compute_core::container
