/*
 * Drives build_container_executor against a Docker address that nothing listens on and checks both
 * outcomes. Refused inputs give a null executor and a log record with the reason; accepted ones
 * give an executor whose paths, key, start progress and pin views are then examined. The fixture
 * fills a build from its temporary directory, and run_build runs the coroutine on the fixture's
 * runtime while the test thread waits for the result. The pin test writes a view into the
 * executor's state and record files into its store before it asks runtime_pins.
 */
#include "compute_core/container/container_executor.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "container/runtime_pins.h"
#include "container/temp_dir.h"
#include "disk/disk_guard.h"
#include "runtime/runtime.h"

namespace velkor::compute_core::container {
namespace {

using docker::test::TempDir;
using docker::test::write_text;

// Whether a record's text holds `part`.
bool logged(const common::LogCapture& logs, std::string_view part) {
  for (const auto& line : logs.lines()) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

class ExecutorBuild : public ::testing::Test {
 protected:
  // The tests match log records by their text, so the logger must let debug records through as
  // well.
  void SetUp() override {
    common::logger("velkor_desktop_core::supervisor")->set_level(spdlog::level::debug);
  }

  // Gives a build that is accepted when both ids are usable. A test spoils or changes one part of
  // it afterwards, before handing it to run_build.
  ContainerExecutorBuild build_for(std::string compute_id, std::string workspace_id) {
    ContainerExecutorBuild build;
    build.inputs.compute_id = std::move(compute_id);
    build.inputs.workspace_id = std::move(workspace_id);
    build.inputs.api_origin = "http://127.0.0.1:1";
    // The other paths are derived from this name without its extension: compute-state.json leads
    // to compute-state.volumes, compute-state.runtime-pins and compute-state.provenance.key in the
    // same directory.
    build.inputs.state_file = dir.path() / "compute-state.json";
    // No engine answers here: building makes no connection.
    build.settings.docker.docker_host = "unix://" + (dir.path() / "absent.sock").string();
    build.device_root = dir.path() / "dev";
    // The runtime's blocking part and the clock are passed by address and stay owned by the
    // fixture, so an executor must not be used after the fixture is gone.
    build.blocking = &rt.blocking();
    build.clock = &clock;
    return build;
  }

  std::shared_ptr<ContainerExecutor> run_build(ContainerExecutorBuild build) {
    auto done = boost::asio::co_spawn(rt.executor(), build_container_executor(std::move(build)),
                                      boost::asio::use_future);
    // An ASSERT returns without a value and would not compile in a function that has a result. The
    // get() below also rethrows an exception that left the coroutine.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return done.get();
  }

  // Members are destroyed in reverse order, so the runtime goes before the directory in which the
  // build makes its files.
  TempDir dir{"executor-build"};
  runtime::Runtime rt{1, 1};
  runtime::SystemClock clock;
};

// The first row leaves both ids empty and expects the compute id to be named, which fixes the
// order of those two checks. The reserved keys are expected in the order they were given, joined
// by a comma.
TEST_F(ExecutorBuild, RefusalsAnswerNoneAndSayWhy) {
  const struct {
    std::string name;
    std::string compute, workspace;
    EnvPairs extra_env;
    std::optional<std::string> docker_host;
    std::string why;
  } cases[] = {
      {"both ids empty", "", "", {}, std::nullopt, "cannot build a container executor without a compute id"},
      {"workspace empty",
       "c1",
       "",
       {},
       std::nullopt,
       "cannot build a container executor without a workspace id"},
      {"reserved keys",
       "c1",
       "w1",
       {{"NAT_1TO1_IPS", "x"}, {"UDP_PORT_MAX", "1"}},
       std::nullopt,
       "NAT_1TO1_IPS, UDP_PORT_MAX is reserved"},
      {"platform namespace",
       "c1",
       "w1",
       {{"VELKOR_AGENT_X", "1"}},
       std::nullopt,
       "VELKOR_AGENT_X is reserved"},
      {"id that cannot name",
       "c/1",
       "w1",
       {},
       std::nullopt,
       "the compute id cannot be part of a Docker name"},
      {"named pipe",
       "c1",
       "w1",
       {},
       "npipe:////./pipe/docker_engine",
       "cannot connect to Docker: unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto build = build_for(c.compute, c.workspace);
    build.settings.extra_env = c.extra_env;
    // Rows without a host of their own keep the socket path from build_for, so the refusal they
    // meet comes from the inputs and not from the address.
    if (c.docker_host) build.settings.docker.docker_host = c.docker_host;
    // A new capture for each row keeps the text of an earlier refusal from satisfying this one.
    common::LogCapture logs;
    EXPECT_EQ(run_build(std::move(build)), nullptr);
    EXPECT_TRUE(logged(logs, "no container runtime yet")) << "the refusal is logged";
    EXPECT_TRUE(logged(logs, c.why));
  }
}

// The device root names a directory that is never created, so no NVIDIA device is found there and
// the engine gets no question about one. The reserved names are compared with their case:
// NAT_1TO1_IPS is refused above, nat_1to1_ips passes here.
TEST_F(ExecutorBuild, BuildsWithoutAskingTheEngineWhenNoNvidiaDeviceAndLowerCaseNamesPass) {
  auto build = build_for("c1", "w1");
  build.settings.extra_env = {{"nat_1to1_ips", "x"}};
  common::LogCapture logs;
  const auto executor = run_build(std::move(build));
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(executor->docker().requests_sent(), 0U);
  EXPECT_TRUE(logged(logs, "nvidia=false"));
  EXPECT_EQ(executor->state().workspace_network, "velkor-ws-w1");
  EXPECT_EQ(executor->fields().volume_records_dir, dir.path() / "compute-state.volumes");
  EXPECT_EQ(executor->state().pin_store, dir.path() / "compute-state.runtime-pins");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "compute-state.provenance.key")) << "the key is made";
  const auto key = executor->state().key_holder.get();
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::holds_alternative<docker::ProvenanceKeyLoaded>(*key));

  // The small operations of a fresh executor.
  EXPECT_TRUE(executor->serves(false));
  EXPECT_FALSE(executor->serves(true));
  EXPECT_EQ(executor->runtime_fill_state(), RuntimeFillState{RuntimeFillState::NoFill{}});
  // The guard is there for the daemon to switch on; nothing is read before it does.
  ASSERT_NE(executor->disk_guard(), nullptr);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(executor->disk_guard()->view().last_measurement));
  EXPECT_EQ(executor->disk_usage_state(), nullptr);
  // The state is shared, not copied: the same pointer comes back on a second call, and progress
  // recorded through the executor afterwards is visible through it.
  const auto one = executor->shared_state();
  EXPECT_EQ(one, executor->shared_state());
  executor->record_start_progress("i1", StartProgress{.stage = StartStage::kPulling});
  // A second record for the same instance replaces the first, so the map below holds one entry, at
  // kCreating.
  executor->record_start_progress("i1", StartProgress{.stage = StartStage::kCreating});
  // The ASSERT leaves just the lambda, but that is enough to keep at() from throwing when the
  // entry is absent.
  one->with_starts([](const StartProgressMap& starts) {
    ASSERT_EQ(starts.size(), 1U);
    EXPECT_EQ(starts.at("i1").stage, StartStage::kCreating);
  });
  executor->clear_start_progress("i1");
  EXPECT_TRUE(one->with_starts([](const StartProgressMap& starts) { return starts.empty(); }));
}

TEST_F(ExecutorBuild, AnUnusableKeyStillBuildsAndHoldsTheReason) {
  // A directory in the key file's place cannot be read or written as a file, even by a user whom
  // file permissions do not stop.
  std::filesystem::create_directories(dir.path() / "compute-state.provenance.key");
  common::LogCapture logs;
  const auto executor = run_build(build_for("c1", "w1"));
  ASSERT_NE(executor, nullptr);
  const auto key = executor->state().key_holder.get();
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::holds_alternative<docker::ProvenanceKeyUnavailable>(*key));
  EXPECT_TRUE(logged(logs, "provenance key: holding creates"));
}

TEST_F(ExecutorBuild, RuntimePinsReadTheRecordThenTheExecutorsVersion) {
  const auto executor = run_build(build_for("c1", "w1"));
  ASSERT_NE(executor, nullptr);
  const auto& store = *executor->state().pin_store;
  ASSERT_TRUE(docker::ensure_pin_store_dir(store));
  // Both ids have 64 characters, the length of a full Docker container id. They name two
  // containers, so that each can have its own record in the store.
  const std::string desk(64, 'a');
  const std::string other(64, 'b');
  RuntimeContractEntry entry;
  entry.instance_id = "i1";
  EXPECT_EQ(executor->runtime_pins(entry), std::nullopt) << "no pin view";

  // The view is found by instance id and names the container whose record is looked up. With no
  // record and no current file yet, the answer is the view's own 1.0.0 and no second version.
  executor->state().pin_view.set("i1", docker::DeskPinView{other, "1.0.0", true});
  EXPECT_EQ(executor->runtime_pins(entry), (DeskRuntimeView{"1.0.0", std::nullopt}))
      << "no record: the executor's";
  write_text(store / ".current", "2.0.0\n");
  // The record's 1.5.0 now wins over the view's 1.0.0. Its empty second slot lets the current file
  // supply 2.0.0, read without the trailing newline.
  ASSERT_TRUE(docker::write_runtime_pins(store, other, docker::RuntimePins{"1.5.0", std::nullopt}));
  EXPECT_EQ(executor->runtime_pins(entry), (DeskRuntimeView{"1.5.0", "2.0.0"}));

  // This replaces the view of i1 and points it at another container, so the record written for the
  // first one no longer applies.
  executor->state().pin_view.set("i1", docker::DeskPinView{desk, "1.0.0", false});
  ASSERT_TRUE(docker::write_runtime_pins(store, desk, docker::RuntimePins{"1.5.0", "2.0.0"}));
  EXPECT_EQ(executor->runtime_pins(entry), std::nullopt) << "a pending slot pins nothing; current not read";

  executor->forget_verified_container("i1");
  EXPECT_EQ(executor->runtime_pins(entry), std::nullopt);
}

}  // namespace
}  // namespace velkor::compute_core::container
