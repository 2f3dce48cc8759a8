// The Docker side on a real engine (DOCKER_HOST; start one with testing/docker/dockerd-fixture.sh):
// one network convergence pass over 50 labelled containers, and a desk start through the desk
// start protocol against a plain start request, both in one run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.h"
#include "container/network_convergence.h"
#include "container/networks.h"
#include "container/runtime_start.h"
#include "runtime/runtime.h"
#include "testing/docker_engine.h"
#include "testing/scratch_dir.h"

namespace {

using namespace velkor;
using namespace velkor::compute_core;
using namespace velkor::compute_core::docker;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms_since;

// One runtime for the whole program: `run` spawns coroutines on its executor, and main lends its
// blocking pool to the executor state.
runtime::Runtime rt{2, 2};

// Blocks the calling thread until the coroutine ends and rethrows what it threw, through the
// future. Call it from outside the runtime's own threads, since a coroutine waiting here would
// hold up a thread it may need.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

// For setup steps that the figures depend on: a failing docker command ends the process with
// status 1. The output is trimmed because callers pass it on as an id, and the CLI ends it with a
// newline. `args` must not be empty, as its first element names the command in the message.
std::string must(const std::vector<std::string>& args) {
  auto result = testing::docker_cli(args);
  if (!result.ok()) {
    std::fprintf(stderr, "docker %s failed: %s\n", args.front().c_str(), result.output.c_str());
    std::exit(1);
  }
  return testing::trimmed(result.output);
}

// Removes what carries this run's compute id. Containers go first, because Docker refuses to
// remove a volume that a container still refers to or a network with active endpoints. Results are
// not checked, so one refusal does not stop the later removals.
void cleanup(const ExecutorState& state) {
  const auto ids =
      testing::docker_cli({"ps", "-aq", "--filter", "label=velkor.compute_id=" + state.compute_id});
  std::vector<std::string> args{"rm", "-f"};
  // Splits the output into one id per line. For "a\nb\n" it takes "a" at 0 and "b" at 2, then
  // stops at 4, the size. Empty lines are skipped, and a last line without a newline is still
  // taken, since `substr` cuts the length to what is left.
  for (std::size_t at = 0; at < ids.output.size();) {
    const auto end = ids.output.find('\n', at);
    if (end > at) args.push_back(ids.output.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // Two elements mean that no container was found, and `docker rm` without a name is an error.
  if (args.size() > 2) testing::docker_cli(args);
  const auto nets =
      testing::docker_cli({"network", "ls", "-q", "--filter", "label=velkor.compute_id=" + state.compute_id});
  for (std::size_t at = 0; at < nets.output.size();) {
    const auto end = nets.output.find('\n', at);
    if (end > at) testing::docker_cli({"network", "rm", nets.output.substr(at, end - at)});
    if (end == std::string::npos) break;
    at = end + 1;
  }
  testing::docker_cli({"network", "rm", state.workspace_network});
  testing::docker_cli({"volume", "rm", "-f", runtime_volume_name(state.compute_id)});
}

void convergence(ExecutorState& state) {
  constexpr int kContainers = 50;
  // The network has to exist before the containers below are created on it by name.
  if (!run(create_workspace_network(state))) std::exit(1);
  std::vector<std::string> ids;
  for (int i = 0; i < kContainers; ++i) {
    ids.push_back(fmt::format("bench-{:02}-{}", i, testing::fresh_test_id().substr(24)));
    // The containers are created but never started.
    must({"create", "--name", "velkor-instance-" + ids.back(), "--label", "velkor.managed=true", "--label",
          "velkor.compute_id=" + state.compute_id, "--label", "velkor.instance_id=" + ids.back(), "--network",
          state.workspace_network, testing::kDeskImageRoot});
  }
  // Containers 0 to 9 are isolated, 10 to 19 each attach to one of those (13 to 3), and 20 to 49
  // ask for neither.
  std::vector<RuntimeContractEntry> entries(kContainers);
  for (int i = 0; i < kContainers; ++i) {
    entries[i].instance_id = ids[i];
    entries[i].isolated = i < 10;
    if (i >= 10 && i < 20) entries[i].attach = {ids[i - 10]};
  }
  // Requests are counted as the difference of the client's running total, so each row shows its
  // own pass only.
  const auto pass = [&](const std::vector<RuntimeContractEntry>& contract, const char* what) {
    const auto before = state.docker->requests_sent();
    const auto start = Clock::now();
    auto result = run(converge_networks(state, contract));
    const double took = ms_since(start);
    std::printf("%-44s %8.1f ms  %4llu requests  %s\n", what, took,
                static_cast<unsigned long long>(state.docker->requests_sent() - before),
                result ? fmt::format("{} unconverged", result->unconverged.size()).c_str() : "no result");
  };
  // The order matters: each pass starts from the networks the one before it left. The first has
  // all the work to do, and the repeats show what a pass costs when the contract has not changed.
  pass(entries, "converging pass (10 isolated, 10 attaching)");
  pass(entries, "converged pass (same contract)");
  pass(entries, "converged pass (same contract)");
  // The same 50 instances with every isolation and attachment taken away.
  std::vector<RuntimeContractEntry> plain = entries;
  for (auto& e : plain) {
    e.isolated = false;
    e.attach.clear();
  }
  pass(plain, "undoing pass (nothing isolated any more)");
  pass(plain, "pass with nothing isolated");
  pass(plain, "pass with nothing isolated");
}

void desk_start(ExecutorState& state, const std::filesystem::path& store) {
  constexpr int kRounds = 10;
  ProvenanceKey key;
  key.key.fill(3);
  key.created_at = 1;
  // The provenance label below is made with this same key.
  state.key_holder.set(ProvenanceKeyLoaded{key});
  state.pin_store = store;
  if (!ensure_pin_store_dir(store)) std::exit(1);
  // The temporary stream closes at the end of the statement, so the version is on disk before any
  // start reads it.
  std::ofstream(store / ".current") << "1.6.0\n";
  const std::string volume = runtime_volume_name(state.compute_id);
  // Created explicitly, because a volume that `-v` creates on first use would not have these
  // labels.
  must({"volume", "create", "--label", "velkor.managed=true", "--label",
        "velkor.compute_id=" + state.compute_id, volume});
  const std::string image_id = must({"image", "inspect", "--format", "{{.Id}}", testing::kDeskImageRoot});
  std::vector<double> protocol;
  std::vector<double> plain;
  // Each round uses two new containers, as starting one that already runs would measure nothing.
  // Both kinds are timed in every round, so a slow spell of the engine touches both.
  for (int round = 0; round < kRounds; ++round) {
    const std::string desk_instance = fmt::format("desk-{}-{}", round, testing::fresh_test_id().substr(24));
    const std::string plain_instance = fmt::format("plain-{}-{}", round, testing::fresh_test_id().substr(24));
    const std::string name = "velkor-instance-" + desk_instance;
    // The name and image id that go into the provenance value are the ones the container is really
    // created with.
    const std::string desk = must({"create",
                                   "--name",
                                   name,
                                   "--label",
                                   "velkor.managed=true",
                                   "--label",
                                   "velkor.compute_id=" + state.compute_id,
                                   "--label",
                                   "velkor.instance_id=" + desk_instance,
                                   "--label",
                                   "velkor.runtime.record=1",
                                   "--label",
                                   "velkor.runtime_version=1.5.0",
                                   "--label",
                                   "velkor.expected_image=" + image_id,
                                   "--label",
                                   "velkor.pulled_digest=",
                                   "--label",
                                   "velkor.provenance=" + provenance_label_value(key, name, image_id, ""),
                                   "-v",
                                   volume + ":/opt/velkor:ro",
                                   "--network",
                                   "none",
                                   testing::kDeskImageRoot});
    // Same image, volume mount and network mode as the desk, so that the two differ in labels and
    // in how they are started.
    const std::string other =
        must({"create", "--name", "velkor-instance-" + plain_instance, "--label", "velkor.managed=true",
              "--label", "velkor.compute_id=" + state.compute_id, "-v", volume + ":/opt/velkor:ro",
              "--network", "none", testing::kDeskImageRoot});
    // Records which container belongs to the instance before the start, which is given only the
    // instance id and the container's name.
    state.desk_map.set(desk_instance, desk);
    auto start = Clock::now();
    if (auto done = run(start_on_runtime(state, desk_instance, name)); !done)
      std::fprintf(stderr, "%s\n", done.error().detail.c_str());
    protocol.push_back(ms_since(start));
    start = Clock::now();
    if (auto done = run(start_container(state, other)); !done)
      std::fprintf(stderr, "%s\n", done.error().detail.c_str());
    plain.push_back(ms_since(start));
  }
  std::printf("desk start through the protocol: median %.1f ms (min %.1f, max %.1f)\n", median(protocol),
              *std::ranges::min_element(protocol), *std::ranges::max_element(protocol));
  std::printf("plain POST /containers/{id}/start:  median %.1f ms (min %.1f, max %.1f)\n", median(plain),
              *std::ranges::min_element(plain), *std::ranges::max_element(plain));
  // Medians of 120 ms and 100 ms would give 1.20, within the target.
  std::printf("ratio of the medians: %.2f (target at most 1.5)\n", median(protocol) / median(plain));
}

}  // namespace

int main() {
  if (testing::docker_host().empty()) {
    std::fprintf(stderr, "set DOCKER_HOST to a test engine (testing/docker/dockerd-fixture.sh start DIR)\n");
    return 2;
  }
  auto endpoint = engine::docker_endpoint_from_environment();
  if (!endpoint) return 2;
  // Declared before the state, which keeps a pointer to it, so it is destroyed after the state.
  runtime::SystemClock clock;
  ExecutorState state;
  state.docker = *engine::DockerClient::create(*endpoint);
  // A fresh id per run keeps the label filters in `cleanup` to this run's containers and networks.
  state.compute_id = "bench-" + testing::fresh_test_id();
  state.workspace_id = "bench-" + testing::fresh_test_id();
  state.workspace_network = workspace_network_name(state.workspace_id);
  state.blocking = &rt.blocking();
  state.clock = &clock;
  testing::ScratchDir dir("docker-bench");
  std::printf("machine: %s, %u hardware threads\n", bench::machine_model().c_str(),
              std::thread::hardware_concurrency());
  convergence(state);
  desk_start(state, dir.path() / "compute-state.runtime-pins");
  cleanup(state);
  // The runtime is stopped and joined before main's locals go, as the state and the clock are used
  // by work running on it.
  rt.stop();
  rt.join();
}
