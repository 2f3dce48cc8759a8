/*
 * Runs an executor's stop and remove against a container engine and compares the outcomes with
 * what the engine holds afterwards. The tests take fresh instance ids, plant containers, volumes
 * and in-memory records through the fixture, act, then read back status, existence, log lines or
 * the request count. For stop and remove, an absent object or one already in the wanted state is a
 * success, while a container that is not the Instance's own is an error and stays as it was.
 */
#include <gtest/gtest.h>

#include "container/executor/executor_ops.h"
#include "container/executor_engine_fixture.h"
#include "container/names.h"

namespace velkor::compute_core::container {
namespace {

using test::logged;
using test::Mark;
using test::TestContainer;

class ContainerStopRemove : public test::ExecutorEngineTest {
 protected:
  InstanceExecutor::Outcome stop(const std::string& instance_id) {
    return run(executor->stop_instance(instance_id));
  }
  InstanceExecutor::Outcome remove(const std::string& instance_id) {
    return run(executor->remove_instance(instance_id));
  }

  struct LabelCase {
    std::string name;
    std::vector<std::string> labels;
  };
  // Labels that do not make an object this Compute's.
  std::vector<LabelCase> unowned_labels() const {
    // Labels are compared exactly: True is not true even beside the right compute id, and the
    // right managed label does not make up for another compute id.
    return {{"no labels", {}},
            {"managed is True", {"velkor.managed=True", "velkor.compute_id=" + state.compute_id}},
            {"another Compute's", {"velkor.managed=true", "velkor.compute_id=other"}}};
  }

  // The agent volume as the executor makes it for the Instance.
  void make_agent_volume(const std::string& instance_id) {
    make_volume(agent_volume_name(instance_id),
                {"velkor.managed=true", "velkor.compute_id=" + state.compute_id,
                 "velkor.instance_id=" + instance_id});
  }
};

TEST_F(ContainerStopRemove, AContainerOfOurNameThatIsNotThisInstancesIsRefusedAndLeft) {
  auto cases = unowned_labels();
  // This container does carry this Compute's labels; only the instance id differs. It is kept out
  // of the shared list because the volume test adds the right instance id to its cases.
  cases.push_back({"another Instance's",
                   {"velkor.managed=true", "velkor.compute_id=" + state.compute_id, "velkor.instance_id=x"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string instance = testing::fresh_test_id();
    const std::string id = make_foreign_container(instance, c.labels);
    make_agent_volume(instance);
    const std::string refusal =
        "container velkor-instance-" + instance +
        " exists on this host and is not this Instance's container; remove or rename it";
    // Stop runs first and removal second on the same container. That works because a refusal
    // leaves it running, so both calls meet the same state and must give the same error.
    for (const bool removal : {false, true}) {
      const auto outcome = removal ? remove(instance) : stop(instance);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), (InstanceError{refusal, std::nullopt}));
      EXPECT_EQ(status_of(id), "running");
    }
    EXPECT_TRUE(exists("volume", agent_volume_name(instance))) << "a refused removal touches nothing";
  }
}

TEST_F(ContainerStopRemove, AHeldContainerIsStoppedButNeverRemoved) {
  const std::string instance = testing::fresh_test_id();
  // A container marked with another key is held: removal refuses it, yet stop still works on it
  // further down.
  const std::string id = make_container(instance, TestContainer{.mark = Mark::kOtherKey});
  make_agent_volume(instance);
  const auto removed = remove(instance);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().text().starts_with("container velkor-instance-" + instance + " is held ("))
      << removed.error().text();
  EXPECT_TRUE(removed.error().text().ends_with("; remove or rename it"));
  EXPECT_EQ(status_of(id), "running") << "a refused removal does not stop it either";
  EXPECT_TRUE(exists("volume", agent_volume_name(instance)));

  ASSERT_TRUE(stop(instance));
  EXPECT_EQ(status_of(id), "exited");
}

TEST_F(ContainerStopRemove, RemovalTakesTheContainerAndItsAgentVolumeAndForgetsTheInstance) {
  const std::string instance = testing::fresh_test_id();
  const std::string id = make_container(instance, TestContainer{});
  make_agent_volume(instance);
  // Three in-memory records are planted to tell which ones removal clears: the desk map entry and
  // the missing-device note go, the pin view stays.
  shared->desk_map.set(instance, id);
  shared->pin_view.set(instance, docker::DeskPinView{id, std::nullopt, false});
  executor->note_missing_devices(instance, clock.now());
  {
    // The inner scope ends this capture before the second one begins, so the silence expected of
    // the repeated removal is judged on its own lines.
    common::LogCapture logs;
    const auto removed = remove(instance);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_TRUE(logged(logs, "removed the agent volume"));
  }
  EXPECT_FALSE(exists("container", id));
  EXPECT_FALSE(exists("volume", agent_volume_name(instance)));
  EXPECT_FALSE(shared->desk_map.find(instance));
  EXPECT_FALSE(executor->missing_device_since(instance));
  EXPECT_TRUE(shared->pin_view.find(instance)) << "the pin view is left alone";

  // Nothing left: every step finds its object gone.
  common::LogCapture logs;
  const auto again = remove(instance);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(stop(instance)) << "no container to stop";

  // An id that cannot be part of a name names nothing; the engine is not asked.
  const auto before = shared->docker->requests_sent();
  EXPECT_TRUE(stop("../" + instance));
  EXPECT_TRUE(remove("../" + instance));
  EXPECT_EQ(shared->docker->requests_sent(), before);
}

TEST_F(ContainerStopRemove, AnAgentVolumeThisComputeDidNotMakeStays) {
  for (const auto& c : unowned_labels()) {
    SCOPED_TRACE(c.name);
    const std::string instance = testing::fresh_test_id();
    auto labels = c.labels;
    // The right instance id is added so that only the managed or compute id label can be what
    // keeps the volume. The case without labels stays bare.
    if (!labels.empty()) labels.push_back("velkor.instance_id=" + instance);
    make_volume(agent_volume_name(instance), labels);
    common::LogCapture logs;
    const auto removed = remove(instance);
    // Unlike a foreign container, a foreign volume does not fail the removal: it is left in place
    // and the log says so.
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_TRUE(exists("volume", agent_volume_name(instance)));
    EXPECT_TRUE(logged(logs, "not removing a volume this compute did not make"));
  }
}

TEST_F(ContainerStopRemove, PlainStartAndRemovalAbsorbWhatIsAlreadyDone) {
  const std::string instance = testing::fresh_test_id();
  const std::string name = container_name(instance);
  const std::string id = make_container(instance, TestContainer{});
  ASSERT_TRUE(stop(instance));
  EXPECT_EQ(status_of(id), "exited");
  EXPECT_TRUE(stop(instance)) << "already stopped";
  ASSERT_TRUE(run(start_container(*executor, name)));
  EXPECT_EQ(status_of(id), "running");
  EXPECT_TRUE(run(start_container(*executor, name))) << "already running";
  ASSERT_TRUE(run(remove_container(*executor, name))) << "a running container goes in one request";
  EXPECT_FALSE(exists("container", id));
  EXPECT_TRUE(run(remove_container(*executor, name))) << "already gone";

  // Absence satisfies a removal but not a start, so here the missing container is an error.
  const auto refused = run(start_container(*executor, name));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, RuntimeErrorReason::kStartFailed);
  EXPECT_TRUE(refused.error().text().starts_with("start " + name + " failed: ")) << refused.error().text();
  EXPECT_NE(refused.error().text().find("No such container"), std::string::npos) << "the engine's own words";
}

}  // namespace
}  // namespace velkor::compute_core::container
