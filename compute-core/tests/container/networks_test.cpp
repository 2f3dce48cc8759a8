/*
 * Tests which instance ids may become part of a Docker name, and the planner that turns contract
 * entries, container network states and existing own networks into a list of network actions.
 * Planner inputs are plain values laid out as a table. Each row holds the exact plan expected, and
 * whole vectors are compared, so a right set of actions in the wrong order fails too.
 */
#include <gtest/gtest.h>

#include "contract_entry.h"

#include "container/docker_names.h"
#include "container/network_convergence.h"
#include "container/networks.h"

namespace velkor::compute_core::docker {
namespace {

using test::contract_entry;

TEST(DockerNameIds, FollowDockersNameCharacters) {
  for (const char* good : {"a", "0190c3f2-7b1e-7c3a-9f00-123456789abc", "A_b.c-d", "9"})
    EXPECT_TRUE(is_docker_name_id(good)) << good;
  // The last one matters because a pattern anchored with `$` can let a trailing line feed through.
  for (const char* bad : {"", "-a", ".a", "_a", "a/b", "a b", "a%2Fb", "ä", "a\n"})
    EXPECT_FALSE(is_docker_name_id(bad)) << bad;
  // The length limit is inclusive: 128 characters pass, 129 do not.
  EXPECT_TRUE(is_docker_name_id(std::string(128, 'a')));
  EXPECT_FALSE(is_docker_name_id(std::string(129, 'a')));
  EXPECT_EQ(
      check_docker_name_id("a/b").error(),
      "instance id a/b cannot be part of a Docker name: it must begin with a letter or digit and hold only "
      "letters, digits, '_', '.' and '-', at most 128");
  // With a line feed in the id, the message opens without quoting the id, unlike the one for a/b.
  EXPECT_TRUE(check_docker_name_id("a\nb").error().starts_with("an instance id cannot"));
}

const std::string kWs = "velkor-ws-w";
std::string own(const std::string& id) {
  return own_network_name(id);
}

// In the first row the connect comes before the disconnect, so container ca is never without a
// network while it moves.
TEST(NetworkPlan, OrdersCreatesConnectsDisconnectsRemoves) {
  struct Case {
    const char* name;
    std::vector<RuntimeContractEntry> entries;
    std::vector<ContainerNetworkState> containers;
    bool removals_allowed;
    std::set<std::string> own_networks;
    std::vector<NetworkAction> plan;
  };
  // In the attach row, zz has no contract entry and so yields no action, while cb joins a's
  // existing network and the workspace network, both under the alias web, and keeps bridge.
  const std::vector<Case> cases = {
      {"isolated on the workspace network",
       {contract_entry("a", true)},
       {{"a", "ca", {kWs}, true}},
       true,
       {},
       {CreateOwnNetwork{"a"}, ConnectNetwork{"ca", own("a"), std::nullopt}, DisconnectNetwork{"ca", kWs}}},
      {"attach with slug; unknown attach ignored; foreign network kept",
       {contract_entry("a", true), contract_entry("b", false, {"a", "zz"}, "web")},
       {{"b", "cb", {"bridge"}, true}},
       true,
       {own("a")},
       {ConnectNetwork{"cb", own("a"), "web"}, ConnectNetwork{"cb", kWs, "web"}}},
      {"plain container off the workspace network is left alone",
       {contract_entry("b", false)},
       {{"b", "cb", {"bridge"}, false}},
       true,
       {own("old")},
       {RemoveOwnNetwork{own("old")}}},
      {"a container outside the contract keeps its own network in use",
       {},
       {{"x", "cx", {own("x")}, true}},
       true,
       {own("x"), own("y")},
       {RemoveOwnNetwork{own("y")}}},
      {"no removals while a container could not be read", {}, {}, false, {own("y")}, {}},
      {"the later of two entries governs",
       {contract_entry("a", true), contract_entry("a", false)},
       {{"a", "ca", {own("a")}, true}},
       true,
       {own("a")},
       // Still named isolated by the first entry: its own network is kept.
       {ConnectNetwork{"ca", kWs, std::nullopt}, DisconnectNetwork{"ca", own("a")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_instance_networks(c.entries, c.containers, c.removals_allowed, c.own_networks, kWs),
              c.plan);
  }
}

}  // namespace
}  // namespace velkor::compute_core::docker
