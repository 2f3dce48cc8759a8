// What a runtime pass runs against in tests and benchmarks: the simulated platform's runtime routes
// with one enrolled compute, an API client for it, a scripted executor, a manual clock, scripted disk
// states and the daemon's sync memory. Free of GoogleTest so that benchmarks can use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "client_core/api_origin.h"
#include "contract_sync/disk_report.h"
#include "contract_sync/runtime_sync.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "support/scripted_executor.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace velkor::compute_core::test_support {

inline constexpr auto kBoundedWait = std::chrono::seconds(60);

// Polls `condition` until it holds; false when kBoundedWait passes first.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kBoundedWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `task` as a task of its own on `rt` (so on a strand) and waits for it; throws when it does
// not end within kBoundedWait.
template <class T>
T run_task(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto handle = runtime::spawn(rt.executor(), std::move(task));
  auto joined = boost::asio::co_spawn(rt.executor(), handle.join(), boost::asio::use_future);
  if (joined.wait_for(kBoundedWait) != std::future_status::ready) {
    handle.abort();
    throw std::runtime_error("the task did not end in time");
  }
  auto result = joined.get();
  if (!result) throw std::runtime_error("the task failed: " + result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A disk module for tests: records the stamps a pass writes and answers what the test set.
class ScriptedDiskState final : public DiskStateAccess {
 public:
  void apply_contract_switches(InstanceExecutor&, bool disk_guard, bool disk_usage,
                               runtime::Clock::time_point now) const override {
    std::lock_guard lock(mutex);
    guard_stamp = disk_guard ? std::optional(now) : std::nullopt;
    usage_stamp = disk_usage ? std::optional(now) : std::nullopt;
    ++guard_changes;
  }
  bool disk_guard_in_force(InstanceExecutor&, runtime::Clock::time_point now) const override {
    std::lock_guard lock(mutex);
    return disk_request_in_force(guard_stamp, now);
  }
  std::optional<runtime::Clock::time_point> disk_usage_requested_at(InstanceExecutor&) const override {
    std::lock_guard lock(mutex);
    return usage_stamp;
  }
  std::optional<DiskUsageSnapshot> disk_usage_snapshot(InstanceExecutor&,
                                                       std::string_view id) const override {
    std::lock_guard lock(mutex);
    const auto found = snapshots.find(std::string(id));
    if (found == snapshots.end()) return DiskUsageSnapshot{};
    return found->second;
  }

  mutable std::mutex mutex;
  mutable std::optional<runtime::Clock::time_point> guard_stamp;
  mutable std::optional<runtime::Clock::time_point> usage_stamp;
  mutable std::uint64_t guard_changes = 0;
  std::map<std::string, DiskUsageSnapshot> snapshots;
};

class RuntimeHarness {
 public:
  static constexpr const char* kComputeId = "cmp-1";
  static constexpr const char* kToken = "token-1";

  explicit RuntimeHarness(ScriptedExecutor::Options options = {})
      : executor(std::make_shared<ScriptedExecutor>(std::move(options))) {
    auto started = testing::PlatformSimulator::start();
    if (!started) throw std::runtime_error("the simulator did not start: " + started.error());
    sim = std::move(*started);
    testing::register_runtime_routes(*sim, platform);
    {
      std::lock_guard lock(platform.mutex);
      platform.api_origin = sim->origin();
      platform.computes[kComputeId] =
          testing::SimCompute{kComputeId, "org-1", "ws-1", "U", "ses-1", "", 1, 0, kToken};
    }
    auto client = client_core::build_api_client(sim->origin());
    if (!client) throw std::runtime_error("no API client: " + client.error().text());
    api = std::move(*client);
  }

  // The contract the simulated platform answers from now on.
  void set_contract(nlohmann::ordered_json contract) {
    std::lock_guard lock(platform.mutex);
    platform.runtime.contracts[kComputeId] = std::move(contract);
  }

  // A contract of `entries` (JSON objects) with protocol version 1 and the given switches.
  static nlohmann::ordered_json contract_of(std::vector<nlohmann::ordered_json> entries,
                                            bool disk_guard = false, bool disk_usage = false) {
    nlohmann::ordered_json contract;
    contract["protocolVersion"] = 1;
    contract["instances"] = std::move(entries);
    contract["diskGuard"] = disk_guard;
    contract["diskUsage"] = disk_usage;
    return contract;
  }

  // An entry with a workload (`image` set) or of host access, desired started at `revision`.
  static nlohmann::ordered_json entry(const std::string& id, std::optional<std::string> image = "reg/app:1",
                                      std::uint64_t revision = 1, const std::string& desired = "started") {
    nlohmann::ordered_json e;
    e["instanceId"] = id;
    e["desiredRuntimeState"] = desired;
    e["desiredStateRevision"] = revision;
    if (image) e["workload"] = {{"ociReference", *image}};
    return e;
  }

  RuntimePassServices services() const { return {clock, disk}; }

  // One sync pass, waited for.
  void pass() { run_task(rt, sync_runtime(api, kToken, executor, memory, services())); }

  // One sync pass started as a task; `finished` tells when it is done.
  runtime::JoinHandle<void> start_pass() {
    return runtime::spawn(rt.executor(), sync_runtime(api, kToken, executor, memory, services()));
  }

  // The bodies of the runtime reports the platform accepted, in order.
  std::vector<nlohmann::ordered_json> report_bodies() {
    std::lock_guard lock(platform.mutex);
    std::vector<nlohmann::ordered_json> bodies;
    for (const auto& report : platform.runtime.reports) bodies.push_back(report.body);
    return bodies;
  }

  // Members declared in the order they must be destroyed in reverse: the runtime outlives the tasks
  // it ran, the simulator's handlers use `platform`.
  testing::SimPlatformState platform;
  std::unique_ptr<testing::PlatformSimulator> sim;
  runtime::Runtime rt{2, 4};
  client_core::ApiClient api;
  std::shared_ptr<ScriptedExecutor> executor;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<ScriptedDiskState> disk = std::make_shared<ScriptedDiskState>();
  RuntimeSyncMemory memory;
};

}  // namespace velkor::compute_core::test_support
