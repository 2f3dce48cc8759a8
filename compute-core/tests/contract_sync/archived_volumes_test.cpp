// The archived-volume sweep and its placement query, against the simulated platform.
#include "contract_sync/departed_instances.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/runtime_harness.h"

namespace velkor::compute_core {
namespace {

using test_support::run_task;
using test_support::RuntimeHarness;
using testing::SimAnswer;
using testing::SimRequest;
using testing::SimResponse;

constexpr const char* kPlacementRoute = "/api/compute/instances/placement";

// Zero padding to four digits makes string order equal number order, so i-0007 sorts before
// i-0010. The chunk borders and sort checks below depend on this, and it holds for n from 0 to
// 9999.
std::string id_of(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "i-%04d", n);
  return text;
}

nlohmann::ordered_json placement_answer(std::vector<nlohmann::ordered_json> answers) {
  return {{"protocolVersion", 1}, {"instances", std::move(answers)}};
}

nlohmann::ordered_json archived(const std::string& id) {
  return {{"instanceId", id}, {"placement", "archived"}, {"archivedAtUnixMs", 5}};
}

class ArchivedVolumes : public ::testing::Test {
 protected:
  // The default contract names no Instance, so each Instance with declared volumes becomes a
  // candidate for removal. Tests that need one spared pass a contract naming it.
  void sweep(const RuntimeContract& contract = {}) {
    run_task(h.rt, sweep_archived_volumes(h.api, std::string(RuntimeHarness::kToken), *h.executor, contract));
  }
  // Feeds the simulated platform's own placement answer. It matters for queries that no scripted
  // answer or handler takes over.
  void archive(const std::string& id) {
    std::lock_guard lock(h.platform.mutex);
    h.platform.runtime.placements[id] = {"archived", 1700000000000};
  }
  // Scripts a single answer, used up by the next placement query; queries after it are answered
  // from the placements set by archive(). The failed-chunk test needs exactly this: its first
  // query gets the scripted body and its second the platform's real answer.
  void answer(SimResponse response) {
    h.sim->script("POST", kPlacementRoute, {SimAnswer::respond(std::move(response))});
  }
  // The index counts placement queries since the start of the test, not since the last sweep.
  // Asking for one that was not sent throws from at() and fails the test.
  std::vector<std::string> asked(std::size_t request) {
    auto body = h.sim->requests_for("POST", kPlacementRoute).at(request).json_body();
    return (*body)["instanceIds"].get<std::vector<std::string>>();
  }

  RuntimeHarness h;
};

TEST(PlacementChunks, SortedUniqueAndAtMost200) {
  std::vector<std::string> ids;
  // Ids go in descending and i-0007 goes in twice, 451 entries for 450 distinct ids. Without
  // sorting the first chunk would open with i-0449; without removing the duplicate the last chunk
  // would hold 51 ids.
  for (int n = 449; n >= 0; --n) ids.push_back(id_of(n));
  ids.push_back(id_of(7));
  const auto chunks = placement_chunks(ids);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 200u);
  EXPECT_EQ(chunks[1].size(), 200u);
  EXPECT_EQ(chunks[2].size(), 50u);
  EXPECT_EQ(chunks[0].front(), id_of(0));
  EXPECT_EQ(chunks[1].front(), id_of(200));
  EXPECT_EQ(chunks[2].back(), id_of(449));
  // No ids must give no chunk, not one empty chunk, so that a loop over the chunks has nothing to
  // ask.
  EXPECT_TRUE(placement_chunks({}).empty());
}

TEST_F(ArchivedVolumes, FourHundredFiftyCandidatesAreAskedInThreeChunksEachSweptBeforeTheNext) {
  // 451 Instances keep declared volumes; the contract still names one: 450 candidates.
  for (int n = 0; n < 451; ++n) {
    h.executor->set_declared_volumes(id_of(n), {"vol-" + id_of(n)});
    archive(id_of(n));
  }
  // What the executor had removed when each query arrived.
  std::vector<std::size_t> removed_before;
  // The handler runs as each query arrives, so the count it records is the number of removals
  // already made by then. It calls every id it was asked about archived.
  h.sim->on("POST", kPlacementRoute, [&](const SimRequest& request) {
    removed_before.push_back(h.executor->count("remove_archived_volumes"));
    std::vector<nlohmann::ordered_json> answers;
    const auto body = request.json_body();
    for (const auto& id : (*body)["instanceIds"]) answers.push_back(archived(id.get<std::string>()));
    return SimResponse::json(200, placement_answer(std::move(answers)));
  });
  // The platform calls i-0003 archived too, yet being named in the contract spares it. Leaving it
  // out also shifts the borders: the first chunk is i-0000 to i-0200 without i-0003, the second
  // i-0201 to i-0400, the third i-0401 to i-0450.
  sweep(RuntimeContract{.instances = {{.instance_id = id_of(3)}}});

  // Asking everything first and removing afterwards would record 0, 0, 0. The steps of 200 prove
  // that a chunk's volumes are gone before the next query is sent.
  EXPECT_EQ(removed_before, (std::vector<std::size_t>{0, 200, 400}));
  EXPECT_EQ(asked(0).size(), 200u);
  EXPECT_EQ(asked(1).size(), 200u);
  EXPECT_EQ(asked(2).size(), 50u);
  const auto first = asked(0);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_LT(asked(0).back(), asked(1).front());
  EXPECT_EQ(h.executor->count("remove_archived_volumes"), 450u);
  EXPECT_EQ(h.executor->count("remove_archived_volumes", id_of(3)), 0u);
}

TEST_F(ArchivedVolumes, OnlyOneArchivedAnswerForAnIdAskedAboutRemovesItsVolumes) {
  for (const char* id : {"a", "b", "c", "d"})
    h.executor->set_declared_volumes(id, {std::string("vol-") + id});
  // Only "a" meets the rule of exactly one archived answer for an id that was asked about. "b" is
  // answered twice, which disqualifies it even though both entries agree, "z" was not asked about,
  // and "c" and "d" are not archived.
  answer(SimResponse::json(200, placement_answer({archived("a"),
                                                  archived("b"),
                                                  archived("b"),
                                                  archived("z"),
                                                  {{"instanceId", "c"}, {"placement", "active"}},
                                                  {{"instanceId", "d"}, {"placement", "unknown"}}})));
  common::LogCapture log;
  sweep();
  // Together with the count of one below, this shows that the single removal was for "a" and that
  // nothing was asked of the executor after it.
  EXPECT_EQ(h.executor->calls().back(),
            (test_support::ScriptedExecutor::Call{"remove_archived_volumes", "a"}));
  EXPECT_EQ(h.executor->count("remove_archived_volumes"), 1u);
  EXPECT_TRUE(log.contains("removed the declared volumes of an archived Instance instance=a removed=vol-a"));
}

TEST_F(ArchivedVolumes, AFailedChunkKeepsItsVolumesAndTheNextChunkIsAsked) {
  for (int n = 0; n < 250; ++n) h.executor->set_declared_volumes(id_of(n), {"v"});
  for (int n = 0; n < 250; ++n) archive(id_of(n));
  common::LogCapture log;
  // The one entry has no archivedAtUnixMs, which makes the whole body invalid. All 200 ids of the
  // first chunk therefore keep their volumes, not just i-0000.
  answer(SimResponse::json(200, placement_answer({{{"instanceId", id_of(0)}, {"placement", "archived"}}})));
  sweep();
  ASSERT_EQ(h.sim->requests_for("POST", kPlacementRoute).size(), 2u);
  EXPECT_EQ(h.executor->count("remove_archived_volumes"), 50u) << "only the second chunk's";
  const auto lines = log.lines();
  const auto warned = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.text.starts_with(
        "asking where Instances stand failed; no declared volume of theirs is removed");
  });
  // The warning is written once for the chunk, not once for each of its 200 Instances.
  EXPECT_EQ(warned, 1);
  EXPECT_TRUE(log.contains(
      "asking where Instances stand failed; no declared volume of theirs is removed this pass "
      "error=\"machine identity protocol error: invalid response body: missing field `archivedAtUnixMs` at "
      "`instances[0]`\""));

  // 200 candidates are left; ten more make two chunks again.
  for (int n = 250; n < 260; ++n) {
    // The ten new ids raise the candidates to 210, split into 200 and 10. With only the 200 left
    // over there would be a single chunk and nothing to show that the sweep goes on after a
    // failure.
    h.executor->set_declared_volumes(id_of(n), {"v"});
    archive(id_of(n));
  }
  // A missing route is handled like an unreadable body: the first chunk is skipped and the second
  // is still swept, so the removals go from 50 to 50 + 10 = 60.
  answer(SimResponse::text(404, "no placement here"));
  sweep();
  EXPECT_EQ(h.sim->requests_for("POST", kPlacementRoute).size(), 4u) << "the next chunk is still asked";
  EXPECT_EQ(h.executor->count("remove_archived_volumes"), 60u);
  const auto after = log.lines();
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const auto& line) {
    return line.text.find("this API does not serve the route: no placement here") != std::string::npos;
  }));
}

TEST_F(ArchivedVolumes, RemovalOutcomesAreLoggedAndListingFailureAsksNothing) {
  // An empty list still makes "gone" a candidate. Its removal is called once and returns no volume
  // names, and in that case no success line is logged.
  h.executor->set_declared_volumes("gone", {});
  h.executor->set_declared_volumes("bad", {"v"});
  h.executor->fail_archived_volumes("bad", "reading the volume record failed: truncated");
  archive("gone");
  archive("bad");
  common::LogCapture log;
  sweep();
  EXPECT_TRUE(log.contains(
      "removing the declared volumes of an archived Instance failed instance=bad error=\"reading the volume "
      "record failed: truncated\""));
  const auto lines = log.lines();
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.text.starts_with("removed the declared volumes");
  })) << "nothing was left to remove";
  EXPECT_EQ(h.executor->count("remove_archived_volumes", "gone"), 1u);

  h.executor->fail_declared_listing("engine unreachable");
  sweep();
  EXPECT_TRUE(log.contains(
      "listing the declared volumes failed; none is removed this pass error=\"engine unreachable\""));
  // The one query dates from the first sweep. When the listing fails there are no candidates to
  // ask about, so the second sweep adds none.
  EXPECT_EQ(h.sim->requests_for("POST", kPlacementRoute).size(), 1u);
}

TEST_F(ArchivedVolumes, NothingOutsideTheContractSendsNoQuery) {
  h.executor->set_declared_volumes("kept", {"v"});
  // The only Instance with volumes is in the contract, which leaves no candidates and therefore no
  // request, not even one with an empty id list.
  sweep(RuntimeContract{.instances = {{.instance_id = "kept"}}});
  EXPECT_TRUE(h.sim->requests_for("POST", kPlacementRoute).empty());
}

}  // namespace
}  // namespace velkor::compute_core
