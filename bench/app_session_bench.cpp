// The whole application idle with its viewing indicator shown: the real program, enrolled by clicks,
// serving this desktop to the owner's viewer (a webrtcbin peer of this process) while nothing on the
// screen moves but the pill's own animation. Measured beside the same program, in the same run, idle
// with nobody viewing, and two more worlds: the program enrolled with host access blocked (the
// baseline of the idle phase) and one viewer of a desktop where nothing animates at all. Each phase:
// the CPU share of one core and the PSS of the program and every process it started (WebKit's web and
// network processes), over the same length of time.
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
#include <memory>
#include <optional>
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
using bench::process_tree;
using bench::ProcessFigures;

struct Phase {
  double cpu_percent = 0;
  double pss_mb = 0;
  double wall_seconds = 0;
  std::vector<ProcessFigures> processes;
};

// A still screen sends one picture a second; a screen that moves, one per change up to the frame rate.
constexpr double kStillPicturesPerSecond = 3;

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
  phase.wall_seconds = wall;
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

// The pictures the viewer decoded over a phase, per second of it.
double pictures_per_second(std::size_t before, std::size_t after, const Phase& phase) {
  return phase.wall_seconds > 0 ? static_cast<double>(after - before) / phase.wall_seconds : 0;
}

void print_phase(const char* label, const Phase& phase) {
  std::printf("  %s: cpu %.2f %% of one core, pss %.1f MB (%zu processes)\n", label, phase.cpu_percent,
              phase.pss_mb, phase.processes.size());
  for (const auto& process : phase.processes) {
    std::printf("    %s: cpu %.1f s, pss %.1f MB\n", process.name.c_str(), process.cpu_seconds,
                process.pss_mb);
  }
}

class AppSessionBench : public ApplicationSessionWorld {
 protected:
  static void print_machine() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    std::printf("machine: %s, %u hardware threads, load average %.1f at the start; %d s a phase\n",
                velkor::bench::machine_model().c_str(), std::thread::hardware_concurrency(), load, g_seconds);
  }

  // Launches the program, enrols it by clicks and waits for the start's work to settle (up to a
  // minute), with the machine screen shown; its pid, or 0.
  pid_t enrol_and_settle(std::optional<ChildProcess>& app, bool served = true) {
    auto launched = launch({});
    EXPECT_TRUE(launched) << launched.error();
    if (!launched) return 0;
    app.emplace(std::move(*launched));
    const auto main = window("Velkor");
    EXPECT_FALSE(main.empty()) << app->read_log();
    EXPECT_TRUE(enrol_by_clicks(*app));
    if (served) {
      EXPECT_TRUE(eventually([&] { return instance_running(); }, kAppWait, 200ms)) << app->read_log();
    }
    std::this_thread::sleep_for(std::chrono::seconds(std::min(60, g_seconds)));
    return app->pid();
  }

  // The owner's viewer holding a session, past the pill's full size and 10 s more.
  std::unique_ptr<E2eViewer> watch(ChildProcess& app) {
    const auto indicator = window("Being viewed");
    auto owner = viewer("sess-owner", enrolled()->compute_id);
    if (!owner) return nullptr;
    owner->send_create(grant("sess-owner", "user-1", "Ada Lovelace"));
    const auto created = owner->create_reply();
    if (!created || !created->accepted() || !owner->start()) return nullptr;
    if (!owner->relay_until([&] { return pill_shown(indicator, 44, 44); }, kAppWait)) {
      ADD_FAILURE() << app.read_log();
      return nullptr;
    }
    std::this_thread::sleep_for(10s);
    return owner;
  }
};

TEST_F(AppSessionBench, IdleWithTheIndicatorShownBesideIdleWithNobodyViewing) {
  print_machine();
  std::optional<ChildProcess> app;
  const pid_t pid = enrol_and_settle(app);
  ASSERT_NE(pid, 0);
  const auto nobody = measure(pid, g_seconds, [] {});
  auto owner = watch(*app);
  ASSERT_TRUE(owner);
  const std::size_t pictures = owner->peer().decoded_video_frames();
  const auto viewed = measure(pid, g_seconds, [&] { owner->relay_until([] { return true; }); });
  const double rate = pictures_per_second(pictures, owner->peer().decoded_video_frames(), viewed);
  const bool still_live = pill_shown(window("Being viewed"), 44, 44);

  std::printf("\n");
  print_phase("idle, nobody viewing", nobody);
  print_phase("idle, the indicator shown (one viewer, still screen)", viewed);
  std::printf("  the viewer decoded %.1f pictures a second\n", rate);
  std::printf("\n  target: under 1 %% of one core: %s; under 250 MB PSS: %s%s\n",
              viewed.cpu_percent < 1 ? "met" : "MISSED", viewed.pss_mb < 250 ? "met" : "MISSED",
              still_live ? "" : " (the session had ended before the end of the phase)");
  EXPECT_TRUE(still_live);
}

// The same-run baseline of the served idle phase: the program enrolled with host access blocked.
TEST_F(AppSessionBench, IdleEnrolledWithoutHostAccess) {
  const auto data_dir = xdg("XDG_DATA_HOME") / "com.velkor.desktop";
  std::ofstream(data_dir / "local-policy.json")
      << R"({"host_access":"blocked","container_execution":"allowed"})";
  std::optional<ChildProcess> app;
  const pid_t pid = enrol_and_settle(app, false);
  ASSERT_NE(pid, 0);
  const auto idle = measure(pid, g_seconds, [] {});
  std::printf("\n");
  print_phase("idle, enrolled without host access (baseline)", idle);
}

// One viewer of a desktop where nothing moves: the interface asked for reduced motion (GTK's
// animations off, which the web views read as prefers-reduced-motion), so the pill does not ping.
TEST_F(AppSessionBench, OneViewerOfAStillDesktopWithNothingAnimating) {
  const auto gtk_dir = xdg("XDG_CONFIG_HOME") / "gtk-3.0";
  std::filesystem::create_directories(gtk_dir);
  std::ofstream(gtk_dir / "settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
  std::optional<ChildProcess> app;
  const pid_t pid = enrol_and_settle(app);
  ASSERT_NE(pid, 0);
  auto owner = watch(*app);
  ASSERT_TRUE(owner);
  const std::size_t pictures = owner->peer().decoded_video_frames();
  const auto viewed = measure(pid, g_seconds, [&] { owner->relay_until([] { return true; }); });
  const double rate = pictures_per_second(pictures, owner->peer().decoded_video_frames(), viewed);
  std::printf("\n");
  print_phase("one viewer, a still desktop with nothing animating", viewed);
  std::printf("  the viewer decoded %.1f pictures a second\n", rate);
  std::printf("\n  target: under 5 %% of one core: %s\n", viewed.cpu_percent < 5 ? "met" : "MISSED");
  // A figure of a screen that moved measures something else: say so rather than report it.
  EXPECT_LT(rate, kStillPicturesPerSecond) << "the screen was not still: the pages animated";
}

}  // namespace
}  // namespace velkor::testing

int main(int argc, char** argv) {
  return velkor::bench::run_in_netns(argc, argv, velkor::testing::g_seconds, 1);
}
