// The change stream and the capability report against a scripted engine (the simulator on a unix
// socket): how each way the engine's answer ends shows, and what the version answer yields.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "container/engine_events.h"
#include "container/temp_dir.h"
#include "executor_support.h"
#include "support/runtime_harness.h"
#include "testing/platform_simulator.h"

namespace velkor::compute_core::container {
namespace {

using test_support::run_task;
using testing::SimAnswer;
using testing::SimResponse;

constexpr const char* kEvent = R"({"Type":"container","Action":"die","Actor":{"ID":"abc"}})";

// Counts records, not matches: a warning that holds `part` twice counts once, and other levels are
// left out.
std::size_t warnings(const common::LogCapture& logs, std::string_view part) {
  std::size_t count = 0;
  for (const auto& line : logs.lines()) {
    if (line.level == common::LogLevel::kWarn && line.text.find(part) != std::string::npos) ++count;
  }
  return count;
}

// Every signal of the stream until it ends.
boost::asio::awaitable<std::size_t> signals_until_end(ChangeStream stream) {
  // `recv` gives an empty value once the stream has ended, which stops the loop. The stream is
  // taken by value so that the coroutine owns it across its suspensions.
  std::size_t count = 0;
  while (co_await stream.recv()) ++count;
  co_return count;
}

class ScriptedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = testing::PlatformSimulator::start({.unix_socket = (dir.path() / "engine.sock").string()});
    ASSERT_TRUE(engine) << engine.error();
    sim = std::move(*engine);
    executor = test::make_executor({.endpoint = {.transport = engine::DockerEndpoint::Transport::kUnix,
                                                 .socket_path = (dir.path() / "engine.sock").string()},
                                    .compute_id = "c1",
                                    .blocking = &rt.blocking(),
                                    .clock = &clock});
    executor->run_background(rt.executor());
  }

  void answer_version(const nlohmann::ordered_json& body) {
    // Both the plain and the versioned path answer, so a test need not know which one the executor
    // asks. The handler keeps its own copy of `body`, as it runs after this function has returned.
    for (const auto* path : {"/version", "/v1.41/version"}) {
      sim->on("GET", path, [body](const testing::SimRequest&) { return SimResponse::json(200, body); });
    }
  }

  // Members are destroyed in reverse order: the executor goes before the simulator, the clock and
  // the runtime it uses, and the directory with the socket goes last.
  docker::test::TempDir dir{"scripted-engine"};
  runtime::Runtime rt{1, 1};
  runtime::SystemClock clock;
  std::unique_ptr<testing::PlatformSimulator> sim;
  std::shared_ptr<ContainerExecutor> executor;
};

// Signals count the whole messages before the end. A full event plus nine bytes of the next gives
// 1 and a warning; bad data after one event also gives 1, as the good event behind it is no longer
// read. The broken transfer carries three events but is cut at 5, before the first newline, and
// gives 0.
TEST_F(ScriptedEngine, EachEventIsASignalUntilTheStreamEnds) {
  const std::string event = kEvent;
  const struct {
    std::string name;
    SimAnswer answer;
    std::size_t signals;
    std::string warning;  // empty: the end is clean
  } cases[] = {
      {"the engine closes the stream",
       SimAnswer::respond(SimResponse::text(200, event + "\n" + event + "\n")), 2, ""},
      {"an unfinished message at the close",
       SimAnswer::respond(SimResponse::text(200, event + "\n" + event.substr(0, 9))), 1,
       "the engine closed the event stream inside a message"},
      {"data that is no event",
       SimAnswer::respond(SimResponse::text(200, event + "\nnot json\n" + event + "\n")), 1,
       "the engine's event data failed to decode"},
      {"an error answer", SimAnswer::respond(SimResponse::json(500, {{"message", "events are off"}})), 0,
       "the engine answered 500: events are off"},
      {"a broken transfer",
       SimAnswer::truncated_body(SimResponse::text(200, event + "\n" + event + "\n" + event + "\n"), 5), 0,
       "not read whole"},
  };
  answer_version({{"Version", "25.0.3"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below expect exactly one request, so those of the case before must be gone.
    sim->clear_requests();
    sim->script("GET", "/v1.41/events", {c.answer});
    // Made anew for each case and before the stream opens, so it holds this case's warnings only.
    common::LogCapture logs;
    // Returns only when the stream ends. The checks that follow thus need the executor to log its
    // warning no later than that end.
    EXPECT_EQ(run_task(rt, signals_until_end(executor->changes())), c.signals);
    EXPECT_EQ(warnings(logs, "container event stream ended"), c.warning.empty() ? 0U : 1U);
    if (!c.warning.empty()) {
      // Skipped for a clean end, because an empty text would match every warning.
      EXPECT_EQ(warnings(logs, c.warning), 1U);
    }

    const auto requests = sim->requests_for("GET", "/v1.41/events");
    // One request also shows that the executor did not reopen the ended stream by itself.
    ASSERT_EQ(requests.size(), 1U);
    const auto filters = requests[0].query_param("filters");
    ASSERT_TRUE(filters);
    EXPECT_EQ(nlohmann::json::parse(*filters), nlohmann::json::parse(container_death_filter()));
    // In Docker's API `since` would replay past events and `until` would end the stream at a set
    // time; a live, open-ended stream needs neither.
    EXPECT_FALSE(requests[0].query_param("since"));
    EXPECT_FALSE(requests[0].query_param("until"));
  }
}

// Without "Version" the capability is still reported, as "unknown"; the ApiVersion 1.44 beside it
// does not stand in.
TEST_F(ScriptedEngine, TheReportNamesTheEnginesVersionOrUnknown) {
  const struct {
    std::string name;
    nlohmann::ordered_json version;
    std::string reported;
  } cases[] = {
      {"a version", {{"Version", "25.0.3"}, {"ApiVersion", "1.44"}}, "25.0.3"},
      {"no version", {{"ApiVersion", "1.44"}}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case passes only if this answer replaces the first and the executor asks again
    // for each report.
    answer_version(c.version);
    const std::vector<Capability> expected{{"container_runtime", c.reported}, {"isolated_networks", "1"}};
    EXPECT_EQ(run_task(rt, executor->capabilities()), expected);
  }
}

}  // namespace
}  // namespace velkor::compute_core::container
