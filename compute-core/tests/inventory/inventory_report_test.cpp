// The inventory report against the platform simulator's inventory route: what the body carries, the
// revision bookkeeping, when a report keeps its id, the one rebuild after a revision conflict, and
// the answers that are refused.
#include "inventory/inventory_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json.h"
#include "common/log.h"
#include "common/uuid.h"
#include "inventory/inventory_wire.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace velkor::compute_core {
namespace {

using testing::SimAnswer;
using testing::SimResponse;

// Runs report_inventory as a coroutine on a real runtime, waits for its future, then checks the
// requests the simulator recorded, the captured log lines and the bookkeeping in state_. That
// state lives for the whole test, so one call's pending report, accepted inventory and expected
// revision feed the next. The platform side and state_ both start at revision 3; a conflict comes
// from setting state_ back or from a scripted 409. Scripted answers are used up first, after which
// the registered inventory route answers. The last test checks the wire form alone, with no
// simulator.
constexpr auto kReportWait = std::chrono::seconds(30);
constexpr std::string_view kRoute = "/api/compute/inventory";
constexpr std::string_view kToken = "token-0";
constexpr std::string_view kFailed = "inventory report failed";
constexpr std::string_view kConflict = "inventory revision conflict; rebuilding";
// The two values differ, so a swap would show: host access allowed is sent as 1, container
// execution blocked as 2.
constexpr LocalPolicy kPolicy{PolicyAllowance::kAllowed, PolicyAllowance::kBlocked};

// Storage, gpus, displays and capabilities are each listed out of sorted order, so a report that
// skips sorting fails the body comparison. Separate calls return equal facts, which the tests
// about resending rely on.
HostInventory sample_inventory() {
  HostInventory inventory;
  inventory.hostname = "desk-7";
  inventory.architecture = "x86_64";
  inventory.operating_system =
      OperatingSystemInfo{"linux", "Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"};
  inventory.cpu = CpuInfo{"GenuineIntel", "Intel(R) Core(TM) i7", 4, 8};
  inventory.memory_total_bytes = 16'709'808'128;
  inventory.storage = {{"sdb", "ssd", 500, false}, {"sda", "hdd", 1000, true}};
  inventory.gpus = {{"card1", "10de", "GA104", 8}, {"card0", "8086", "UHD 620", 0}};
  inventory.displays = {{"eDP-1", 1920, 1080, 60000, true}, {"DP-2", 2560, 1440, 143912, false}};
  inventory.capabilities = {{"isolated_networks", "1"}, {"container_runtime", "24.0.7"}};
  inventory.local_policy = kPolicy;
  return inventory;
}

nlohmann::json body_of(const testing::SimRequest& request) {
  auto body = common::parse_json_strict(request.body, 1 << 20);
  EXPECT_TRUE(body) << request.body;
  // A body that does not parse is recorded as a failure and returned as null, so bodies() still
  // has one entry per request.
  return body ? *body : nlohmann::json();
}

// The revision is pasted in as raw JSON text, which lets a case send 7, -1 or the quoted string
// "7".
SimAnswer conflict_answer(std::string_view current_revision_json) {
  return SimAnswer::respond(
      SimResponse::text(409,
                        R"({"code":"inventory_revision_conflict","message":"stale","currentRevision":)" +
                            std::string(current_revision_json) + "}",
                        "application/json"));
}

bool daemon_logged(const common::LogCapture& logs, std::string_view prefix) {
  for (const auto& line : logs.lines()) {
    if (line.target == "velkor_compute_core::daemon" && line.text.starts_with(prefix)) return true;
  }
  return false;
}

class InventoryReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    {
      // The simulator's routes share platform_, so it is filled under its mutex.
      std::lock_guard lock(platform_.mutex);
      platform_.api_origin = sim_->origin();
      // The 3 is the inventory revision, which has to match the one state_ starts from for a first
      // report to be accepted.
      platform_.computes["cmp-1"] =
          testing::SimCompute{"cmp-1", "org-1", "ws-1", "UPUBLIC", "ses-1", "", 5, 3, std::string(kToken)};
    }
    testing::register_inventory_routes(*sim_, platform_);
    auto api = client_core::build_api_client(sim_->origin());
    ASSERT_TRUE(api) << api.error().text();
    api_ = *api;
  }

  InventoryReportOutcome report(HostInventory inventory) {
    std::optional<std::string> token{std::string(kToken)};
    // The coroutine runs on the runtime while the test thread blocks on the future, so the tests
    // read state_ after the coroutine has ended.
    auto outcome = boost::asio::co_spawn(
        rt_.executor(),
        report_inventory(std::move(inventory), api_, std::move(token), state_, kPolicy, clock_),
        boost::asio::use_future);
    // A hung report becomes a test failure instead of a hung run. The coroutine is not cancelled
    // on this path.
    if (outcome.wait_for(kReportWait) != std::future_status::ready) {
      ADD_FAILURE() << "the report did not finish";
      return {};
    }
    return outcome.get();
  }

  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : sim_->requests_for("PUT", kRoute)) out.push_back(body_of(request));
    return out;
  }

  std::uint64_t platform_revision() {
    std::lock_guard lock(platform_.mutex);
    return platform_.computes["cmp-1"].inventory_revision;
  }

  std::unique_ptr<testing::PlatformSimulator> sim_;
  testing::SimPlatformState platform_;
  // Stands still, so observedAtUnixMs can be compared with an exact number.
  runtime::ManualClock clock_{1'712'000'000'123};
  InventoryReportState state_ = InventoryReportState::for_epoch("1.2.3", 3);
  common::LogCapture logs_;
  runtime::Runtime rt_{1, 2};
  client_core::ApiClient api_;
};

TEST_F(InventoryReportTest, AcceptedReportCarriesTheSortedFactsAndMovesTheRevision) {
  const auto outcome = report(sample_inventory());
  EXPECT_TRUE(outcome.accepted);
  EXPECT_EQ(outcome.policy, kPolicy);

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  const auto& body = sent[0];
  const auto request = sim_->requests_for("PUT", kRoute)[0];
  EXPECT_EQ(request.header("Authorization"), "Bearer token-0");
  EXPECT_TRUE(common::is_canonical_uuid(body["reportId"].get<std::string>()));
  // In canonical UUID text, index 14 is the version digit, after eight digits, a hyphen, four
  // digits and a hyphen.
  EXPECT_EQ(body["reportId"].get<std::string>()[14], '7');
  EXPECT_EQ(body["expectedRevision"], 3) << "the first report of an epoch names the compute state's revision";
  EXPECT_EQ(body["observedAtUnixMs"], 1'712'000'000'123);
  EXPECT_EQ(body["clientVersion"], "1.2.3");
  // body is a nlohmann::json, which keeps object keys sorted, so this text shows the values and
  // the list order, not the key order that was sent.
  EXPECT_EQ(
      common::to_compact_json(body["host"]),
      R"j({"architecture":"x86_64","capabilities":[{"kind":"container_runtime","version":"24.0.7"},)j"
      R"j({"kind":"isolated_networks","version":"1"}],"cpu":{"logicalProcessors":8,"model":"Intel(R) Core(TM) i7",)j"
      R"j("physicalCores":4,"vendor":"GenuineIntel"},"displays":[{"device":"DP-2","heightPx":1440,"primary":false,)j"
      R"j("refreshMillihz":143912,"widthPx":2560},{"device":"eDP-1","heightPx":1080,"primary":true,)j"
      R"j("refreshMillihz":60000,"widthPx":1920}],"gpus":[{"device":"card0","memoryTotalBytes":0,"model":"UHD 620",)j"
      R"j("vendor":"8086"},{"device":"card1","memoryTotalBytes":8,"model":"GA104","vendor":"10de"}],)j"
      R"j("hostname":"desk-7","localPolicy":{"containerExecution":2,"hostAccess":1},"memoryTotalBytes":16709808128,)j"
      R"j("operatingSystem":{"family":"linux","kernel":"6.1.0-18-amd64","version":"Debian GNU/Linux 12 (bookworm)"},)j"
      R"j("storage":[{"device":"sda","kind":"hdd","removable":true,"totalBytes":1000},)j"
      R"j({"device":"sdb","kind":"ssd","removable":false,"totalBytes":500}]})j")
      << "lists sorted by device and kind (the simulator checks the key order)";

  auto normalised = sample_inventory();
  normalize_inventory(normalised);
  EXPECT_EQ(state_.expected_revision, 4u);
  EXPECT_EQ(state_.accepted, normalised);
  EXPECT_FALSE(state_.pending);
  EXPECT_TRUE(
      logs_.contains("inventory accepted revision=4 content_changed=true", "velkor_compute_core::daemon"));

  // Unchanged facts after an acceptance: a new report, naming the accepted revision.
  EXPECT_TRUE(report(sample_inventory()).accepted);
  const auto again = bodies();
  ASSERT_EQ(again.size(), 2u);
  // content_changed=false leaves the revision at 4, and since the first report is no longer
  // pending, the same facts get a new id.
  EXPECT_NE(again[1]["reportId"], again[0]["reportId"]);
  EXPECT_EQ(again[1]["expectedRevision"], 4);
  EXPECT_TRUE(
      logs_.contains("inventory accepted revision=4 content_changed=false", "velkor_compute_core::daemon"));
}

TEST_F(InventoryReportTest, ResentReportKeepsItsIdUntilTheFactsChange) {
  // Two answers are scripted for three calls: the third reaches the registered route and is
  // accepted.
  sim_->script("PUT", kRoute, {SimAnswer::drop_connection(), SimAnswer::drop_connection()});
  EXPECT_FALSE(report(sample_inventory()).accepted);
  EXPECT_TRUE(daemon_logged(logs_, kFailed));
  // A dropped connection does not say whether the platform took the report, so it stays pending
  // with its id.
  ASSERT_TRUE(state_.pending);
  EXPECT_FALSE(report(sample_inventory()).accepted);

  auto changed = sample_inventory();
  changed.local_policy = LocalPolicy{PolicyAllowance::kBlocked, PolicyAllowance::kBlocked};
  EXPECT_TRUE(report(changed).accepted);

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["reportId"], sent[0]["reportId"]) << "the same facts resent are the same report";
  EXPECT_NE(sent[2]["reportId"], sent[0]["reportId"]) << "changed facts are a new report";
  EXPECT_EQ(sent[2]["expectedRevision"], 3);
}

TEST_F(InventoryReportTest, RevisionConflictIsRebuiltOnceUnderTheSameId) {
  state_ = InventoryReportState::for_epoch("1.2.3", 1);  // behind the platform's 3
  EXPECT_TRUE(report(sample_inventory()).accepted);

  // The first request names 1 and gets a 409 carrying 3; the second names 3 and is accepted, all
  // inside one report() call.
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["expectedRevision"], 1);
  EXPECT_EQ(sent[1]["expectedRevision"], 3);
  EXPECT_EQ(sent[1]["reportId"], sent[0]["reportId"]);
  EXPECT_TRUE(logs_.contains("inventory revision conflict; rebuilding current_revision=3"));
  EXPECT_EQ(state_.expected_revision, platform_revision());
}

TEST_F(InventoryReportTest, SecondConflictEndsTheCallWithoutAWarning) {
  // The first conflict sets the revision to 7 for the resend; the second sets it to 9 and ends the
  // call, leaving 9 for the next report.
  sim_->script("PUT", kRoute, {conflict_answer("7"), conflict_answer("9")});
  EXPECT_FALSE(report(sample_inventory()).accepted);

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u) << "no third request";
  EXPECT_EQ(sent[1]["expectedRevision"], 7);
  EXPECT_EQ(sent[1]["reportId"], sent[0]["reportId"]);
  EXPECT_EQ(state_.expected_revision, 9u);
  EXPECT_FALSE(daemon_logged(logs_, kFailed));
  EXPECT_TRUE(state_.pending) << "the next call resends under the same id";
}

TEST_F(InventoryReportTest, RefusedAnswersFailAtOnceAndChangeNothing) {
  // No report under test has this id. Rows that use it with a wrong member or version still expect
  // the error about that, so those checks come before the id comparison.
  const std::string other_id = common::uuid_v7();
  const auto accepted_with = [](nlohmann::ordered_json body) {
    return SimAnswer::respond(SimResponse::json(200, body));
  };
  // A 409 is rebuilt when its code is inventory_revision_conflict and currentRevision is a
  // non-negative number; the first four rows each break that and are expected as a plain denial.
  const struct {
    std::string name;
    SimAnswer answer;
    std::string error;  // the start of the warning's error field
  } cases[] = {
      {"409 with another code",
       SimAnswer::respond(SimResponse::json(409, {{"code", "conflict"}, {"currentRevision", 7}})),
       "machine identity denied (HTTP 409)"},
      {"409 with a negative revision", conflict_answer("-1"), "machine identity denied (HTTP 409)"},
      {"409 with a revision that is not a number", conflict_answer("\"7\""),
       "machine identity denied (HTTP 409)"},
      {"409 without a body", SimAnswer::respond(SimResponse::empty(409)),
       "machine identity denied (HTTP 409)"},
      {"a sixth member",
       accepted_with({{"protocolVersion", 1},
                      {"reportId", other_id},
                      {"revision", 8},
                      {"acceptedAtUnixMs", 1},
                      {"contentChanged", true},
                      {"extra", 1}}),
       "machine identity protocol error: invalid response body: unknown field `extra`"},
      {"another protocol version",
       accepted_with({{"protocolVersion", 2},
                      {"reportId", other_id},
                      {"revision", 8},
                      {"acceptedAtUnixMs", 1},
                      {"contentChanged", true}}),
       "machine identity protocol error: unsupported inventory protocol version 2"},
      {"another report accepted",
       accepted_with({{"protocolVersion", 1},
                      {"reportId", other_id},
                      {"revision", 8},
                      {"acceptedAtUnixMs", 1},
                      {"contentChanged", true}}),
       "machine identity protocol error: inventory acceptance names a different report"},
      {"a missing member",
       accepted_with(
           {{"protocolVersion", 1}, {"reportId", other_id}, {"revision", 8}, {"acceptedAtUnixMs", 1}}),
       "machine identity protocol error: invalid response body: missing field `contentChanged`"},
      {"a server error", SimAnswer::respond(SimResponse::text(503, "down")),
       "machine identity transport error: HTTP 503"},
  };
  // The rows share state_, so each begins with what the one before left. This works because a
  // refused answer leaves the revision at 3; the pending report stays from row to row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_requests();
    sim_->script("PUT", kRoute, {c.answer});
    // A new capture per row, since logs_ would still hold warnings from earlier rows.
    common::LogCapture logs;
    EXPECT_FALSE(report(sample_inventory()).accepted);
    // One request: neither a refusal nor the 503 is retried within the call.
    EXPECT_EQ(sim_->requests_for("PUT", kRoute).size(), 1u);
    EXPECT_TRUE(daemon_logged(logs, std::string(kFailed) + " error=\"" + c.error))
        << "no warning for " << c.name;
    EXPECT_FALSE(daemon_logged(logs, kConflict));
    EXPECT_EQ(state_.expected_revision, 3u);
    EXPECT_TRUE(state_.pending);
    EXPECT_FALSE(state_.accepted);
  }
}

TEST(InventoryWire, AbsentPartsAreStillWritten) {
  // Operating system, cpu and policy are left absent and come out as null, but an absent memory
  // size is written as 0, so a reader cannot tell it from a real zero. The empty lists stay as [].
  HostInventory bare;
  bare.hostname = "unknown";
  bare.architecture = "unknown";
  EXPECT_EQ(
      common::to_compact_json(host_inventory_to_wire(bare)),
      R"({"hostname":"unknown","operatingSystem":null,"architecture":"unknown","cpu":null,"memoryTotalBytes":0,)"
      R"("storage":[],"gpus":[],"displays":[],"capabilities":[],"localPolicy":null})");
}

}  // namespace
}  // namespace velkor::compute_core
