/*
 * Checks what reconcile_instance decides about an Instance, using containers, networks and images
 * on a running Docker engine. A test sets up a container and sometimes the shared maps, describes
 * the wanted Instance in an entry with the same id, and reconciles to get Absent, Running,
 * Stopped, Blocked or an error. The observation then goes to needs_apply, which says whether the
 * entry asks for something else, or to start_instance, so a reconcile has to come before either.
 * The executor, its shared state and the execution policy are reached through the base fixture,
 * and tests that need other settings replace them before they reconcile.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "container/container_decision.h"
#include "container/create_request.h"
#include "container/executor_engine_fixture.h"
#include "testing/eventually.h"

namespace velkor::compute_core::container {
namespace {

using test::logged;
using test::Mark;
using test::TestContainer;

// It has the full form of a digest, sha256: and 64 hex digits. The tests compare it for equality
// and never pull by it.
constexpr std::string_view kDigest =
    "sha256:1111111111111111111111111111111111111111111111111111111111111111";

// Lets a test call the reconcile coroutine like a plain function. A Decision holds either an
// observation or an error, so tests assert on it before they read the observation.
class InstanceDecision : public test::ExecutorEngineTest {
 protected:
  using Decision = std::expected<InstanceObservation, InstanceError>;

  // Held in an optional: the task's answer must have a default value.
  static boost::asio::awaitable<std::optional<Decision>> reconcile_task(
      std::shared_ptr<ContainerExecutor> executor, RuntimeContractEntry entry) {
    // Both parameters are taken by value, so the coroutine keeps its own executor pointer and
    // entry alive while it is suspended.
    co_return co_await executor->reconcile_instance(entry);
  }

  // The star takes the Decision out of the optional, which reconcile_task fills whenever it
  // returns. A failed reconcile is a filled optional too, with the error inside the Decision.
  Decision reconcile(const RuntimeContractEntry& entry) { return *run(reconcile_task(executor, entry)); }

  // A desk on the workspace network that ran (wrote its runtime state file) and was stopped.
  std::string enrolled_stopped_desk(const std::string& instance_id) {
    TestContainer spec;
    spec.image = testing::kDeskImageIdentity;
    // The workspace network must exist by now, because Docker cannot start a container on a
    // network it does not know. Callers therefore run make_workspace_network first.
    spec.extra = {"--network", state.workspace_network};
    const std::string id = make_container(instance_id, spec);
    const std::vector<std::string> read_file{"exec", id, "cat", std::string(kRuntimeStateFile)};
    // Docker's exec works in a running container only, so the file is awaited before the stop.
    // Stopping earlier could leave a desk without its state file, which is a different case and
    // has its own test below.
    EXPECT_TRUE(testing::eventually([&] { return testing::docker_cli(read_file).ok(); }));
    EXPECT_TRUE(testing::docker_cli({"stop", id}).ok());
    return id;
  }
};

// A digest is answered only when the mark verifies and names the image that the container runs.
// The first row meets both conditions, and each of the others takes one thing away and gets no
// answer.
TEST_F(InstanceDecision, InspectAnswersOnlyADigestTheMarkBindsToTheImageRun) {
  const struct {
    const char* name;
    Mark mark;
    std::string digest;
    // When this is not set, the mark is bound to the image that the container runs.
    std::optional<std::string> bound_image;
    std::optional<std::string> answer;
  } cases[] = {
      {"bound with a digest", Mark::kGood, std::string(kDigest), std::nullopt, std::string(kDigest)},
      {"bound without a digest", Mark::kGood, "", std::nullopt, std::nullopt},
      {"bound to another image", Mark::kGood, std::string(kDigest), testing::kDataImage, std::nullopt},
      {"marked under another key", Mark::kOtherKey, std::string(kDigest), std::nullopt, std::nullopt},
      {"no mark", Mark::kNone, std::string(kDigest), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The container's name contains the instance id, so a new id for each row keeps the rows from
    // meeting each other's containers.
    const std::string instance = testing::fresh_test_id();
    make_container(
        instance,
        TestContainer{
            .running = false, .mark = c.mark, .pulled_digest = c.digest, .bound_image = c.bound_image});
    const auto entry = desk_entry(instance, testing::kDeskImageRoot);
    EXPECT_EQ(run(executor->inspect_instance(entry)), c.answer);
  }

  const std::string instance = testing::fresh_test_id();
  auto entry = desk_entry(instance, testing::kDeskImageRoot);
  // Asked before the container is made, with the entry that is used again below.
  EXPECT_EQ(run(executor->inspect_instance(entry)), std::nullopt) << "no container";
  make_container(instance, TestContainer{.running = false, .pulled_digest = std::string(kDigest)});
  // The container now carries a good mark and a digest, so the empty answer that follows can come
  // only from the missing workload.
  entry.workload.reset();
  EXPECT_EQ(run(executor->inspect_instance(entry)), std::nullopt) << "no workload";
}

TEST_F(InstanceDecision, ARunningVerifiedContainerIsRecordedAndJudgedOnItsTail) {
  make_workspace_network();
  const std::string instance = testing::fresh_test_id();
  const std::string id =
      make_container(instance, TestContainer{.extra = {"--network", state.workspace_network, "--label",
                                                       "velkor.runtime_version=1.2.3"}});
  // The planted view is wrong in each field, so the checks below show that the reconcile replaces
  // it whole: the id becomes the real one, the version comes from the label, and the flag goes
  // from true to false.
  shared->pin_view.set(instance, docker::DeskPinView{"stale", std::nullopt, true});
  const auto entry = desk_entry(instance, testing::kDeskImageRoot);
  // The same text is expected in the observation, so any difference between the entry and what the
  // reconcile describes makes the comparison fail.
  const std::string contract = describe_contract_entry(entry, testing::kDeskImageRoot);

  auto observed = reconcile(entry);
  ASSERT_TRUE(observed) << observed.error().text();
  EXPECT_EQ(*observed, InstanceObservation(InstanceObservation::Running{contract}));
  EXPECT_FALSE(executor->needs_apply(*observed, entry));
  EXPECT_EQ(shared->desk_map.find(instance), id);
  const auto view = shared->pin_view.find(instance);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->container_id, id);
  EXPECT_EQ(view->recorded_version, "1.2.3");
  EXPECT_FALSE(view->reads_current_fill) << "its image does not read the start-time record";

  // What the entry asks of the same running container.
  auto service = entry;
  service.kind = WorkloadKind::kService;
  service.host_ports = {{80, PortProtocol::kTcp}};
  auto volume = entry;
  volume.data_volume = "/data";
  volume.slug = "desk";
  auto other_image = entry;
  other_image.workload->oci_reference = testing::kDataImage;
  const struct {
    const char* name;
    RuntimeContractEntry entry;
    bool out_of_date;
  } cases[] = {
      {"another image: only the tail counts while it runs", other_image, false},
      {"a data volume it does not mount", volume, true},
      {"host ports it does not publish", service, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = reconcile(c.entry);
    ASSERT_TRUE(changed) << changed.error().text();
    // A changed entry does not turn the observation into something other than Running; the
    // difference shows in needs_apply.
    ASSERT_TRUE(std::holds_alternative<InstanceObservation::Running>(changed->kind));
    EXPECT_EQ(executor->needs_apply(*changed, c.entry), c.out_of_date);
  }
}

TEST_F(InstanceDecision, AStoppedDeskGetsItsVerdictFromTheSettingsAndItsStateFile) {
  make_workspace_network();
  const std::string instance = testing::fresh_test_id();
  enrolled_stopped_desk(instance);
  const auto entry = desk_entry(instance, testing::kDeskImageIdentity);
  const std::string contract = describe_contract_entry(entry, testing::kDeskImageIdentity);

  auto kept = reconcile(entry);
  ASSERT_TRUE(kept) << kept.error().text();
  // The last field is runtime_state_missing. It is false because the helper waited for the state
  // file before it stopped the desk.
  EXPECT_EQ(*kept,
            InstanceObservation(InstanceObservation::Stopped{StoppedVerdict::Keep{}, contract, false}));
  EXPECT_FALSE(executor->needs_apply(*kept, entry));

  ContainerExecutor::Fields small_shm;
  // The container and the entry are unchanged. A new executor that offers 512 bytes of shared
  // memory is enough to turn the verdict from Keep into Rebuild.
  small_shm.offer.shm_size_bytes = 512;
  executor = executor_with(small_shm);
  auto rebuilt = reconcile(entry);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  const auto* stopped = std::get_if<InstanceObservation::Stopped>(&rebuilt->kind);
  ASSERT_NE(stopped, nullptr);
  const auto* rebuild = std::get_if<StoppedVerdict::Rebuild>(&stopped->verdict.kind);
  ASSERT_NE(rebuild, nullptr);
  // The size that the container has is not set by this test, so only the text before it is
  // compared.
  EXPECT_TRUE(rebuild->reason.starts_with("--container-shm-size is 512 bytes, it has ")) << rebuild->reason;
  EXPECT_TRUE(executor->needs_apply(*rebuilt, entry));

  // Not to be started: no settings check, no state file check.
  auto held_stopped = entry;
  // The executor with the 512 byte offer is still in use. Keep can therefore come back only
  // because the size is not compared for an Instance that is to stay stopped.
  held_stopped.desired_runtime_state = DesiredRuntimeState::kStopped;
  auto unchecked = reconcile(held_stopped);
  ASSERT_TRUE(unchecked) << unchecked.error().text();
  EXPECT_EQ(*unchecked,
            InstanceObservation(InstanceObservation::Stopped{StoppedVerdict::Keep{}, contract, false}));
}

TEST_F(InstanceDecision, ADeskThatNeverEnrolledLacksItsStateFileAndIsOutOfDate) {
  make_workspace_network();
  const std::string instance = testing::fresh_test_id();
  // Its image does not write the state file.
  const std::string id =
      make_container(instance, TestContainer{.extra = {"--network", state.workspace_network}});
  ASSERT_TRUE(testing::docker_cli({"stop", id}).ok());
  const auto entry = desk_entry(instance, testing::kDeskImageRoot);
  auto observed = reconcile(entry);
  ASSERT_TRUE(observed) << observed.error().text();
  const auto* stopped = std::get_if<InstanceObservation::Stopped>(&observed->kind);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->spec, describe_contract_entry(entry, testing::kDeskImageRoot));
  EXPECT_EQ(stopped->verdict, StoppedVerdict(StoppedVerdict::Keep{}));
  // The contract matches and the verdict is Keep, so the missing state file alone is what makes
  // needs_apply answer true below.
  EXPECT_TRUE(stopped->runtime_state_missing);
  EXPECT_TRUE(executor->needs_apply(*observed, entry));
}

// Held: a container whose mark does not verify, and one of the Instance's name without this Compute's
// labels for it, which is not the Instance's under the rule its stop and removal keep, even running the
// contract's shape and made before the key (so no missing mark holds it). Each is marked, dropped from
// the maps, not out of date, and the start leaves it alone.
TEST_F(InstanceDecision, AHeldContainerIsMarkedDroppedFromTheMapsAndLeftAlone) {
  // The time is counted in seconds since the epoch. One hour ahead places every container made in
  // this test before the key.
  key.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                       .count();
  // The changed key reaches the executor through the shared state, so the state is made anew first
  // and the executor after it.
  shared = shared_state_with(key);
  executor = executor_with({});
  // The label rows come closer to a match step by step: no labels, another Compute's id, then the
  // right Compute with another Instance's id. Each still fails, so a partial match does not make
  // the container this Instance's.
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> foreign_labels;  // none: our labels, a mark under another key
    const char* why;
  } cases[] = {
      {"marked under another key", std::nullopt, "its provenance does not verify under this Compute's key"},
      {"no labels", std::vector<std::string>{}, "it does not carry this Compute's labels for this Instance"},
      {"another Compute's", std::vector<std::string>{"velkor.managed=true", "velkor.compute_id=other"},
       "it does not carry this Compute's labels for this Instance"},
      {"another Instance's",
       std::vector<std::string>{"velkor.managed=true", "velkor.compute_id=" + state.compute_id,
                                "velkor.instance_id=x"},
       "it does not carry this Compute's labels for this Instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string instance = testing::fresh_test_id();
    const std::string id = c.foreign_labels
                               ? make_foreign_container(instance, *c.foreign_labels)
                               : make_container(instance, TestContainer{.mark = Mark::kOtherKey});
    // Both maps are filled with this very container, so finding them empty later proves that the
    // reconcile dropped it and not that it was never there.
    shared->desk_map.set(instance, id);
    shared->pin_view.set(instance, docker::DeskPinView{id, std::nullopt, false});
    const auto entry = desk_entry(instance, testing::kDeskImageRoot);
    common::LogCapture logs;
    auto observed = reconcile(entry);
    ASSERT_TRUE(observed) << observed.error().text();
    const auto* running = std::get_if<InstanceObservation::Running>(&observed->kind);
    ASSERT_NE(running, nullptr);
    ASSERT_TRUE(running->spec);
    // The suffix makes the spec differ from the plain contract text, yet needs_apply must still
    // answer false below.
    EXPECT_TRUE(running->spec->ends_with(" provenance=held")) << *running->spec;
    EXPECT_EQ(running->foreign, c.foreign_labels.has_value()) << "not this Compute's, so not the Instance";
    EXPECT_FALSE(executor->needs_apply(*observed, entry));
    EXPECT_FALSE(shared->desk_map.find(instance)) << "not the desk a start would start";
    EXPECT_FALSE(shared->pin_view.find(instance));
    EXPECT_TRUE(logged(logs, "holding this container: neither started, adopted, pinned nor removed"));
    EXPECT_TRUE(logged(logs, c.why));

    // The start gets the observation just made and must refuse with an error that names the
    // instance, rather than report a success that did nothing.
    const auto started = run(executor->start_instance(entry, std::nullopt, *observed));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().detail.starts_with("the container of instance " + instance + " is held"))
        << started.error().detail;
    // Comparing the id as well as the status catches a container that was removed and made again
    // under the same name.
    EXPECT_EQ(inspect({"inspect", "velkor-instance-" + instance}, "{{.Id}} {{.State.Status}}"),
              id + " running");
  }
}

// Both maps name a container that does not exist. The reconcile clears the desk map but keeps the
// pin view, unlike the held case above, which clears both.
TEST_F(InstanceDecision, NoContainerForgetsTheVerifiedOneButNotItsPinView) {
  const std::string instance = testing::fresh_test_id();
  shared->desk_map.set(instance, "gone");
  shared->pin_view.set(instance, docker::DeskPinView{"gone", std::nullopt, false});
  const auto entry = desk_entry(instance, testing::kDeskImageRoot);
  auto observed = reconcile(entry);
  ASSERT_TRUE(observed) << observed.error().text();
  EXPECT_EQ(*observed, InstanceObservation(InstanceObservation::Absent{}));
  EXPECT_TRUE(executor->needs_apply(*observed, entry));
  EXPECT_FALSE(shared->desk_map.find(instance));
  EXPECT_TRUE(shared->pin_view.find(instance));

  // An id that cannot be part of a container name names no container; the engine is not asked.
  const auto before = shared->docker->requests_sent();
  auto unnamed = reconcile(desk_entry("../" + instance, testing::kDeskImageRoot));
  ASSERT_TRUE(unnamed) << unnamed.error().text();
  EXPECT_EQ(*unnamed, InstanceObservation(InstanceObservation::Absent{}));
  EXPECT_EQ(run(executor->inspect_instance(desk_entry("../" + instance, testing::kDeskImageRoot))),
            std::nullopt);
  EXPECT_EQ(shared->docker->requests_sent(), before);
}

TEST_F(InstanceDecision, BlockedExecutionStopsARunningWorkloadAndReportsBlocked) {
  // The policy is set before the reconcile, which then stops the container itself: the status goes
  // from running to exited within that one call.
  set_container_execution(PolicyAllowance::kBlocked);
  const std::string instance = testing::fresh_test_id();
  const std::string id = make_container(instance, TestContainer{});
  const auto entry = desk_entry(instance, testing::kDeskImageRoot);
  common::LogCapture logs;
  auto observed = reconcile(entry);
  ASSERT_TRUE(observed) << observed.error().text();
  EXPECT_EQ(*observed, InstanceObservation(InstanceObservation::Blocked{}));
  EXPECT_EQ(status_of(id), "exited");
  EXPECT_TRUE(logged(logs, "container execution is turned off; stopping this workload"));

  const auto stopped = reconcile(entry);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(*stopped, InstanceObservation(InstanceObservation::Blocked{})) << "stopped: nothing to do";
  // An Instance without a container also answers Blocked here, where the test above gets Absent.
  // The policy takes precedence over what is found.
  const auto absent = reconcile(desk_entry(testing::fresh_test_id(), testing::kDeskImageRoot));
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_EQ(*absent, InstanceObservation(InstanceObservation::Blocked{}));
}

TEST_F(InstanceDecision, ADecisionThatFailsFailsTheReconcileAlsoWhenBlocked) {
  const std::string instance = testing::fresh_test_id();
  // A network with this name, built from the instance id, is what makes the decision fail. The
  // container is attached to it and keeps running throughout.
  const std::string network = "velkor-inst-" + instance;
  // Listed before it is created, so the fixture knows the name even when the next line fails the
  // test.
  made_networks.push_back(network);
  ASSERT_TRUE(testing::docker_cli({"network", "create", network}).ok());
  const std::string id = make_container(instance, TestContainer{.extra = {"--network", network}});
  const auto entry = desk_entry(instance, testing::kDeskImageRoot);
  // The same running container goes through both policies. When blocked, the error must still come
  // back instead of Blocked, and the container must not have been stopped on the way.
  for (const auto allowance : {PolicyAllowance::kAllowed, PolicyAllowance::kBlocked}) {
    set_container_execution(allowance);
    const auto observed = reconcile(entry);
    ASSERT_FALSE(observed);
    EXPECT_NE(observed.error().text().find("network " + network + " exists on this host"), std::string::npos)
        << observed.error().text();
    EXPECT_EQ(status_of(id), "running") << "a workload that may run is not reported blocked";
  }
}

}  // namespace
}  // namespace velkor::compute_core::container
