/*
 * Drives the network code against the test engine and checks the outcome from outside with the
 * Docker command line. The tests set up containers and networks, call `converge_networks` or a
 * single operation on the fixture's `state`, then inspect what the engine holds. A convergence
 * pass takes the wanted entries and answers with two sets of Instance ids: those not yet as
 * wanted, and those whose connect was refused. Ownership is read from labels, so a network that
 * merely has the right name is left alone and reported.
 */
#include <gtest/gtest.h>

#include "contract_entry.h"

#include "container/network_convergence.h"
#include "container/networks.h"
#include "engine_fixture.h"

namespace velkor::compute_core::docker {
namespace {

using test::contract_entry;

using Networks = test::EngineTest;

// One container goes through the whole cycle, and each step starts from what the previous one
// left: workspace network, own network, workspace network again, then a pass with nothing to do.
TEST_F(Networks, IsolationMovesAContainerToItsOwnNetworkAndBack) {
  const std::string id = testing::fresh_test_id();
  ASSERT_TRUE(run(create_workspace_network(state)));
  run_container(id, {"--network", state.workspace_network});
  const std::string own = own_network_name(id);

  // The own network does not exist yet; this single pass has to create it, connect the container
  // and take it off the workspace network.
  auto isolated = run(converge_networks(state, {contract_entry(id, true)}));
  ASSERT_TRUE(isolated);
  // A default `NetworkConvergence` has both sets empty: nothing left to do and nothing refused.
  EXPECT_EQ(*isolated, NetworkConvergence{});
  // Go writes map keys in sorted order when encoding JSON, so the labels can be compared as one
  // exact string.
  EXPECT_EQ(inspect({"network", "inspect", own}, "{{.Driver}} {{json .Labels}}"),
            R"(bridge {"velkor.compute_id":")" + state.compute_id + R"(","velkor.instance_id":")" + id +
                R"(","velkor.managed":"true"})");
  // The template prints a space after each network name, so an exact match proves that this is the
  // only network left.
  EXPECT_EQ(inspect({"inspect", "velkor-instance-" + id},
                    "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}"),
            own + " ");

  // No longer isolated, with a slug: back on the workspace network under its alias, own network gone.
  auto joined = run(converge_networks(state, {contract_entry(id, false, {}, "web")}));
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, NetworkConvergence{});
  // The text is cut after the network name plus five characters, the length of ` [web`. That
  // checks the first network and the start of its alias list, and ignores further aliases the
  // engine may add.
  EXPECT_EQ(inspect({"inspect", "velkor-instance-" + id},
                    "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{$v.Aliases}}{{end}}")
                .substr(0, state.workspace_network.size() + 5),
            state.workspace_network + " [web");
  EXPECT_FALSE(testing::docker_cli({"network", "inspect", own}).ok());

  // Nothing isolated or attaching and no own network: the pass is the network listing alone.
  const auto before = state.docker->requests_sent();
  // The earlier passes used the same client, so the request counter is compared before and after
  // instead of against a fixed total.
  auto idle = run(converge_networks(state, {contract_entry(id, false)}));
  ASSERT_TRUE(idle);
  EXPECT_EQ(state.docker->requests_sent() - before, 1u);
}

// Both containers fail to reach their own network, but the two sets treat them differently:
// `unconverged` holds each Instance that is not as wanted, while `connect_refused` holds only the
// running one.
TEST_F(Networks, ARefusedConnectOfARunningContainerIsReported) {
  const std::string running = testing::fresh_test_id();
  const std::string stopped = testing::fresh_test_id();
  // The engine refuses to connect a container of network mode "none" anywhere.
  run_container(running, {"--network", "none"});
  run_container(stopped, {"--network", "none"});
  // A grace period of zero ends the container at once. It still exists with network mode "none",
  // so only its run state differs from the other.
  ASSERT_TRUE(testing::docker_cli({"stop", "-t", "0", "velkor-instance-" + stopped}).ok());

  auto result = run(converge_networks(state, {contract_entry(running, true), contract_entry(stopped, true)}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->unconverged, (std::set<std::string>{running, stopped}));
  EXPECT_EQ(result->connect_refused, std::set<std::string>{running});
}

// Three kinds of network must survive: one with an own-network name but no labels, one labelled
// for another Compute, and one with an unrelated name.
TEST_F(Networks, ForeignNetworksAndEndpointsStayUntouched) {
  const std::string bare = testing::fresh_test_id();
  const std::string other_compute = testing::fresh_test_id();
  const std::string mine = testing::fresh_test_id();
  const std::string foreign = "velkor-test-foreign-" + testing::fresh_test_id();
  // The names are noted before any network is made, so an assertion that stops the test halfway
  // leaves none unrecorded.
  made_networks = {own_network_name(bare), own_network_name(other_compute), foreign};
  ASSERT_TRUE(testing::docker_cli({"network", "create", own_network_name(bare)}).ok());
  ASSERT_TRUE(testing::docker_cli({"network", "create", "--label", "velkor.managed=true", "--label",
                                   "velkor.compute_id=someone-else", own_network_name(other_compute)})
                  .ok());
  ASSERT_TRUE(testing::docker_cli({"network", "create", foreign}).ok());

  // A missing label and a wrong Compute id give the same error. The existing network is never
  // adopted, even though its name is exactly the one wanted.
  for (const auto& id : {bare, other_compute}) {
    auto made = run(create_instance_network(state, id));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "network " + own_network_name(id) +
                                " exists on this host and was not created by velkor; remove or rename it");
  }

  // Our isolated container also sits on a network we do not manage: that endpoint stays, the
  // Instance stays unconverged, and the other Compute's network is neither used nor removed.
  run_container(mine, {"--network", foreign});
  auto result =
      run(converge_networks(state, {contract_entry(mine, true), contract_entry(other_compute, true)}));
  ASSERT_TRUE(result);
  // `other_compute` has no container here, so its blocked network leaves nothing unconverged.
  // `mine` did reach its own network, hence no refusal, but its extra endpoint keeps it in the
  // set.
  EXPECT_EQ(result->unconverged, std::set<std::string>{mine});
  EXPECT_TRUE(result->connect_refused.empty());
  // Go templates walk maps in key order, which fixes the order of the two names in this text.
  EXPECT_EQ(inspect({"inspect", "velkor-instance-" + mine},
                    "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}"),
            own_network_name(mine) + " " + foreign + " ");
  // The labels still name the other Compute, so the network was neither relabelled nor replaced by
  // one of ours.
  EXPECT_EQ(inspect({"network", "inspect", own_network_name(other_compute)}, "{{.Labels}}"),
            "map[velkor.compute_id:someone-else velkor.managed:true]");
  EXPECT_TRUE(testing::docker_cli({"network", "inspect", own_network_name(bare)}).ok());
}

// For this network the `velkor.workspace_id` label decides ownership, not a Compute id. Absence is
// an ordinary "not ready" answer; a network of the same name with another workspace's label is a
// failure with its own reason.
TEST_F(Networks, TheWorkspaceNetworkIsOwnOnlyForThisWorkspace) {
  auto absent = run(workspace_network_ready(state));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(testing::docker_cli({"network", "create", "--label", "velkor.managed=true", "--label",
                                   "velkor.workspace_id=another", state.workspace_network})
                  .ok());
  auto held = run(create_workspace_network(state));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().reason, RuntimeErrorReason::kNetworkHeld);
  EXPECT_EQ(held.error().detail,
            "network " + state.workspace_network +
                " exists on this host and was not created by velkor; remove or rename it");
  // The name has to be free again before creation can succeed; nothing in the create call removes
  // the other network.
  ASSERT_TRUE(testing::docker_cli({"network", "rm", state.workspace_network}).ok());
  ASSERT_TRUE(run(create_workspace_network(state)));
  // Only the workspace is named in the labels, with no Compute or Instance id, unlike on an
  // Instance's own network.
  EXPECT_EQ(inspect({"network", "inspect", state.workspace_network}, "{{.Labels}}"),
            "map[velkor.managed:true velkor.workspace_id:" + state.workspace_id + "]");
  auto ready = run(workspace_network_ready(state));
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
}

// A well-formed id without a container counts as already done, while an id that cannot be part of
// a Docker name is an error. A listing has to be more lenient: it skips a container with such an
// id and still returns the rest.
TEST_F(Networks, RestartsAndListingsRefuseIdsThatAreNoDockerNames) {
  EXPECT_TRUE(run(restart_instance(state, testing::fresh_test_id())));  // no such container: done
  auto bad = run(restart_instance(state, "../containers/x"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("cannot be part of a Docker name"), std::string::npos) << bad.error();
  auto bad_network = run(create_instance_network(state, "a/b"));
  ASSERT_FALSE(bad_network);

  const std::string good = testing::fresh_test_id();
  run_container(good, {"--network", "none"});
  // The container itself gets a generated name, so the engine accepts it; only the label value,
  // with its leading dash and its space, is unusable as an id.
  ASSERT_TRUE(testing::docker_cli({"create", "--label", "velkor.managed=true", "--label",
                                   "velkor.compute_id=" + state.compute_id, "--label",
                                   "velkor.instance_id=-bad id", testing::kDeskImageRoot})
                  .ok());
  // Both containers carry the two labels asked for, so the filter matches both. The single result
  // therefore shows that the id label is checked as well.
  auto listed =
      run(list_managed_containers(state, {"velkor.managed=true", "velkor.compute_id=" + state.compute_id}));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().labels.at("velkor.instance_id"), good);
}

}  // namespace
}  // namespace velkor::compute_core::docker
