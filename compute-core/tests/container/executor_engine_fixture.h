#pragma once

// A container executor over the test Docker engine, and containers made as the executor makes them:
// this Compute's labels and a provenance mark under the executor's key (or a wrong or missing one).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "container/engine_fixture.h"
#include "container/temp_dir.h"

namespace velkor::compute_core::container::test {

enum class Mark { kGood, kOtherKey, kNone };

struct TestContainer {
  std::string image = testing::kDeskImageRoot;
  bool running = true;
  Mark mark = Mark::kGood;
  std::string pulled_digest;
  // The image the mark binds; the container's own when none.
  std::optional<std::string> bound_image;
  // Further options of `docker run` / `docker create`.
  std::vector<std::string> extra;
};

// Whether a record's text holds `part`.
inline bool logged(const common::LogCapture& logs, std::string_view part) {
  for (const auto& line : logs.lines()) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

class ExecutorEngineTest : public docker::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    key.key.fill(5);
    key.created_at = 1;  // every test container is younger: it needs a mark
    shared = shared_state_with(key);
    executor = executor_with({});
  }

  // The executor state of the test's Compute holding `with_key` (the key slot is set once).
  std::shared_ptr<docker::ExecutorState> shared_state_with(const docker::ProvenanceKey& with_key) {
    auto made = std::make_shared<docker::ExecutorState>();
    made->docker = state.docker;
    made->compute_id = state.compute_id;
    made->workspace_id = state.workspace_id;
    made->workspace_network = state.workspace_network;
    made->blocking = state.blocking;
    made->clock = state.clock;
    made->key_holder.set(docker::ProvenanceKeyLoaded{with_key});
    made->local_policy = [this] {
      std::lock_guard lock(policy_mutex);
      return policy;
    };
    return made;
  }

  // Another executor over the same state, with other settings.
  std::shared_ptr<ContainerExecutor> executor_with(ContainerExecutor::Fields fields) {
    fields.device_root = dir.path() / "dev";  // absent: the host lends nothing
    return std::make_shared<ContainerExecutor>(std::move(fields), shared);
  }

  void set_container_execution(PolicyAllowance allowance) {
    std::lock_guard lock(policy_mutex);
    policy.container_execution = allowance;
  }

  std::string image_id(const std::string& image) { return inspect({"image", "inspect", image}, "{{.Id}}"); }

  // "velkor-instance-{id}" carrying this Compute's labels for the Instance; killed at once on a stop.
  std::string make_container(const std::string& instance_id, const TestContainer& spec) {
    const std::string name = "velkor-instance-" + instance_id;
    const std::string bound = image_id(spec.bound_image.value_or(spec.image));
    std::vector<std::string> args{spec.running ? "run" : "create",
                                  "--name",
                                  name,
                                  "--stop-signal",
                                  "KILL",
                                  "--label",
                                  "velkor.managed=true",
                                  "--label",
                                  "velkor.compute_id=" + state.compute_id,
                                  "--label",
                                  "velkor.instance_id=" + instance_id,
                                  "--label",
                                  "velkor.expected_image=" + bound,
                                  "--label",
                                  "velkor.pulled_digest=" + spec.pulled_digest};
    if (spec.running) args.insert(args.begin() + 1, "-d");
    if (spec.mark != Mark::kNone) {
      docker::ProvenanceKey mark_key = key;
      if (spec.mark == Mark::kOtherKey) mark_key.key.fill(9);
      args.push_back("--label");
      args.push_back("velkor.provenance=" +
                     docker::provenance_label_value(mark_key, name, bound, spec.pulled_digest));
    }
    args.insert(args.end(), spec.extra.begin(), spec.extra.end());
    args.push_back(spec.image);
    const auto made = testing::docker_cli(args);
    EXPECT_TRUE(made.ok()) << made.output;
    return testing::trimmed(made.output);
  }

  // A container of the Instance's name with only the labels given (and the clean-up mark).
  std::string make_foreign_container(const std::string& instance_id, const std::vector<std::string>& labels,
                                     const std::string& image = testing::kDeskImageRoot) {
    std::vector<std::string> args{"run",           "-d",   "--name",  "velkor-instance-" + instance_id,
                                  "--stop-signal", "KILL", "--label", "velkor.test=" + state.compute_id};
    for (const auto& label : labels) {
      args.push_back("--label");
      args.push_back(label);
    }
    args.push_back(image);
    const auto made = testing::docker_cli(args);
    EXPECT_TRUE(made.ok()) << made.output;
    return testing::trimmed(made.output);
  }

  // This workspace's own network, as the executor makes it.
  void make_workspace_network() {
    const auto made =
        testing::docker_cli({"network", "create", "--label", "velkor.managed=true", "--label",
                             "velkor.workspace_id=" + state.workspace_id, state.workspace_network});
    ASSERT_TRUE(made.ok()) << made.output;
  }

  void make_volume(const std::string& name, const std::vector<std::string>& labels) {
    made_volumes.push_back(name);
    std::vector<std::string> args{"volume", "create"};
    for (const auto& label : labels) {
      args.push_back("--label");
      args.push_back(label);
    }
    args.push_back(name);
    const auto made = testing::docker_cli(args);
    ASSERT_TRUE(made.ok()) << made.output;
  }

  static RuntimeContractEntry desk_entry(const std::string& instance_id, const std::string& image) {
    RuntimeContractEntry entry;
    entry.instance_id = instance_id;
    entry.workload = WorkloadSpawn{image, std::nullopt};
    return entry;
  }

  std::string status_of(const std::string& container) {
    return inspect({"inspect", container}, "{{.State.Status}}");
  }
  // `kind` is "container" or "volume".
  static bool exists(const std::string& kind, const std::string& name) {
    return testing::docker_cli({kind, "inspect", name}).ok();
  }

  docker::test::TempDir dir{"executor-engine"};
  docker::ProvenanceKey key;
  std::shared_ptr<docker::ExecutorState> shared;
  std::shared_ptr<ContainerExecutor> executor;
  std::mutex policy_mutex;
  LocalPolicy policy;
};

}  // namespace velkor::compute_core::container::test
