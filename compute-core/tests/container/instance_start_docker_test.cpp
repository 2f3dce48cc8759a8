// Instance starts through the container executor against the test engine.
#include <chrono>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "compute_core/container/container_decision.h"
#include "compute_core/container/container_executor.h"
#include "docker/temp_dir.h"
#include "runtime/runtime.h"
#include "testing/docker_engine.h"

namespace velkor::compute_core::container {
namespace {

using Outcome = InstanceExecutor::Outcome;

class InstanceStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::docker_host().empty()) << "run through ctest: the Docker fixture sets DOCKER_HOST";
    compute_id = "c-" + testing::fresh_test_id();
    executor = build_executor();
    ASSERT_NE(executor, nullptr);
  }

  void TearDown() override {
    const auto ids = testing::docker_cli({"ps", "-aq", "--filter", "label=velkor.compute_id=" + compute_id});
    for (const auto& id : lines(ids.output)) testing::docker_cli({"rm", "-f", id});
    const auto nets =
        testing::docker_cli({"network", "ls", "-q", "--filter", "label=velkor.compute_id=" + compute_id});
    for (const auto& id : lines(nets.output)) testing::docker_cli({"network", "rm", id});
    const auto vols =
        testing::docker_cli({"volume", "ls", "-q", "--filter", "label=velkor.compute_id=" + compute_id});
    for (const auto& name : lines(vols.output)) testing::docker_cli({"volume", "rm", "-f", name});
  }

  std::shared_ptr<ContainerExecutor> build_executor() {
    ContainerExecutorBuild build;
    build.inputs.compute_id = compute_id;
    build.inputs.workspace_id = "w-" + compute_id;
    build.inputs.api_origin = "http://127.0.0.1:1";
    build.inputs.state_file = dir.path() / "compute-state.json";
    build.settings.docker.docker_host = testing::docker_host();
    build.device_root = dir.path() / "dev";
    build.blocking = &rt.blocking();
    build.clock = &clock;
    return run(build_container_executor(std::move(build)));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) throw std::runtime_error("hung");
    return done.get();
  }

  Outcome start(const RuntimeContractEntry& entry,
                                              const InstanceObservation& decision) {
    return run(executor->start_instance(entry, std::nullopt, decision));
  }

  RuntimeContractEntry service(std::string image) const {
    RuntimeContractEntry entry;
    entry.instance_id = "i-" + testing::fresh_test_id();
    entry.kind = WorkloadKind::kService;
    entry.workload = WorkloadSpawn{std::move(image), std::nullopt};
    return entry;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!line.empty()) out.push_back(std::move(line));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  docker::test::TempDir dir{"instance-start"};
  runtime::Runtime rt{2, 2};
  runtime::SystemClock clock;
  std::string compute_id;
  std::shared_ptr<ContainerExecutor> executor;
};

// The steps before any engine work: each refusal is decided from the entry and the decision alone.
TEST_F(InstanceStart, RefusalsBeforeTheEngineIsAsked) {
  auto entry = service(testing::kDataImage);
  const std::string shape = describe_contract_entry(entry, testing::kDataImage);
  const std::string held = shape + " provenance=held";
  auto host_access = entry;
  host_access.workload.reset();

  const struct {
    std::string name;
    RuntimeContractEntry entry;
    InstanceObservation decision;
    std::string text;
  } cases[] = {
      {"host access", host_access, InstanceObservation::Absent{},
       "the container runtime does not serve Host Access"},
      {"device missing", entry,
       InstanceObservation::Stopped{StoppedVerdict::AwaitDevice{"/dev/kvm"}, shape, false},
       "/dev/kvm is missing on this host; the container is rebuilt without it at the first pass a minute or "
       "more from now if it is still missing"},
      {"held while running", entry, InstanceObservation::Running{held},
       "the container of instance " + entry.instance_id +
           " is held: it is not what this Compute created it as (see the daemon log), so it is neither "
           "started nor removed until a person looks"},
      {"held while stopped", entry, InstanceObservation::Stopped{StoppedVerdict::Keep{}, held, false},
       "the container of instance " + entry.instance_id +
           " is held: it is not what this Compute created it as (see the daemon log), so it is neither "
           "started nor removed until a person looks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = executor->docker().requests_sent();
    const auto started = start(c.entry, c.decision);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().detail, c.text);
    EXPECT_EQ(started.error().reason, std::nullopt);
    EXPECT_EQ(executor->docker().requests_sent(), before) << "nothing is asked of the engine";
  }

  // An unchanged running container: nothing to do and nothing asked.
  const auto before = executor->docker().requests_sent();
  EXPECT_TRUE(start(entry, InstanceObservation::Running{shape}));
  EXPECT_EQ(executor->docker().requests_sent(), before);
}

TEST_F(InstanceStart, AnUnusableKeyHoldsCreates) {
  executor.reset();
  std::filesystem::remove(dir.path() / "compute-state.provenance.key");
  std::filesystem::create_directories(dir.path() / "compute-state.provenance.key");
  executor = build_executor();
  ASSERT_NE(executor, nullptr);
  const auto started = start(service(testing::kDataImage), InstanceObservation::Absent{});
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().detail.starts_with("creates are held on this Compute: ")) << started.error().detail;
}

}  // namespace
}  // namespace velkor::compute_core::container
