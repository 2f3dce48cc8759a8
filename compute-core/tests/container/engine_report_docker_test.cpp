// What the executor reads of the test engine beside its Instances: container deaths as change
// signals, the capability report, the storage class and the disk readings.
#include <gtest/gtest.h>

#include "container/disk_readings.h"
#include "container/engine_fixture.h"
#include "container/executor/executor_ops.h"
#include "executor_support.h"
#include "support/runtime_harness.h"

namespace velkor::compute_core::container {
namespace {

using test_support::eventually;

class ExecutorOnEngine : public docker::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    executor = test::make_executor_on_engine(state);
    executor->run_background(rt.executor());
  }

  // A managed container of this Compute, running.
  std::string managed(const std::string& instance_id) {
    run_container(instance_id, {});
    return "velkor-instance-" + instance_id;
  }

  std::size_t drain(ChangeStream& stream) {
    std::size_t count = 0;
    while (stream.try_recv()) ++count;
    return count;
  }

  bool signal_arrives(ChangeStream& stream) {
    return eventually([&] { return stream.try_recv().has_value(); });
  }

  std::shared_ptr<ContainerExecutor> executor;
};

// Other tests on the engine kill managed containers of their own at any time, and those deaths reach
// this stream too: counts here are at least, and the engine's filter is checked apart.
TEST_F(ExecutorOnEngine, EachDeathOfAManagedContainerIsASignal) {
  auto stream = executor->changes();
  // The subscription is in place once a death reaches the stream; a death before it is not seen.
  bool listening = false;
  for (int attempt = 0; attempt < 3 && !listening; ++attempt) {
    const auto probe = managed(testing::fresh_test_id());
    ASSERT_TRUE(testing::docker_cli({"kill", probe}).ok());
    listening = eventually([&] { return drain(stream) > 0; });
  }
  ASSERT_TRUE(listening) << "no death of a managed container reached the stream";

  const auto first = managed(testing::fresh_test_id());
  const auto second = managed(testing::fresh_test_id());
  drain(stream);
  ASSERT_TRUE(testing::docker_cli({"kill", first, second}).ok());
  std::size_t signals = 0;
  EXPECT_TRUE(eventually([&] { return (signals += drain(stream)) >= 2; }))
      << "two deaths together are two signals, not one";

  // A second stream shares the reader and sees the same deaths.
  auto other = executor->changes();
  drain(stream);
  ASSERT_TRUE(testing::docker_cli({"start", first}).ok());
  ASSERT_TRUE(testing::docker_cli({"kill", first}).ok());
  EXPECT_TRUE(signal_arrives(stream));
  EXPECT_TRUE(signal_arrives(other));
}

TEST_F(ExecutorOnEngine, ReportsTheEnginesVersionAndIsolatedNetworks) {
  const auto version = inspect({"version"}, "{{.Server.Version}}");
  const std::vector<Capability> expected{{"container_runtime", version}, {"isolated_networks", "1"}};
  EXPECT_EQ(run(executor->capabilities()), expected);
  EXPECT_EQ(run(executor->engine_capabilities()), expected);
}

TEST_F(ExecutorOnEngine, TheTestEnginesStoreIsAGraphDriverStore) {
  EXPECT_EQ(run(engine_storage(*executor)), StorageClass::kGraphDriver);
}

TEST_F(ExecutorOnEngine, ReadsTheEnginesStorageOnceTheGuardIsInForce) {
  // The readings run every 30 s; an executor reads at once when the guard is already in force.
  auto reading = test::make_executor_on_engine(state);
  reading->disk_guard()->stamp_request(true, clock.now());
  reading->run_background(rt.executor());
  ASSERT_TRUE(eventually([&] {
    return std::holds_alternative<DiskMeasurement>(reading->disk_guard()->view().last_measurement);
  }));
  const auto measurement = std::get<DiskMeasurement>(reading->disk_guard()->view().last_measurement);
  EXPECT_TRUE(measurement.unmeasured.empty());
  std::vector<FilesystemRole> roles;
  for (const auto& filesystem : measurement.filesystems) {
    EXPECT_GT(filesystem.total_bytes, 0U);
    roles.insert(roles.end(), filesystem.roles.begin(), filesystem.roles.end());
  }
  std::ranges::sort(roles);
  EXPECT_EQ(roles, (std::vector<FilesystemRole>{FilesystemRole::kEngineRoot, FilesystemRole::kVolumes,
                                                FilesystemRole::kWritableLayers, FilesystemRole::kImages}));
}

}  // namespace
}  // namespace velkor::compute_core::container
