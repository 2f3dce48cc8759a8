// The compute daemon against the platform simulator and a nats-server in JWT mode:
//
//   velkor-daemon-bench latency [--commands N] [--instances K]
//     the time from a command published on the CONTROL command subject to the runtime report it
//     causes arriving at the platform, with a scripted executor that answers at once;
//   velkor-daemon-bench idle [--seconds S]
//     an idle daemon (no container engine, nothing to run) for S seconds: its CPU share of one core
//     and its memory. The simulator and nats-server run in a child process, so the figures are the
//     daemon's alone.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/nkeys.h"
#include "compute_core/control/control_connection.h"
#include "compute_core/daemon/daemon.h"
#include "compute_core/identity/seed_store.h"
#include "compute_core/identity/state_store.h"
#include "compute_core/nats/nats_client.h"
#include "daemon_wiring.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "support/scripted_executor.h"
#include "testing/eventually.h"
#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/platform_world.h"
#include "testing/process.h"
#include "testing/sim_platform.h"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

// The simulator's enrolled compute, its contract, the daemon's state and the command subject all
// use this one id, so they must stay in step.
constexpr const char* kComputeId = "cmp-bench";

// The state file's directory lives only as long as the bench.
class TempDir {
 public:
  // mkdtemp fills in the X's inside `pattern` itself. When it fails, path_ stays empty and the
  // destructor has nothing to remove.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velkor-daemon-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Entry i takes i as the last twelve digits of its id, zero-padded: i = 7 gives
// "...-8c4f-000000000007". The ids are thus distinct and the same on every run.
nlohmann::ordered_json make_contract(std::size_t instances) {
  // Made an array explicitly so that zero instances, as in the idle run, give [] and not null.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < instances; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "0190a5c2-7d3e-7b1a-8c4f-%012zu", i);
    nlohmann::ordered_json entry;
    entry["instanceId"] = id;
    entry["desiredRuntimeState"] = "started";
    entry["desiredStateRevision"] = 1;
    entry["workload"] = {{"ociReference", "registry.example/velkor/desk:1.4.2"}};
    entries.push_back(std::move(entry));
  }
  return {{"protocolVersion", 1}, {"instances", std::move(entries)}};
}

// The platform as the daemon meets it: every route, a nats-server for its credentials and one
// enrolled compute with `public_key`.
std::unique_ptr<testing::PlatformWorld> start_platform(const std::string& public_key, std::size_t instances) {
  auto platform = std::make_unique<testing::PlatformWorld>();
  const auto started =
      platform->start({.routes = {testing::register_default_platform_routes},
                       .compute = testing::SimCompute{kComputeId, "org-1", "ws-1", public_key, "ses-1", "", 1,
                                                      0, "token-0"}});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return nullptr;
  }
  // The platform is already started, so its state is changed only under its mutex. The mutex lives
  // in the heap object, so it stays valid while the returned pointer is moved out and the lock is
  // released afterwards.
  std::lock_guard lock(platform->state.mutex);
  platform->state.runtime.contracts[kComputeId] = make_contract(instances);
  return platform;
}

// Nearest rank on a sorted copy; the caller's order is kept. For 200 values the index for 0.5 is
// 0.5 * 199 + 0.5 = 100, and for 0.9 it is 179.6, cut to 179. `values` must not be empty, because
// size() - 1 would wrap; latency() has at least one command and returns early if any goes
// unanswered.
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

int latency(int commands, std::size_t instances) {
  auto key = common::NKeyPair::create_user().value();
  auto platform = start_platform(key.public_key(), instances);
  if (!platform) return 1;

  // Each accepted runtime report is stamped as it arrives.
  std::mutex mutex;
  // Signalled by the platform's callback and waited on by wait_for_reports; `mutex` guards
  // `reports` between the two.
  std::condition_variable arrived;
  std::vector<std::chrono::steady_clock::time_point> reports;
  {
    std::lock_guard lock(platform->state.mutex);
    platform->state.on_accepted = [&](const std::string& line) {
      if (!line.starts_with("runtime report")) return;
      std::lock_guard guard(mutex);
      reports.push_back(std::chrono::steady_clock::now());
      arrived.notify_all();
    };
  }
  // The predicate looks at the total count, so a report that arrives before the wait begins is not
  // missed. False means 30 s passed without it.
  auto wait_for_reports = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 30s, [&] { return reports.size() >= count; });
  };

  TempDir dir;
  runtime::Runtime rt;
  auto handles = bench::product_handles(rt, dir.path());
  auto executor = std::make_shared<compute_core::test_support::ScriptedExecutor>();
  // Every request for a container executor gets the same scripted one. This must be set before the
  // handles move into the daemon, whose constructor starts the run.
  handles.container_executor = [executor](compute_core::container::ContainerExecutorInputs)
      -> boost::asio::awaitable<std::shared_ptr<compute_core::InstanceExecutor>> { co_return executor; };
  bench::RunningDaemon daemon(rt, bench::enrolled_state(key, platform->origin(), kComputeId),
                              std::move(handles));
  // The start-up causes a report of its own. It has to be in before the first command, or it would
  // be counted as that command's answer.
  if (!wait_for_reports(1)) {
    std::fprintf(stderr, "the daemon sent no runtime report\n");
    return 1;
  }

  // A client of the platform's own publishes the commands.
  auto peer_key = common::NKeyPair::create_user().value();
  auto jwt = platform->nats->mint_user_jwt(peer_key.public_key(), std::chrono::system_clock::now() + 1h);
  auto peer = compute_core::connect_nats(
      {{platform->nats->url()},
       jwt.value(),
       compute_core::control_nonce_signer(std::make_shared<const common::NKeyPair>(peer_key)),
       "bench",
       std::nullopt,
       {}});
  if (!peer) {
    std::fprintf(stderr, "bench client: %s\n", peer.error().text().c_str());
    return 1;
  }
  const std::string subject = compute_core::control_command_subject("org-1", kComputeId);
  std::vector<double> latencies;
  for (int i = 0; i < commands; ++i) {
    // The count before sending is also the index of the next report: with 1 report in, the loop
    // waits for 2 and reads reports[1].
    std::size_t before = 0;
    {
      std::lock_guard lock(mutex);
      before = reports.size();
    }
    // Taken before the publish, so the client's own sending is part of the latency.
    const auto sent = std::chrono::steady_clock::now();
    natsConnection_PublishString(peer->native(), subject.c_str(), "sync");
    // Pushes the buffered message out now and waits up to 5 s for the server's reply. That round
    // trip does not inflate the figure, since the report is stamped in the callback and not when
    // this thread wakes.
    natsConnection_FlushTimeout(peer->native(), 5000);
    if (!wait_for_reports(before + 1)) {
      std::fprintf(stderr, "command %d caused no runtime report\n", i);
      return 1;
    }
    {
      std::lock_guard lock(mutex);
      // Reads the first report after the command, not the latest, so further reports do not
      // lengthen the time.
      latencies.push_back(Millis(reports[before] - sent).count());
    }
    // Lets the pass end before the next command, so each command starts a pass of its own.
    std::this_thread::sleep_for(20ms);
  }
  daemon.stop_and_join(rt);

  std::printf("machine: %s, %ld hardware threads\n", bench::machine_model().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "command to runtime report, %d commands, %zu Instances: p50 %.1f ms, p90 %.1f ms, max %.1f ms\n",
      commands, instances, percentile(latencies, 0.5), percentile(latencies, 0.9),
      *std::max_element(latencies.begin(), latencies.end()));
  return 0;
}

// The child of the idle run: the platform until the parent closes `stop_fd`.
[[noreturn]] void serve_platform(const std::string& public_key, int origin_fd, int stop_fd) {
  // No instances: the contract is empty and the daemon has nothing to run.
  auto platform = start_platform(public_key, 0);
  if (!platform) _exit(1);
  const std::string origin = platform->origin() + "\n";
  // The newline tells the parent where the origin ends.
  if (write(origin_fd, origin.data(), origin.size()) != static_cast<ssize_t>(origin.size())) _exit(1);
  char byte;
  // Nothing is ever written to this pipe; read returns 0 once its last write end is closed, which
  // also happens if the parent dies.
  while (read(stop_fd, &byte, 1) > 0) {
  }
  // _exit runs no destructors, so the platform has to be torn down by hand first.
  platform.reset();
  _exit(0);
}

// A "Vm..." line of /proc/self/status, in KiB.
long status_kib(const char* field) {
  // `field` includes the colon. For "VmRSS:\t  5120 kB" the parse starts after the tab, strtol
  // skips the blanks and stops at " kB", giving 5120. A field that is not found gives -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return -1;
}

int idle(int seconds) {
  auto key = common::NKeyPair::create_user().value();
  // Fork before any thread exists.
  int origin_pipe[2];
  // Carries no data: the parent closing its end is the signal to stop.
  int stop_pipe[2];
  if (pipe(origin_pipe) != 0 || pipe(stop_pipe) != 0) return 1;
  // The key is made before the fork, so the child enrolls the public half of the same key the
  // parent's daemon uses.
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(origin_pipe[0]);
    // If the child kept this write end, its own read would never see the end of the pipe.
    close(stop_pipe[1]);
    serve_platform(key.public_key(), origin_pipe[1], stop_pipe[0]);
  }
  // With the parent's copy closed, a child that dies early ends the read loop below instead of
  // blocking it.
  close(origin_pipe[1]);
  close(stop_pipe[0]);
  std::string origin;
  char c = 0;
  while (read(origin_pipe[0], &c, 1) == 1 && c != '\n') origin += c;

  int status = 0;
  {
    TempDir dir;
    runtime::Runtime rt;
    auto handles = bench::product_handles(rt, dir.path());
    // Copied out because the handles are moved into the daemon on the next line.
    auto reachability = handles.reachability;
    bench::RunningDaemon daemon(rt, bench::enrolled_state(key, origin, kComputeId), std::move(handles));
    // Settled once the first presence went out and the epoch's first pass is over.
    const bool settled = testing::eventually(
        [&] { return reachability->borrow() == compute_core::Reachability::kReachable; }, 30000ms, 10ms);
    if (!settled) {
      std::fprintf(stderr, "the daemon never reached the platform\n");
      status = 1;
    } else {
      std::this_thread::sleep_for(2s);
      // CPU time is taken as a difference, which leaves the start-up out of the share.
      const double cpu_start = bench::process_cpu_seconds();
      const auto wall_start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double cpu = bench::process_cpu_seconds() - cpu_start;
      // The measured time is the divisor, as a sleep can overrun: 0.6 s of CPU over 600 s is 0.1 %
      // of one core.
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
      std::printf("machine: %s, %ld hardware threads\n", bench::machine_model().c_str(),
                  sysconf(_SC_NPROCESSORS_ONLN));
      std::printf("idle daemon for %.0f s: cpu %.3f s = %.3f %% of one core; RSS %ld KiB, peak %ld KiB\n",
                  wall, cpu, 100.0 * cpu / wall, status_kib("VmRSS:"), status_kib("VmHWM:"));
      // Figures from a daemon that left the running state would not describe an idle one, so the
      // run then fails even though they were printed.
      if (daemon.status->borrow() != compute_core::ComputeStatus::running(compute_core::identity_of(
                                         bench::enrolled_state(key, origin, kComputeId)))) {
        std::fprintf(stderr, "the daemon is no longer running\n");
        status = 1;
      }
    }
    daemon.stop_and_join(rt);
  }
  // Must come before waitpid: the child leaves its read loop only when this end closes, and the
  // wait would otherwise not return.
  close(stop_pipe[1]);
  int child_status = 0;
  waitpid(child, &child_status, 0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: velkor-daemon-bench latency [--commands N] [--instances K] | idle [--seconds S]\n");
    return 2;
  }
  const std::string mode = argv[1];
  int commands = 200;
  std::size_t instances = 10;
  int seconds = 600;
  // Options are read as name and value pairs; a last name without a value is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    // At least one command, which percentile() and max_element rely on; text that is no number
    // also becomes 1.
    if (std::strcmp(argv[i], "--commands") == 0) commands = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--instances") == 0) instances = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (mode == "latency") return latency(commands, instances);
  if (mode == "idle") return idle(seconds);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
