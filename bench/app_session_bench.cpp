// The whole application idle with its viewing indicator shown: the real program, enrolled by clicks,
// serving this desktop to the owner's viewer (a webrtcbin peer of this process) while nothing on the
// screen moves but the pill's own animation. Measured beside the same program, in the same run, idle
// with nobody viewing: the CPU share of one core and the PSS of the program and every process it
// started (WebKit's web and network processes), over the same length of time.
//
// Runs in a network namespace of its own, on the application session tests' world:
//   testing/netns/in-netns.sh build-rel/bench/velkor-app-session-bench [--seconds N]   (default 600)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application_session_world.h"
#include "bench_support.h"
#include "netns_bench_main.h"
#include "process_figures.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

int g_seconds = 600;

using bench::figures_of;
using bench::ProcessFigures;
using bench::process_tree;

struct Phase {
  double cpu_percent = 0;
  double pss_mb = 0;
  std::vector<ProcessFigures> processes;
};

// The tree's CPU share of one core over `seconds`, and its PSS at the end; `pump` runs every 100 ms.
template <class Pump>
Phase measure(pid_t root, int seconds, Pump pump) {
  std::map<pid_t, double> before;
  for (const auto pid : process_tree(root)) before[pid] = figures_of(pid).cpu_seconds;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    pump();
    std::this_thread::sleep_for(100ms);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Phase phase;
  double used = 0;
  for (const auto pid : process_tree(root)) {
    auto figures = figures_of(pid);
    const auto earlier = before.find(pid);
    figures.cpu_seconds -= earlier == before.end() ? 0 : earlier->second;
    used += figures.cpu_seconds;
    phase.pss_mb += figures.pss_mb;
    phase.processes.push_back(figures);
  }
  phase.cpu_percent = 100 * used / wall;
  return phase;
}

void print_phase(const char* label, const Phase& phase) {
  std::printf("  %s: cpu %.2f %% of one core, pss %.1f MB (%zu processes)\n", label, phase.cpu_percent,
              phase.pss_mb, phase.processes.size());
  for (const auto& process : phase.processes) {
    std::printf("    %s: cpu %.1f s, pss %.1f MB\n", process.name.c_str(), process.cpu_seconds,
                process.pss_mb);
  }
}

class AppSessionBench : public ApplicationSessionWorld {};

TEST_F(AppSessionBench, IdleWithTheIndicatorShownBesideIdleWithNobodyViewing) {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  std::printf("machine: %s, %u hardware threads, load average %.1f at the start; %d s a phase\n",
              velkor::bench::machine_model().c_str(), std::thread::hardware_concurrency(), load, g_seconds);
  auto app = launch({});
  ASSERT_TRUE(app) << app.error();
  const auto main = window("Velkor");
  const auto indicator = window("Being viewed");
  ASSERT_FALSE(main.empty() || indicator.empty()) << app->read_log();
  ASSERT_TRUE(enrol_by_clicks(*app));
  ASSERT_TRUE(eventually([&] { return instance_running(); }, kAppWait, 200ms)) << app->read_log();
  const std::string compute_id = enrolled()->compute_id;
  // Enrolled, the machine screen shown; up to a minute for the start's work to settle.
  std::this_thread::sleep_for(std::chrono::seconds(std::min(60, g_seconds)));
  const auto nobody = measure(app->pid(), g_seconds, [] {});

  auto owner = viewer("sess-owner", compute_id);
  ASSERT_TRUE(owner);
  owner->send_create(grant("sess-owner", "user-1", "Ada Lovelace"));
  const auto created = owner->create_reply();
  ASSERT_TRUE(created && created->accepted());
  ASSERT_TRUE(owner->start());
  // Past the pill's full size: what stays on screen for the session is the compact one.
  ASSERT_TRUE(owner->relay_until([&] { return pill_shown(indicator, 44, 44); }, kAppWait)) << app->read_log();
  std::this_thread::sleep_for(10s);
  const auto viewed = measure(app->pid(), g_seconds, [&] { owner->relay_until([] { return true; }); });
  const bool still_live = pill_shown(indicator, 44, 44);

  std::printf("\n");
  print_phase("idle, nobody viewing (same-run baseline)", nobody);
  print_phase("idle, the indicator shown (one viewer, still screen)", viewed);
  std::printf("\n  target: under 1 %% of one core: %s; under 250 MB PSS: %s%s\n",
              viewed.cpu_percent < 1 ? "met" : "MISSED", viewed.pss_mb < 250 ? "met" : "MISSED",
              still_live ? "" : " (the session had ended before the end of the phase)");
  EXPECT_TRUE(still_live);
}

}  // namespace
}  // namespace velkor::testing

int main(int argc, char** argv) {
  return velkor::bench::run_in_netns(argc, argv, velkor::testing::g_seconds, 1);
}
