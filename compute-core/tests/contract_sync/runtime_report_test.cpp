/*
 * Checks runtime reports from the JSON text that is sent to the errors a caller sees. The body
 * tests build reports in memory and compare the encoder's output as exact text, so member order
 * and left-out members count as much as values. The reader tests hand literal answers to the
 * parser without any request. The fixture tests join both halves: a report goes through the
 * harness's API client to a simulated server, and the answer comes back as a list of outcomes or
 * an error.
 */
#include "contract_sync/runtime_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/runtime_harness.h"

namespace velkor::compute_core {
namespace {

using test_support::run_task;
using test_support::RuntimeHarness;
using ::testing::HasSubstr;
using testing::SimAnswer;
using testing::SimResponse;
using ::testing::StartsWith;

TEST(RuntimeReportBody, RequiredMembersOnlyInTheirOrder) {
  RuntimeReport report{.instance_id = "i-1",
                       .observed_runtime_state = ObservedRuntimeState::kRunning,
                       .observed_at_unix_ms = 1700000000000};
  // The comparison is by text, not by parsed JSON: a reordered member, an added space or a null
  // for an unset optional member would fail it.
  EXPECT_EQ(runtime_report_request_body({report}),
            R"({"protocolVersion":1,"reports":[{"instanceId":"i-1","observedRuntimeState":"running",)"
            R"("observedAtUnixMs":1700000000000}]})");
}

TEST(RuntimeReportBody, EveryMemberInItsOrder) {
  // Each count has its own value, so swapped fields show up in the text. The total is the largest
  // 64-bit unsigned number, 18446744073709551615, which a detour through a double or a signed
  // integer would not preserve. In the disk report the first usage is written as "volumes" and the
  // second as "layer"; the latter sets only its state and so yields only that member.
  RuntimeReport report{
      .instance_id = "i-2",
      .acknowledged_command_id = "c-9",
      .observed_runtime_state = ObservedRuntimeState::kError,
      .observed_at_unix_ms = 5,
      .error_reason = RuntimeErrorReason::kNetworkUnconverged,
      .error_detail = "Host port is already allocated",
      .pinned_digest = "sha256:aa",
      .start_progress =
          StartProgress{StartStage::kPulling, 1, 4, 100, std::numeric_limits<std::uint64_t>::max()},
      .disk = InstanceDiskReport{DiskUsage{.used_bytes = 7,
                                           .limit_bytes = 9,
                                           .state = DiskLimitState::kPartlyEnforced,
                                           .basis = DiskUsageBasis::kQuota,
                                           .measured_at_unix_ms = 3,
                                           .reason = "Some of this Instance's volumes predate limits"},
                                 DiskUsage{.state = DiskLimitState::kNotBinding}},
      .client_version = ClientVersionReport{"1.0.0", "1.1.0"}};
  EXPECT_EQ(runtime_report_request_body({report}),
            R"({"protocolVersion":1,"reports":[{"instanceId":"i-2","acknowledgedCommandId":"c-9",)"
            R"("observedRuntimeState":"error","observedAtUnixMs":5,"errorReason":"network_unconverged",)"
            R"("errorDetail":"Host port is already allocated","pinnedDigest":"sha256:aa",)"
            R"("startProgress":{"stage":"pulling","layersDone":1,"layers":4,"bytes":100,)"
            R"("totalBytes":18446744073709551615},"disk":{"volumes":{"usedBytes":7,"limitBytes":9,)"
            R"("state":"partly_enforced","basis":"quota","measuredAtUnixMs":3,)"
            R"("reason":"Some of this Instance's volumes predate limits"},"layer":{"state":"not_binding"}},)"
            R"("clientVersion":{"version":"1.0.0","available":"1.1.0"}}]})");
}

TEST(RuntimeReportBody, PartialRecordsLeaveOutWhatIsUnknown) {
  // Zero is a known time and is still written, while the unset layer and byte counts vanish from
  // startProgress. An empty disk report stays as "disk":{}.
  RuntimeReport report{.instance_id = "i-3",
                       .observed_runtime_state = ObservedRuntimeState::kStarting,
                       .observed_at_unix_ms = 0,
                       .start_progress = StartProgress{StartStage::kCreating},
                       .disk = InstanceDiskReport{},
                       .client_version = ClientVersionReport{std::nullopt, "2.0.0"}};
  // Unlike the empty disk report, a version report with neither version drops the whole
  // clientVersion member. The time is not set here and comes out as 0.
  RuntimeReport no_versions{.instance_id = "i-4",
                            .observed_runtime_state = ObservedRuntimeState::kStopped,
                            .client_version = ClientVersionReport{}};
  EXPECT_EQ(runtime_report_request_body({report, no_versions}),
            R"({"protocolVersion":1,"reports":[{"instanceId":"i-3","observedRuntimeState":"starting",)"
            R"("observedAtUnixMs":0,"startProgress":{"stage":"creating"},"disk":{},)"
            R"("clientVersion":{"available":"2.0.0"}},{"instanceId":"i-4","observedRuntimeState":"stopped",)"
            R"("observedAtUnixMs":0}]})");
}

TEST(RuntimeReportResponseReader, AcceptsBothFormsAndSkipsUnknownMembers) {
  // A result may be an object or an array of id and outcome, mixed within one list. The third
  // entry names its outcome before its id, so the reader must not depend on member order.
  auto response = read_runtime_report_response(
      R"({"protocolVersion":1,"extra":[1],"results":[{"instanceId":"a","outcome":"applied","why":{}},)"
      R"(["b","ignored_stale"],{"outcome":"rejected","instanceId":"c"}]})");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->results, (std::vector<RuntimeReportResult>{{"a", RuntimeReportOutcome::kApplied},
                                                                 {"b", RuntimeReportOutcome::kIgnoredStale},
                                                                 {"c", RuntimeReportOutcome::kRejected}}));
  // The answer itself may also be an array, with the version first and the results second.
  EXPECT_TRUE(read_runtime_report_response(R"([1,[]])"));
}

// One bad entry fails the whole answer: in the first body "a" is valid, but the unknown outcome of
// "b" means no results are returned. The others lack an outcome, lack the results, name them
// twice, or carry more text after the end of the document.
TEST(RuntimeReportResponseReader, RefusesWholeAnswer) {
  for (
      const char* body : {
          R"({"protocolVersion":1,"results":[{"instanceId":"a","outcome":"applied"},{"instanceId":"b","outcome":"done"}]})",
          R"({"protocolVersion":1,"results":[{"instanceId":"a"}]})",
          R"({"protocolVersion":1})",
          R"({"protocolVersion":1,"results":[],"results":[]})",
          R"({"protocolVersion":1,"results":[]} [])",
      }) {
    EXPECT_FALSE(read_runtime_report_response(body)) << body;
  }
}

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over between tests.
class PostRuntimeReport : public ::testing::Test {
 protected:
  std::expected<std::vector<RuntimeReportResult>, client_core::MachineIdentityError> post(
      std::vector<RuntimeReport> reports) {
    return run_task(h.rt, post_runtime_report(h.api, RuntimeHarness::kToken, std::move(reports)));
  }
  // The time is fixed, so repeated calls give equal reports and a sent body can be compared with a
  // freshly encoded one.
  static std::vector<RuntimeReport> one() {
    return {RuntimeReport{.instance_id = "i-1",
                          .observed_runtime_state = ObservedRuntimeState::kRunning,
                          .observed_at_unix_ms = 10}};
  }
  // Sets the answer for the report route; call it before the post that should receive it.
  void answer(SimResponse response) {
    h.sim->script("PUT", "/api/compute/instances/runtime", {SimAnswer::respond(std::move(response))});
  }

  RuntimeHarness h;
};

// An empty list succeeds with an empty result, and the simulator sees no request on any route.
TEST_F(PostRuntimeReport, EmptyListSendsNothing) {
  auto results = post({});
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->empty());
  EXPECT_TRUE(h.sim->requests().empty());
}

TEST_F(PostRuntimeReport, SendsTheBodyWithBearerAndReadsOutcomes) {
  auto first = post(one());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (std::vector<RuntimeReportResult>{{"i-1", RuntimeReportOutcome::kApplied}}));
  // The same report with the same observed time is applied once, then answered as stale. That is
  // still a successful post, with the outcome in the result and not in the error.
  auto again = post(one());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->front().outcome, RuntimeReportOutcome::kIgnoredStale);

  const auto sent = h.sim->requests_for("PUT", "/api/compute/instances/runtime");
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, runtime_report_request_body(one()));
}

// A 200 status can fail too: an unsupported version or unknown outcome is a protocol error. Of the
// other statuses, 403 and 404 are denials, 429 is rate limiting and 503 is a transport error.
TEST_F(PostRuntimeReport, FailuresKeepTheirKinds) {
  struct Case {
    const char* name;
    SimResponse response;
    // Only the start of the error text, so detail that follows, such as what the parser adds after
    // "unknown variant", is not pinned.
    std::string text;
  };
  const std::vector<Case> cases{
      {"other version",
       SimResponse::json(200, {{"protocolVersion", 2}, {"results", nlohmann::ordered_json::array()}}),
       "machine identity protocol error: unsupported runtime protocol version 2"},
      {"unknown outcome",
       SimResponse::json(
           200, {{"protocolVersion", 1}, {"results", {{{"instanceId", "i-1"}, {"outcome", "maybe"}}}}}),
       "machine identity protocol error: invalid response body: unknown variant"},
      {"not found", SimResponse::text(404, "no such route"),
       "machine identity denied (HTTP 404): this API does not serve the route: no such route"},
      {"forbidden", SimResponse::text(403, "nope"), "machine identity denied (HTTP 403): nope"},
      {"unavailable", SimResponse::text(503, "later"), "machine identity transport error: HTTP 503"},
      {"rate limited", SimResponse::text(429, "slow down"),
       "machine identity rate limited (HTTP 429): slow down"},
  };
  for (const auto& c : cases) {
    // All cases share one harness, so each scripts its own answer just before posting.
    answer(c.response);
    auto results = post(one());
    ASSERT_FALSE(results) << c.name;
    EXPECT_THAT(results.error().text(), StartsWith(c.text)) << c.name;
  }
}

}  // namespace
}  // namespace velkor::compute_core
