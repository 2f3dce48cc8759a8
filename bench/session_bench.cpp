// Viewer sessions end to end through the real signaling handlers, in a network namespace: a private
// 1920x1080 Xvfb showing a moving picture with live desktop capture, nats-server, the platform
// simulator's key set, the real session-grant authenticator, a consent gate that admits at once, the
// session hub, controller and handlers (the session tests' rig, compiled in), and headless Chromium
// as each viewer with its signaling relayed over NATS on the real subjects.
// Figures: start (the viewer's offer) to the first decoded frame in Chromium's page, against the same
// through a connection made directly without signaling (the connection benchmark's viewer) in the same
// run; then sessions added one at a time while they all stream: the process's resident memory and CPU
// and what each added viewer costs, until the viewers' frame rate drops, a session fails to start, the
// port range is used up or --sessions is reached.
//
//   testing/netns/in-netns.sh velkor-session-bench [--runs 5] [--sessions 6] [--seconds 5]

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "capture_baseline.h"
#include "common/log.h"
#include "direct_viewer.h"
#include "nats_signaling/session_e2e_rig.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/nats_signaling/session_create.h"
#include "server/nats_signaling/session_messages.h"
#include "server/nats_signaling/session_start.h"
#include "testing/netns.h"

namespace {

using namespace std::chrono_literals;
namespace server = velkor::server;
namespace e2e = velkor::server::e2e_testing;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kSessionBenchWidth = 1920;
constexpr std::int32_t kSessionBenchHeight = 1080;
constexpr std::uint64_t kSessionBenchRate = 30;
// The direct baseline's ports, apart from the served desktop's range.
constexpr std::uint16_t kDirectPortFirst = 47200;
constexpr std::uint16_t kDirectPortLast = 47231;
// After a viewer's first frame, before a window: the encoder's rate and the viewer have settled.
constexpr auto kSessionBenchWarmup = 3s;
// A viewer decoding fewer frames a second than this is starved: the machine is full.
constexpr double kStarvedFps = 0.8 * kSessionBenchRate;

std::int64_t session_bench_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One session through the handlers: created with a fresh grant, the page open, then timed from the
// offer to the page's first decoded frame.
struct TimedSession {
  std::unique_ptr<e2e::ChromiumSession> session;
  double create_ms = 0;
  double first_frame_ms = 0;
};

std::expected<TimedSession, std::string> open_session(e2e::SessionE2eRig& rig, const std::string& id) {
  TimedSession timed{.session = std::make_unique<e2e::ChromiumSession>(rig, id)};
  const std::string grant = rig.mint_grant(id);
  const auto create_start = Clock::now();
  auto created = timed.session->create(grant);
  timed.create_ms = velkor::bench::ms_since(create_start);
  if (!created) return std::unexpected(created.error());
  if (!created->accepted()) return std::unexpected("refused: " + created->error());
  if (auto opened = timed.session->open_page(); !opened) return std::unexpected(opened.error());
  const std::int64_t start_unix_ms = session_bench_unix_ms();
  auto started = timed.session->send_start(true);
  if (!started) return std::unexpected(started.error());
  auto* chromium = timed.session->chromium();
  if (!timed.session->relay_until([&] { return chromium->frames_read().first_unix_ms.has_value(); })) {
    return std::unexpected("Chromium decoded no frame (connection " + chromium->connection_state() + ")\n" +
                           chromium->log());
  }
  timed.first_frame_ms = static_cast<double>(*chromium->frames_read().first_unix_ms - start_unix_ms);
  return timed;
}

// Keeps every session's relay going for `length`.
void relay_all(std::vector<TimedSession>& sessions, std::chrono::milliseconds length) {
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    for (auto& timed : sessions) timed.session->relay_once(1ms);
    std::this_thread::sleep_for(20ms);
  }
}

struct LoadWindow {
  double cpu_share = 0;
  double rss_mib = 0;
  double slowest_fps = 0;
};

LoadWindow measure_sessions(std::vector<TimedSession>& sessions, std::chrono::seconds length) {
  std::vector<velkor::testing::ChromiumVideo> before;
  for (auto& timed : sessions) before.push_back(timed.session->chromium()->video());
  const double cpu_before = velkor::bench::process_cpu_seconds();
  const auto start = Clock::now();
  relay_all(sessions, length);
  LoadWindow window;
  window.cpu_share = (velkor::bench::process_cpu_seconds() - cpu_before) /
                     std::chrono::duration<double>(Clock::now() - start).count();
  window.rss_mib = velkor::bench::process_rss_mib();
  window.slowest_fps = 1e9;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto video = sessions[i].session->chromium()->video();
    const double seconds = (video.stats_ms - before[i].stats_ms) / 1000;
    const double fps =
        seconds > 0 ? static_cast<double>(video.frames_decoded - before[i].frames_decoded) / seconds : 0;
    window.slowest_fps = std::min(window.slowest_fps, fps);
  }
  return window;
}

int run_session_bench(int runs, std::size_t max_sessions, std::chrono::seconds window_length) {
  e2e::SessionE2eRig rig(server::SignalingHandlers{.create = server::handle_session_create,
                                                   .start = server::handle_session_start,
                                                   .messages = server::handle_session_messages},
                         kSessionBenchWidth, kSessionBenchHeight);
  const std::size_t port_count = e2e::kE2ePortLast - e2e::kE2ePortFirst + 1;
  std::printf(
      "machine: %s, %u hardware threads; load average %.1f at the start; screen %dx%d; %llds windows after "
      "%llds warm-ups\n\n",
      velkor::bench::machine_model().c_str(), std::thread::hardware_concurrency(),
      velkor::bench::load_average(), kSessionBenchWidth, kSessionBenchHeight,
      static_cast<long long>(window_length.count()), static_cast<long long>(kSessionBenchWarmup.count()));

  // Start to first decoded frame, the direct baseline and the session alternating.
  const velkor::bench::DirectViewerSetup direct{
      .port_first = kDirectPortFirst,
      .port_last = kDirectPortLast,
      .pixel_rate = static_cast<std::uint64_t>(kSessionBenchWidth) * kSessionBenchHeight * kSessionBenchRate};
  std::vector<double> direct_ms;
  std::vector<double> session_ms;
  std::vector<double> create_ms;
  std::printf(
      "| run | direct: offer to first frame (offer / built / answered / connected) | session: create to "
      "reply | "
      "session: offer to first frame |\n|---|---|---|---|\n");
  for (int run = 1; run <= runs; ++run) {
    auto viewer = velkor::bench::BenchViewer::connect(rig.runtime, *rig.desktop, direct);
    if (!viewer) {
      std::fprintf(stderr, "direct viewer %d: %s\n", run, viewer.error().c_str());
      return 1;
    }
    const auto steps = (*viewer)->steps();
    viewer->reset();
    auto timed = open_session(rig, "bench-start-" + std::to_string(run));
    if (!timed) {
      std::fprintf(stderr, "session %d: %s\n", run, timed.error().c_str());
      return 1;
    }
    (void)timed->session->remove();
    timed->session->close_page();
    std::printf("| %d | %.0f ms (%.0f / %.0f / %.0f / %.0f) | %.1f ms | %.0f ms |\n", run,
                steps.first_frame_ms, steps.offer_ms, steps.built_ms, steps.answered_ms, steps.connected_ms,
                timed->create_ms, timed->first_frame_ms);
    std::fflush(stdout);
    direct_ms.push_back(steps.first_frame_ms);
    session_ms.push_back(timed->first_frame_ms);
    create_ms.push_back(timed->create_ms);
    std::this_thread::sleep_for(1s);
  }
  std::printf(
      "\nstart to first decoded frame p50 / p90: session %.0f / %.0f ms, direct baseline %.0f / %.0f ms; "
      "create to reply p50 %.1f ms\n\n",
      velkor::bench::percentile(session_ms, 0.5), velkor::bench::percentile(session_ms, 0.9),
      velkor::bench::percentile(direct_ms, 0.5), velkor::bench::percentile(direct_ms, 0.9),
      velkor::bench::percentile(create_ms, 0.5));

  // Sessions added one at a time, all streaming.
  std::this_thread::sleep_for(kSessionBenchWarmup);
  const double idle_rss = velkor::bench::process_rss_mib();
  std::printf("resident memory with no viewer: %.0f MiB\n\n", idle_rss);
  std::printf(
      "| sessions | start to first frame | resident memory | added by this viewer | process CPU, %% of one "
      "core | added by this viewer | slowest viewer, decoded frames/s |\n|---|---|---|---|---|---|---|\n");
  std::vector<TimedSession> sessions;
  double previous_rss = idle_rss;
  double previous_cpu = 0;
  double first_cpu = 0;
  std::vector<double> added_rss;
  std::vector<double> added_cpu;
  std::string stop_reason = "--sessions reached";
  for (std::size_t count = 1; count <= max_sessions; ++count) {
    if (count > port_count) {
      stop_reason = "the port range is used up";
      break;
    }
    auto timed = open_session(rig, "bench-load-" + std::to_string(count));
    if (!timed) {
      std::fprintf(stderr, "session %zu: %s\n", count, timed.error().c_str());
      stop_reason = "a session did not start";
      break;
    }
    const double first_frame_ms = timed->first_frame_ms;
    sessions.push_back(std::move(*timed));
    relay_all(sessions, kSessionBenchWarmup);
    const LoadWindow window = measure_sessions(sessions, window_length);
    std::printf("| %zu | %.0f ms | %.0f MiB | %.1f MiB | %.1f %% | %.1f %% | %.1f |\n", count, first_frame_ms,
                window.rss_mib, window.rss_mib - previous_rss, window.cpu_share * 100,
                (window.cpu_share - previous_cpu) * 100, window.slowest_fps);
    std::fflush(stdout);
    if (count == 1) first_cpu = window.cpu_share;
    if (count > 1) {
      added_rss.push_back(window.rss_mib - previous_rss);
      added_cpu.push_back(window.cpu_share - previous_cpu);
    }
    previous_rss = window.rss_mib;
    previous_cpu = window.cpu_share;
    if (window.slowest_fps < kStarvedFps) {
      stop_reason = "a viewer's frame rate dropped below " + std::to_string(static_cast<int>(kStarvedFps));
      break;
    }
  }
  if (!added_rss.empty()) {
    const double rss = velkor::bench::median(added_rss);
    const double cpu = velkor::bench::median(added_cpu);
    const double cores = static_cast<double>(std::thread::hardware_concurrency());
    std::printf(
        "\nper added viewer (median, viewers 2 on): %.1f MiB resident, %.1f %% of one core; the host's side "
        "alone would fill %u hardware threads at about %.0f sessions, the port range allows %zu\n",
        rss, cpu * 100, std::thread::hardware_concurrency(), cpu > 0 ? 1 + (cores - first_cpu) / cpu : 0.0,
        port_count);
  }
  std::printf("stopped at %zu sessions: %s\n", sessions.size(), stop_reason.c_str());
  for (auto& timed : sessions) (void)timed.session->remove();
  sessions.clear();
  std::printf("load average %.1f at the end\n", velkor::bench::load_average());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::size_t max_sessions = 6;
  std::chrono::seconds window_length = 5s;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--sessions") max_sessions = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    if (flag == "--seconds") window_length = std::chrono::seconds(std::max(2, std::atoi(argv[i + 1])));
  }
  if (velkor::testing::netns_addresses().size() < 2) {
    std::fprintf(stderr, "run this in a network namespace: testing/netns/in-netns.sh %s\n", argv[0]);
    return 1;
  }
  gst_init(&argc, &argv);
  // Warnings stay; progress lines would bury the tables.
  for (const auto target :
       {server::kDesktopCaptureTarget, server::kNatsSignalingLogTarget, server::kSessionLogTarget,
        server::kSessionHubLogTarget, std::string_view("velkor_server::connection")}) {
    velkor::common::logger(target)->set_level(spdlog::level::warn);
  }
  try {
    return run_session_bench(runs, max_sessions, window_length);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
