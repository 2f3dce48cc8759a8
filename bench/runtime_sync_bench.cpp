// One runtime sync pass over a contract of many Instances, against the simulated platform, with the
// scripted executor answering every operation at once: wall time and CPU time of each pass, and the
// time to read the contract (strict JSON and typed reading) and to fetch it.
//
// The simulator runs in a child process so that the CPU figures are the agent's alone.
//
//   velkor-runtime-sync-bench [--instances N] [--passes P]
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "client_core/api_origin.h"
#include "common/json.h"
#include "compute_core/contract/contract.h"
#include "contract_sync/runtime_sync.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "support/runtime_harness.h"
#include "support/scripted_executor.h"
#include "testing/platform_simulator.h"
#include "testing/sim_platform.h"

namespace {

using namespace velkor;
using Seconds = std::chrono::duration<double>;

// The only ties between the two processes are these constants, the instance count and the port
// number. The child files its compute and contract under kComputeId and gives that compute kToken;
// the parent presents the same kToken on each fetch and pass.
constexpr const char* kComputeId = "cmp-bench";
constexpr const char* kToken = "token-bench";

// A contract as a busy Compute might get it: desks and services with ports, commands and digests.
nlohmann::ordered_json make_contract(std::size_t instances) {
  // The result depends on the count alone, so the contract the parent parses from memory equals
  // the one the child serves, and every pass sees the same revisions and command ids.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < instances; ++i) {
    char id[64];
    // Zero padding keeps the id at 36 characters, the length of a UUID: i = 42 ends in
    // 000000000042.
    std::snprintf(id, sizeof id, "0190a5c2-7d3e-7b1a-8c4f-%012zu", i);
    nlohmann::ordered_json entry;
    entry["instanceId"] = id;
    entry["kind"] = i % 4 == 0 ? "service" : "desk";
    entry["slug"] = "instance-" + std::to_string(i);
    entry["ports"] = {8080, 8443};
    // Host ports run from 24000 to 26999 and then repeat: Instance 3000 gets 24000 again.
    entry["hostPorts"] = {{{"port", 24000 + i % 3000}, {"protocol", "udp"}}};
    entry["isolated"] = i % 2 == 0;
    entry["attach"] = nlohmann::ordered_json::array();
    entry["envRevision"] = "env-" + std::to_string(i % 7);
    entry["desiredRuntimeState"] = "started";
    entry["desiredStateRevision"] = 3;
    entry["commandId"] = "cmd-" + std::to_string(i);
    entry["workload"] = {
        {"ociReference", "registry.example/velkor/desk:1.4.2"},
        {"digest", "sha256:4f1c9a0b7e2d6c5a3f8e1b0d9c7a6e5f4d3c2b1a09f8e7d6c5b4a3928170f6e5"}};
    entries.push_back(std::move(entry));
  }
  return {{"protocolVersion", 1},
          {"registryHost", "registry.example"},
          {"instances", std::move(entries)},
          {"diskGuard", false},
          {"diskUsage", false}};
}

// The child: serves the runtime routes with the contract until the parent closes `stop_fd`.
[[noreturn]] void serve_simulator(std::size_t instances, int port_fd, int stop_fd) {
  // Declared before the simulator, so that the state outlives the routes registered on it.
  testing::SimPlatformState state;
  auto sim = testing::PlatformSimulator::start();
  if (!sim) {
    std::fprintf(stderr, "simulator: %s\n", sim.error().c_str());
    _exit(1);
  }
  testing::register_runtime_routes(**sim, state);
  {
    // The simulator has already started, so its state is filled under its mutex. The lock is
    // released before the port is announced, and the parent cannot ask for a contract that is not
    // there yet.
    std::lock_guard lock(state.mutex);
    state.computes[kComputeId] = testing::SimCompute{kComputeId, "org", "ws", "U", "ses", "", 1, 0, kToken};
    state.runtime.contracts[kComputeId] = make_contract(instances);
  }
  const std::uint16_t port = (*sim)->port();
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  char byte;
  // Nothing is ever written to this pipe, so the read blocks until the last write end closes and
  // then returns 0. A parent that leaves early closes it too, which also ends the child.
  while (read(stop_fd, &byte, 1) > 0) {
  }
  // _exit runs no destructors, so the simulator is shut down explicitly.
  sim->reset();
  _exit(0);
}

// Takes a copy to sort. An even count gives the upper middle value: of 20 samples, index 10, the
// 11th smallest. The samples must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t instances = 1000;
  int passes = 21;
  // Arguments are read in pairs, so a last flag without a value is ignored. Passes are held to at
  // least 1, which walls[0] relies on.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--instances") == 0) instances = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(1, std::atoi(argv[i + 1]));
  }

  // Fork before any thread exists.
  int port_pipe[2];
  int stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(port_pipe[0]);
    // While the child held its own copy of this write end, its read would never see the end of the
    // pipe.
    close(stop_pipe[1]);
    serve_simulator(instances, port_pipe[1], stop_pipe[0]);
  }
  // With this copy closed, a child that exits before sending a port makes the read below return 0
  // instead of blocking forever.
  close(port_pipe[1]);
  close(stop_pipe[0]);
  std::uint16_t port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;

  int status = 0;
  {
    runtime::Runtime rt;
    auto api = client_core::build_api_client("http://127.0.0.1:" + std::to_string(port));
    if (!api) return 1;

    // Reading the contract alone: strict JSON, then the typed reader.
    const std::string body = common::to_compact_json(make_contract(instances));
    std::vector<double> reads;
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto contract = compute_core::read_runtime_contract(body);
      // The sample is taken before the result is checked, so neither the check nor freeing the
      // contract is timed.
      reads.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
      if (!contract || contract->instances.size() != instances) return 1;
    }
    // Fetching it: the GET, the body and the reading.
    std::vector<double> fetches;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto contract =
          compute_core::test_support::run_task(rt, compute_core::fetch_runtime_contract(*api, kToken));
      fetches.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
      if (!contract) return 1;
    }

    auto executor = std::make_shared<compute_core::test_support::ScriptedExecutor>();
    // The memory and the executor are shared by all passes; this is what lets later passes find
    // the Instances already started.
    compute_core::RuntimeSyncMemory memory;
    const compute_core::RuntimePassServices services{std::make_shared<runtime::SystemClock>()};
    std::printf("machine: %s, %ld hardware threads\n", bench::machine_model().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("contract: %zu Instances, %zu bytes\n", instances, body.size());
    std::printf("contract read (median of 20): %.1f ms\n", median(reads) * 1e3);
    std::printf("contract fetch and read (median of 5): %.1f ms\n", median(fetches) * 1e3);
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int pass = 1; pass <= passes; ++pass) {
      const auto wall_start = std::chrono::steady_clock::now();
      const double cpu_start = bench::process_cpu_seconds();
      compute_core::test_support::run_task(
          rt, compute_core::sync_runtime(*api, kToken, executor, memory, services));
      walls.push_back(Seconds(std::chrono::steady_clock::now() - wall_start).count());
      cpus.push_back(bench::process_cpu_seconds() - cpu_start);
    }
    std::printf("first pass (starts every Instance): wall %.1f ms, cpu %.1f ms\n", walls[0] * 1e3,
                cpus[0] * 1e3);
    // With one pass there are no steady samples, and median would index an empty vector.
    if (passes > 1) {
      const std::vector<double> steady_walls(walls.begin() + 1, walls.end());
      const std::vector<double> steady_cpus(cpus.begin() + 1, cpus.end());
      std::printf("steady passes (%d): wall median %.1f ms, max %.1f ms; cpu median %.1f ms\n", passes - 1,
                  median(steady_walls) * 1e3,
                  *std::max_element(steady_walls.begin(), steady_walls.end()) * 1e3,
                  median(steady_cpus) * 1e3);
    }
    // The starts are counted over all passes and must equal the Instances exactly: 1000 Instances
    // over 21 passes mean 1000 starts, so a repeated start fails the run as a missing one does.
    if (memory.last_observed_at.size() != instances || executor->count("start_instance") != instances) {
      std::fprintf(stderr, "the passes did not reconcile and report every Instance\n");
      status = 1;
    }
  }
  // This must come before waitpid: the child exits only once the pipe closes, so the other order
  // would leave both waiting. The runtime and the client are already destroyed by the end of the
  // block above.
  close(stop_pipe[1]);
  int child_status = 0;
  waitpid(child, &child_status, 0);
  return status;
}
