// The executor's report, listings and change stream while no engine answers.
#include <gtest/gtest.h>

#include "common/log.h"
#include "container/temp_dir.h"
#include "executor_support.h"
#include "support/runtime_harness.h"

namespace velkor::compute_core::container {
namespace {

using test_support::run_task;

// The level has to match exactly and the text as a substring, so a message logged at another level
// leaves the count short.
std::size_t count_lines(const common::LogCapture& logs, std::string_view part, common::LogLevel level) {
  std::size_t count = 0;
  for (const auto& line : logs.lines()) {
    if (line.level == level && line.text.find(part) != std::string::npos) ++count;
  }
  return count;
}

std::size_t lines_above_debug(const common::LogCapture& logs) {
  std::size_t count = 0;
  for (const auto& line : logs.lines()) {
    if (line.level < common::LogLevel::kDebug) ++count;  // more severe than debug
  }
  return count;
}

// Takes the stream by reference, so the caller keeps it alive until run_task has returned; the
// tests pass a local variable.
boost::asio::awaitable<std::optional<ChangeSignal>> next_signal(ChangeStream& stream) {
  co_return co_await stream.recv();
}

class WithoutEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger has to let debug lines through, or the capture would miss the lines the report
    // test counts.
    common::logger("velkor_compute_core::docker")->set_level(spdlog::level::debug);
    // Change streams depend on this call: without it the executor hands out streams that are
    // already closed, as the last test shows.
    executor->run_background(rt.executor());
  }

  // The directory, runtime and clock come before the executor because its initializer uses them.
  // Members are destroyed in reverse order, so the fixture drops its executor before the objects
  // the executor points to.
  docker::test::TempDir dir{"no-engine"};
  runtime::Runtime rt{1, 1};
  runtime::SystemClock clock;
  std::shared_ptr<ContainerExecutor> executor =
      test::make_executor({.endpoint = test::absent_engine(dir.path()),
                           .compute_id = "c1",
                           .volume_records_dir = dir.path() / "records",
                           .blocking = &rt.blocking(),
                           .clock = &clock});
};

TEST_F(WithoutEngine, TheReportIsEmptyAndLoggedAtDebugOnly) {
  common::LogCapture logs;
  EXPECT_TRUE(run_task(rt, executor->capabilities()).empty());
  EXPECT_TRUE(run_task(rt, executor->engine_capabilities()).empty());
  // Each of the two calls above logs this line once.
  EXPECT_EQ(
      count_lines(logs,
                  "no container engine; not reporting container_runtime error=\"cannot read Docker version: ",
                  common::LogLevel::kDebug),
      2U);
  EXPECT_EQ(lines_above_debug(logs), 0U);
}

TEST_F(WithoutEngine, ListingsFailWithTheirRequestsText) {
  auto instances = run_task(rt, executor->list_managed_instances());
  ASSERT_FALSE(instances);
  EXPECT_TRUE(
      instances.error().text().starts_with("cannot list managed containers: cannot reach the Docker engine"))
      << instances.error().text();
  // The container listing goes out first and its failure ends the call; a volume request after it
  // would make this 2.
  EXPECT_EQ(executor->docker().requests_sent(), 1U) << "no volume listing after the container listing failed";

  auto declared = run_task(rt, executor->list_declared_volumes());
  ASSERT_FALSE(declared);
  EXPECT_TRUE(declared.error().text().starts_with("list volumes failed: cannot reach the Docker engine"))
      << declared.error().text();
}

TEST_F(WithoutEngine, TheChangeStreamEndsWithOneWarningAndAskingAgainTriesAgain) {
  common::LogCapture logs;
  auto stream = executor->changes();
  EXPECT_EQ(run_task(rt, next_signal(stream)), std::nullopt);
  EXPECT_EQ(run_task(rt, next_signal(stream)), std::nullopt) << "an ended stream stays ended";
  EXPECT_EQ(count_lines(logs, "container event stream ended error=", common::LogLevel::kWarn), 1U);

  auto again = executor->changes();
  EXPECT_EQ(run_task(rt, next_signal(again)), std::nullopt);
  // The same capture is still running, so the count is cumulative: one warning from each of the
  // two streams.
  EXPECT_EQ(count_lines(logs, "container event stream ended error=", common::LogLevel::kWarn), 2U)
      << "a stream asked for after the end is a fresh request";
}

TEST(ExecutorWithoutBackground, ChangeStreamsEndAtOnce) {
  docker::test::TempDir dir{"no-background"};
  auto executor = test::make_executor({.endpoint = test::absent_engine(dir.path()), .compute_id = "c1"});
  auto stream = executor->changes();
  // The error is kClosed at the first poll, so a reader can tell an ended stream from one that is
  // merely quiet.
  EXPECT_EQ(stream.try_recv().error(), runtime::TryRecvError::kClosed);
}

}  // namespace
}  // namespace velkor::compute_core::container
