// An hour of the real program at work: enrolled by clicks, serving this desktop and a workload
// container. Viewers (webrtcbin peers of this process) join and leave every 5-15 s, at most two at
// once; the runtime contract changes every minute (each Instance's desired state revision bumped, the
// daemon told on its command subject); the workload's container is restarted every 5 minutes. Every
// 30 s the program's resident memory (VmRSS), the PSS of its tree, its open descriptors and threads
// are sampled, and every 5 minutes once more at a quiet moment (joins held until nobody views, 5 s
// more). Shorter runs scale the 5 minutes to a quarter of the run. At the end: every session started has its
// "ended" event at the platform, none is left open there, and the viewing indicator is gone.
//
// Runs in a network namespace of its own, on the application session tests' world, with a Docker
// engine of its own (testing/docker/dockerd-fixture.sh) and a token-mode registry:
//   testing/netns/in-netns.sh build-rel/bench/velkor-soak-bench [--seconds N]   (default 3600)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "application_session_world.h"
#include "bench_support.h"
#include "compute_core/control/control_connection.h"
#include "netns_bench_main.h"
#include "process_figures.h"
#include "testing/docker_engine.h"
#include "testing/token_registry.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int g_seconds = 3600;
constexpr const char* kWorkInstance = "inst-soak-work";
constexpr const char* kWorkRepository = "velkor/desk";

struct Sample {
  double at_s = 0;
  double rss_mib = 0;
  double tree_pss_mb = 0;
  std::size_t fds = 0;
  std::size_t threads = 0;
  int live_sessions = 0;
};

Sample sample_of(pid_t pid, double at_s, int live) {
  Sample sample{
      at_s, bench::resident_mib(pid), 0, bench::proc_entries(pid, "fd"), bench::proc_entries(pid, "task"),
      live};
  for (const auto member : bench::process_tree(pid)) sample.tree_pss_mb += bench::figures_of(member).pss_mb;
  return sample;
}

void print_sample(const char* label, const Sample& sample) {
  std::printf("  %-22s t=%6.0f s  rss %7.1f MiB  tree pss %7.1f MB  fds %4zu  threads %4zu  sessions %d\n",
              label, sample.at_s, sample.rss_mib, sample.tree_pss_mb, sample.fds, sample.threads,
              sample.live_sessions);
  std::fflush(stdout);
}

// The program's threads by name (the kernel's 15-character comm), for a look at what grew.
std::map<std::string, int> thread_names(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  return names;
}

// What the descriptors point at, by kind (socket, pipe, anon_inode:[eventfd], a file's directory).
std::map<std::string, int> descriptor_kinds(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    std::error_code unread;
    std::string target = std::filesystem::read_symlink(it->path(), unread).string();
    if (const auto bracket = target.find(":[");
        bracket != std::string::npos && !target.starts_with("anon_inode")) {
      target = target.substr(0, bracket);
    } else if (target.starts_with("/")) {
      target = std::filesystem::path(target).parent_path().string();
    }
    ++kinds[target];
  }
  return kinds;
}

void print_counts(const char* label, const std::map<std::string, int>& counts) {
  std::printf("  %s:", label);
  for (const auto& [name, count] : counts) std::printf(" %s×%d", name.c_str(), count);
  std::printf("\n");
}

class SoakBench : public ApplicationSessionWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApplicationSessionWorld::SetUp());
    start_engine();
  }

  void TearDown() override {
    registry_.reset();
    if (!engine_dir_.empty()) {
      std::system(("'" VELKOR_DOCKERD_FIXTURE "' stop " + engine_dir_ + " >/dev/null 2>&1").c_str());
    }
    ApplicationSessionWorld::TearDown();
  }

  // A Docker engine of this run and a token-mode registry holding the workload's image; without
  // them the soak runs on without a container, and says so.
  void start_engine() {
    engine_dir_ = "/tmp/vsk-" + std::to_string(::getpid());
    const int started = std::system(
        ("'" VELKOR_DOCKERD_FIXTURE "' start " + engine_dir_ + " >" + engine_dir_ + ".log 2>&1").c_str());
    if (started != 0) {
      std::printf("no container engine in this run (dockerd-fixture.sh start failed, %s.log)\n",
                  engine_dir_.c_str());
      engine_dir_.clear();
      return;
    }
    ::setenv("DOCKER_HOST", ("unix://" + engine_dir_ + "/docker.sock").c_str(), 1);
    auto registry =
        TokenRegistry::start({.realm = sim_->origin() + kRegistryRealmPath,
                              .seeds = {{.source = kDeskImageRoot, .repository = kWorkRepository}}});
    if (!registry) {
      std::printf("no registry in this run: %s\n", registry.error().c_str());
      return;
    }
    registry_ = std::move(*registry);
    std::lock_guard lock(state_.mutex);
    state_.registry_tokens = registry_->token_issuer();
  }

  // The contract of the enrolled machine: the served desktop and, with an engine, the workload.
  void set_contract(const std::string& compute_id, std::int64_t revision) {
    nlohmann::ordered_json served{{"instanceId", kServedInstance},
                                  {"desiredRuntimeState", "started"},
                                  {"desiredStateRevision", revision}};
    nlohmann::ordered_json contract{{"protocolVersion", 1},
                                    {"instances", nlohmann::ordered_json::array({served})}};
    std::lock_guard lock(state_.mutex);
    if (registry_) {
      state_.instance_grants[kWorkInstance] = {
          compute_id, registry_->host(), kWorkRepository, std::nullopt, {}, {}, {}, false};
      contract["registryHost"] = registry_->host();
      contract["instances"].push_back(
          {{"instanceId", kWorkInstance},
           {"kind", "service"},
           {"desiredRuntimeState", "started"},
           {"desiredStateRevision", revision},
           {"workload", {{"ociReference", registry_->reference(kWorkRepository)}}}});
    }
    state_.runtime.contracts[compute_id] = std::move(contract);
  }

  // The workload's running container, as the engine lists it.
  std::string work_container() const {
    if (!registry_) return {};
    return trimmed(
        docker_cli({"ps", "-q", "--filter", "label=velkor.managed=true", "--filter", "status=running"})
            .output);
  }

  // Every session id with an "ended" event at the platform, and those whose last event is "started".
  std::pair<std::set<std::string>, std::set<std::string>> platform_sessions() {
    std::set<std::string> ended;
    std::map<std::string, std::string> last;
    std::lock_guard lock(state_.mutex);
    for (const auto& batch : state_.session_events.batches) {
      for (const auto& event : batch) {
        const auto id = event["sessionId"].get<std::string>();
        const auto kind = event["event"].get<std::string>();
        last[id] = kind;
        if (kind == "ended") ended.insert(id);
      }
    }
    std::set<std::string> open;
    for (const auto& [id, kind] : last) {
      if (kind != "ended") open.insert(id);
    }
    return {ended, open};
  }

  std::string engine_dir_;
  std::unique_ptr<TokenRegistry> registry_;
};

struct Slot {
  std::unique_ptr<E2eViewer> viewer;
  Clock::time_point next;  // when its viewer leaves
};

TEST_F(SoakBench, ViewersContractChangesAndContainerRestartsForAnHour) {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  std::printf("machine: %s, %u hardware threads, load average %.1f at the start; %d s\n",
              velkor::bench::machine_model().c_str(), std::thread::hardware_concurrency(), load, g_seconds);
  std::fflush(stdout);
  auto app =
      launch({}, {{"DOCKER_HOST", engine_dir_.empty() ? "" : "unix://" + engine_dir_ + "/docker.sock"}});
  ASSERT_TRUE(app) << app.error();
  const pid_t pid = app->pid();
  const auto main = window("Velkor");
  const auto indicator = window("Being viewed");
  ASSERT_FALSE(main.empty() || indicator.empty()) << app->read_log();
  ASSERT_TRUE(enrol_by_clicks(*app));
  ASSERT_TRUE(eventually([&] { return instance_running(); }, kAppWait, 200ms)) << app->read_log();
  const auto compute = enrolled();
  ASSERT_TRUE(compute);

  // The platform's own client, telling the daemon of each contract change.
  auto platform_user = nats_->new_user(std::chrono::system_clock::now() + std::chrono::hours(48));
  ASSERT_TRUE(platform_user) << platform_user.error();
  auto platform = nats_->connect_client(*platform_user);
  ASSERT_TRUE(platform);
  const std::string command_subject =
      compute_core::control_command_subject(compute->org_id, compute->compute_id);
  std::int64_t revision = 1;
  const auto change_contract = [&] {
    set_contract(compute->compute_id, ++revision);
    natsConnection_PublishString(platform->get(), command_subject.c_str(), "sync");
    natsConnection_FlushTimeout(platform->get(), 5000);
  };
  change_contract();
  if (registry_) {
    const bool up = eventually([&] { return !work_container().empty(); }, 120s, 1s);
    std::printf("workload container %s\n", up ? work_container().c_str() : "did not start within 120 s");
  }
  // The start's work settles before the clock starts.
  std::this_thread::sleep_for(20s);

  std::mt19937 random(20261227);
  std::uniform_int_distribution<int> rhythm_ms(5000, 15000);
  const auto start = Clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  const double mark_s = g_seconds >= 600 ? 300 : g_seconds / 4.0;
  std::vector<Slot> slots(2);
  // A viewer joins 5-15 s after the last join (later while two are viewing) and leaves 5-15 s after
  // its own join.
  auto next_join = start + std::chrono::milliseconds(rhythm_ms(random) / 5);
  std::vector<std::string> started_ids;
  int create_refused = 0, start_failed = 0, leave_unanswered = 0, with_video = 0;
  std::vector<Sample> samples, quiet;
  auto next_sample = start;
  auto next_contract = start + 60s;
  // Every mark (5 minutes in the hour), joins pause until both viewers have left and 5 s have passed:
  // a quiet moment's sample. Container restarts fall halfway between.
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(mark_s));
  auto next_restart = start + period / 2;
  auto next_quiet = start + period;
  bool draining = false;
  int contract_changes = 0, restarts = 0, restart_failures = 0;
  std::map<std::string, int> names_at_mark;
  std::map<std::string, int> fds_at_mark;
  const auto live = [&] {
    return static_cast<int>(std::ranges::count_if(slots, [](const Slot& s) { return s.viewer != nullptr; }));
  };
  Clock::time_point last_end = start;

  while (Clock::now() - start < std::chrono::seconds(g_seconds)) {
    const auto now = Clock::now();
    for (auto& slot : slots) {
      if (slot.viewer ? now < slot.next : (draining || now < next_join)) continue;
      if (!slot.viewer) {
        const std::string id = "sess-soak-" + std::to_string(started_ids.size() + 1);
        auto viewer = this->viewer(id, compute->compute_id);
        if (viewer) {
          viewer->send_create(grant(id, "user-1", "Ada Lovelace"));
          const auto created = viewer->create_reply();
          if (!created || !created->accepted()) {
            ++create_refused;
          } else {
            started_ids.push_back(id);
            if (!viewer->start()) ++start_failed;
            slot.viewer = std::move(viewer);
          }
        }
        next_join = now + std::chrono::milliseconds(rhythm_ms(random));
      } else {
        if (slot.viewer->peer().decoded_video_frames() > 0) ++with_video;
        if (!slot.viewer->leave()) ++leave_unanswered;
        slot.viewer.reset();
        last_end = Clock::now();
      }
      slot.next = Clock::now() + std::chrono::milliseconds(rhythm_ms(random));
    }
    for (auto& slot : slots) {
      if (slot.viewer) slot.viewer->relay_until([] { return true; });
    }
    if (now >= next_contract) {
      change_contract();
      ++contract_changes;
      next_contract += 60s;
    }
    if (now >= next_restart && registry_) {
      const auto container = work_container();
      if (container.empty() || !docker_cli({"restart", "-t", "5", container}).ok()) ++restart_failures;
      ++restarts;
      next_restart += period;
    }
    if (now >= next_quiet) draining = true;
    if (draining && live() == 0 && Clock::now() - last_end >= 5s) {
      quiet.push_back(sample_of(pid, elapsed(), 0));
      print_sample("quiet", quiet.back());
      if (names_at_mark.empty()) {
        names_at_mark = thread_names(pid);
        fds_at_mark = descriptor_kinds(pid);
      }
      draining = false;
      next_quiet += period;
      next_join = Clock::now() + std::chrono::milliseconds(rhythm_ms(random) / 5);
    }
    if (now >= next_sample) {
      samples.push_back(sample_of(pid, elapsed(), live()));
      print_sample("sample", samples.back());
      next_sample += 30s;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (auto& slot : slots) {
    if (!slot.viewer) continue;
    if (slot.viewer->peer().decoded_video_frames() > 0) ++with_video;
    if (!slot.viewer->leave()) ++leave_unanswered;
    slot.viewer.reset();
  }
  // Quiet at the end: the last session's end reported, the indicator gone.
  std::this_thread::sleep_for(15s);
  const Sample end = sample_of(pid, elapsed(), 0);
  const auto [ended, open] = platform_sessions();
  std::vector<std::string> without_end;
  for (const auto& id : started_ids) {
    if (!ended.contains(id)) without_end.push_back(id);
  }
  const bool indicator_gone = !viewable(indicator);

  ASSERT_FALSE(samples.empty());
  const Sample first = samples.front();
  const auto at_mark = std::ranges::find_if(samples, [&](const Sample& s) { return s.at_s >= mark_s; });
  ASSERT_NE(at_mark, samples.end());
  // The level: the first quiet moment, at the mark, once the first sessions made what stays made
  // (the pipelines' clocks and pools).
  ASSERT_FALSE(quiet.empty()) << "no quiet moment";
  const Sample level = quiet.front();
  const double growth = 100 * (end.rss_mib - at_mark->rss_mib) / at_mark->rss_mib;
  double peak_rss = 0;
  for (const auto& s : samples) peak_rss = std::max(peak_rss, s.rss_mib);

  std::printf(
      "\nsessions in all: %zu (create refused %d, start unanswered %d, leave unanswered %d, "
      "with video %d)\n",
      started_ids.size(), create_refused, start_failed, leave_unanswered, with_video);
  std::printf("contract changes: %d; container restarts: %d (%d failed)%s\n", contract_changes, restarts,
              restart_failures, registry_ ? "" : " - no container engine in this run");
  print_sample("start", first);
  print_sample("mark", *at_mark);
  print_sample("quiet at the mark", level);
  print_sample("end (quiet)", end);
  std::printf("  quiet moments: %zu; fds %zu..%zu, threads %zu..%zu\n", quiet.size(),
              quiet.empty() ? 0 : std::ranges::min(quiet, {}, &Sample::fds).fds,
              quiet.empty() ? 0 : std::ranges::max(quiet, {}, &Sample::fds).fds,
              quiet.empty() ? 0 : std::ranges::min(quiet, {}, &Sample::threads).threads,
              quiet.empty() ? 0 : std::ranges::max(quiet, {}, &Sample::threads).threads);
  std::printf("  rss at %.0f s %.1f MiB, at the end %.1f MiB: growth %.2f %% (peak %.1f MiB)\n",
              at_mark->at_s, at_mark->rss_mib, end.rss_mib, growth, peak_rss);
  print_counts("threads at the first quiet moment", names_at_mark);
  print_counts("threads at the end", thread_names(pid));
  print_counts("fds at the first quiet moment", fds_at_mark);
  print_counts("fds at the end", descriptor_kinds(pid));

  const bool enough = g_seconds < 3600 || started_ids.size() >= 300;
  const bool memory = growth <= 5;
  const bool fds_back = end.fds <= level.fds;
  const bool threads_back = end.threads <= level.threads;
  const bool all_ended = without_end.empty();
  const bool none_listed = open.empty() && indicator_gone;
  std::printf("\n  at least 300 sessions in the hour: %s\n", enough ? "met" : "MISSED");
  std::printf("  resident memory after the mark grows by at most 5 %%: %s (%.2f %%)\n",
              memory ? "met" : "MISSED", growth);
  std::printf("  descriptors back to their level (%zu): %s (%zu)\n", level.fds, fds_back ? "met" : "MISSED",
              end.fds);
  std::printf("  threads back to their level (%zu): %s (%zu)\n", level.threads,
              threads_back ? "met" : "MISSED", end.threads);
  std::printf("  every session ended at the platform: %s (%zu without an ended event)\n",
              all_ended ? "met" : "MISSED", without_end.size());
  std::printf("  none still listed: %s (%zu open at the platform, indicator %s)\n",
              none_listed ? "met" : "MISSED", open.size(), indicator_gone ? "gone" : "still shown");
  for (const auto& id : without_end) std::printf("    no ended event: %s\n", id.c_str());
  EXPECT_TRUE(all_ended && none_listed);
}

}  // namespace
}  // namespace velkor::testing

int main(int argc, char** argv) {
  return velkor::bench::run_in_netns(argc, argv, velkor::testing::g_seconds, 60);
}
