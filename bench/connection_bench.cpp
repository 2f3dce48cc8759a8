// Viewer connections end to end: the desktop capture task on a private 1920x1080 Xvfb showing a
// moving picture, with the latency stamp on, and viewer connections built and run as session start
// builds them (webrtcbin), each with headless Chromium as the viewer, signaling relayed in-process.
// Figures: start (the viewer's offer) to the first decoded frame in Chromium's page; frames encoded,
// received and decoded per second; the age of the latency stamp of every decoded frame as the page
// takes it (glass to glass less the screen grab and the display); the process's CPU against the
// plain capture-and-encode pipeline run on the same screen in the same run (at the preset's rate, and
// again at the rate the encoder was asked for in the first window), per second and per encoded
// frame; the encoder's target and output bitrate in each window; the CPU that each added viewer
// costs. With VELKOR_BWE_DEBUG set, the estimator's diagnostic line is printed once a second.
//
// The DTLS certificate is made before the first viewer, as host access makes it when serving starts;
// `--cold-certificate` leaves it to the first viewer's connection (the same-run comparison).
//
// `--rounds N` (N > 1) then alternates N - 1 more times a fresh viewer's window with the same-rate
// baseline's, each pair back to back, and prints the median of the pairs' ratios: the machine's
// speed drifts over a run by more than the figure's differences.
//
//   testing/netns/in-netns.sh velkor-connection-bench [--seconds 10] [--viewers 2] [--rounds 1]
//       [--cold-certificate]

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.h"
#include "capture_baseline.h"
#include "common/log.h"
#include "connection/client_signaling.h"
#include "desktop/capture_geometry.h"
#include "direct_viewer.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "server/connection/peer_connection.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/desktop_capture/latency_stamp.h"
#include "server/still_capture/still_latch.h"
#include "testing/chromium_viewer.h"
#include "testing/eventually.h"
#include "testing/netns.h"
#include "testing/scratch_dir.h"
#include "testing/xvfb_server.h"

namespace {

using namespace std::chrono_literals;
using velkor::bench::BenchViewer;
using velkor::bench::StartSteps;
namespace server = velkor::server;
namespace runtime = velkor::runtime;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kScreenWidth = 1920;
constexpr std::int32_t kScreenHeight = 1080;
constexpr std::uint64_t kFrameRate = 30;
// After each viewer's first frame, before a window: the encoder's rate and the viewer's jitter
// buffer have settled.
constexpr auto kWarmup = 3s;
// Every connection takes one port of this range, as session start gives them.
constexpr std::uint16_t kBenchPortFirst = 47200;
constexpr std::uint16_t kBenchPortLast = 47231;

// What one viewer saw over a window.
struct ViewerWindow {
  double decoded_fps = 0;
  double received_fps = 0;  // frames assembled from the packets, before Chromium's decoder
  std::vector<double> stamp_ages_ms;
  std::uint64_t unreadable = 0;
};

struct Window {
  double cpu_share = 0;  // the process's CPU seconds per second
  double encoded_fps = 0;
  double encoded_kbps = 0;  // the encoder's output
  // What the encoder was asked for (the lowest of the connections' requests), sampled every
  // kTargetSampleInterval: the mean of the target and the last peak.
  double target_kbps = 0;
  std::uint32_t peak_kbps = 0;
  std::vector<ViewerWindow> viewers;

  double cpu_ms_per_frame() const { return encoded_fps > 0 ? cpu_share * 1000 / encoded_fps : 0; }
};

constexpr auto kTargetSampleInterval = 100ms;

// `value` over `base`; 0 without a base.
double ratio_to(double value, double base) {
  return base > 0 ? value / base : 0.0;
}

Window measure_window(const server::connection_test::LiveServedDesktop& desktop,
                      std::vector<std::unique_ptr<BenchViewer>>& viewers, std::chrono::seconds length) {
  struct Before {
    velkor::testing::ChromiumVideo video;
    velkor::testing::ChromiumFrames frames;
  };
  std::vector<Before> before;
  for (auto& viewer : viewers)
    before.push_back({viewer->chromium().video(), viewer->chromium().frames_read()});
  const double cpu_before = velkor::bench::process_cpu_seconds();
  const std::uint64_t encoded_before = desktop.encoded_frames();
  const std::uint64_t bytes_before = desktop.encoded_bytes();
  Window window;
  double target_sum = 0;
  std::size_t target_samples = 0;
  const auto start = Clock::now();
  for (auto next = start + kTargetSampleInterval; next <= start + length; next += kTargetSampleInterval) {
    std::this_thread::sleep_until(next);
    if (const auto rate = desktop.arbiter()->lowest()) {
      target_sum += rate->target_kbps;
      ++target_samples;
      window.peak_kbps = rate->peak_kbps;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  window.cpu_share = (velkor::bench::process_cpu_seconds() - cpu_before) / seconds;
  window.encoded_fps = static_cast<double>(desktop.encoded_frames() - encoded_before) / seconds;
  window.encoded_kbps = static_cast<double>(desktop.encoded_bytes() - bytes_before) * 8 / 1000 / seconds;
  window.target_kbps = target_samples ? target_sum / static_cast<double>(target_samples) : 0;
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    const auto video = viewers[i]->chromium().video();
    const auto frames = viewers[i]->chromium().frames_read();
    ViewerWindow seen;
    const double stats_seconds = (video.stats_ms - before[i].video.stats_ms) / 1000;
    if (stats_seconds > 0) {
      seen.decoded_fps =
          static_cast<double>(video.frames_decoded - before[i].video.frames_decoded) / stats_seconds;
      seen.received_fps =
          static_cast<double>(video.frames_received - before[i].video.frames_received) / stats_seconds;
    }
    seen.stamp_ages_ms.assign(
        frames.stamp_ages_ms.begin() + static_cast<std::ptrdiff_t>(before[i].frames.stamp_ages_ms.size()),
        frames.stamp_ages_ms.end());
    seen.unreadable = frames.unreadable - before[i].frames.unreadable;
    window.viewers.push_back(std::move(seen));
  }
  return window;
}

// One viewer's window and the same-rate baseline's, back to back, `rounds` times after the first pair;
// prints each pair and the median ratio of all of them (`first_ratio` is the first pair's).
int alternate_rounds(runtime::Runtime& runtime, server::connection_test::LiveServedDesktop& desktop,
                     const velkor::bench::DirectViewerSetup& direct, const std::string& display,
                     const std::vector<std::string>& same_rate_properties, std::chrono::seconds window_length,
                     const velkor::testing::ScratchDir& dir, int rounds, double first_ratio) {
  std::vector<double> ratios{first_ratio};
  int status = 0;
  for (int round = 2; round <= rounds; ++round) {
    auto viewer = BenchViewer::connect(runtime, desktop, direct);
    if (!viewer) {
      std::fprintf(stderr, "round %d: %s\n", round, viewer.error().c_str());
      status = 1;
      break;
    }
    std::vector<std::unique_ptr<BenchViewer>> one;
    one.push_back(std::move(*viewer));
    std::this_thread::sleep_for(kWarmup);
    const Window window = measure_window(desktop, one, window_length);
    one.clear();
    const double idle_before = velkor::bench::process_cpu_seconds();
    const auto baseline =
        velkor::bench::run_baseline(display, same_rate_properties, kWarmup, window_length, dir);
    const double idle_share = (velkor::bench::process_cpu_seconds() - idle_before) /
                              static_cast<double>((kWarmup + window_length).count());
    const double ratio = ratio_to(window.cpu_ms_per_frame(), baseline.cpu_ms_per_frame);
    ratios.push_back(ratio);
    std::printf(
        "\nround %d: one viewer %.1f frames/s, %.1f %%, %.1f ms CPU per encoded frame; same-rate baseline "
        "%.1f "
        "frames/s, %.1f %%, %.1f ms; %.2f x (the sender meanwhile %.1f %%)",
        round, window.encoded_fps, window.cpu_share * 100, window.cpu_ms_per_frame(), baseline.fps,
        baseline.cpu_share * 100, baseline.cpu_ms_per_frame, ratio, idle_share * 100);
    std::fflush(stdout);
  }
  std::printf("\none viewer against the same-rate baseline, median of %zu pairs: %.2f x", ratios.size(),
              velkor::bench::percentile(ratios, 0.50));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds window_length = 10s;
  std::size_t viewer_count = 2;
  bool cold_certificate = false;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--cold-certificate") cold_certificate = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--seconds")
      window_length = std::chrono::seconds(std::max(2, std::atoi(argv[i + 1])));
    if (std::string_view(argv[i]) == "--viewers")
      viewer_count = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    if (std::string_view(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (velkor::testing::netns_addresses().empty()) {
    std::fprintf(stderr, "run this in a network namespace: testing/netns/in-netns.sh %s\n", argv[0]);
    return 1;
  }
  gst_init(&argc, &argv);
  // Standard output only; VELKOR_BWE_DEBUG admits the estimator's diagnostic line, as in the agent.
  (void)velkor::common::init_logging({});
  setenv(server::kLatencyStampVariable, "1", 1);
  // Warnings stay; progress lines would bury the table.
  velkor::common::logger(server::kDesktopCaptureTarget)->set_level(spdlog::level::warn);
  velkor::common::logger(server::kLatencyStampTarget)->set_level(spdlog::level::warn);
  auto dir = velkor::testing::ScratchDir::create("connection-bench");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return 1;
  }
  auto xvfb = velkor::testing::XvfbServer::start(kScreenWidth, kScreenHeight);
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  auto painter = velkor::bench::start_moving_picture((*xvfb)->display(), kScreenWidth, kScreenHeight, *dir);
  if (!painter) {
    std::fprintf(stderr, "painter did not start: %s\n", painter.error().c_str());
    return 1;
  }
  std::printf("machine: %s; load average %.1f at the start; %llds windows after %llds warm-ups\n\n",
              velkor::bench::machine_model().c_str(), velkor::bench::load_average(),
              static_cast<long long>(window_length.count()), static_cast<long long>(kWarmup.count()));

  // The baseline first, alone on the screen.
  const auto baseline = velkor::bench::run_baseline(
      (*xvfb)->display(),
      velkor::bench::preset_properties(server::encoder_preset(server::EncoderConf::kOpenh264)), kWarmup,
      window_length, *dir);
  std::printf(
      "baseline (plain capture and encode, same screen): %.1f frames/s, %.1f %% of one core, %.1f ms CPU "
      "per frame\n  %s\n\n",
      baseline.fps, baseline.cpu_share * 100, baseline.cpu_ms_per_frame, baseline.command.c_str());
  std::fflush(stdout);

  runtime::Runtime runtime;
  runtime::CancellationToken cancel;
  // Capture stamps its frames itself: VELKOR_LATENCY_STAMP is set above.
  server::connection_test::LiveServedDesktop desktop(runtime, cancel, kScreenWidth, kScreenHeight);
  // What host access does when serving starts, before any viewer comes: the DTLS certificate is made.
  // `--cold-certificate` leaves it to the first viewer, as before.
  if (!cold_certificate) server::prepare_dtls_certificate();
  const velkor::bench::DirectViewerSetup direct{
      .port_first = kBenchPortFirst,
      .port_last = kBenchPortLast,
      .pixel_rate = static_cast<std::uint64_t>(kScreenWidth) * kScreenHeight * kFrameRate};
  std::printf(
      "| viewers | start to first decoded frame (offer / built / answered / connected) | encoded "
      "frames/s | encoder target (output) kbit/s | decoded (received) frames/s, each viewer | stamp age "
      "p50 / p90 (frames read, unread) | sender CPU, %% of one core | ratio to baseline | ms CPU per "
      "encoded frame (ratio to baseline's) |\n|---|---|---|---|---|---|---|---|---|\n");
  std::vector<std::unique_ptr<BenchViewer>> viewers;
  double previous_cpu = 0;
  std::vector<double> added_cpu;
  std::optional<Window> first_window;
  int status = 0;
  for (std::size_t count = 1; count <= viewer_count; ++count) {
    auto viewer = BenchViewer::connect(runtime, desktop, direct);
    if (!viewer) {
      std::fprintf(stderr, "viewer %zu: %s\n", count, viewer.error().c_str());
      status = 1;
      break;
    }
    viewers.push_back(std::move(*viewer));
    std::this_thread::sleep_for(kWarmup);
    const Window window = measure_window(desktop, viewers, window_length);
    const StartSteps steps = viewers.back()->steps();
    std::string fps;
    for (const auto& seen : window.viewers) {
      char one[48];
      std::snprintf(one, sizeof one, "%s%.1f (%.1f)", fps.empty() ? "" : ", ", seen.decoded_fps,
                    seen.received_fps);
      fps += one;
    }
    const ViewerWindow& first = window.viewers.front();
    std::printf(
        "| %zu | %.0f ms (%.0f / %.0f / %.0f / %.0f) | %.1f | %.0f (%.0f) | %s | %.1f / %.1f ms (%zu, %llu) "
        "| %.1f %% | %.2f | %.1f ms (%.2f) |\n",
        count, steps.first_frame_ms, steps.offer_ms, steps.built_ms, steps.answered_ms, steps.connected_ms,
        window.encoded_fps, window.target_kbps, window.encoded_kbps, fps.c_str(),
        velkor::bench::percentile(first.stamp_ages_ms, 0.50),
        velkor::bench::percentile(first.stamp_ages_ms, 0.90), first.stamp_ages_ms.size(),
        static_cast<unsigned long long>(first.unreadable), window.cpu_share * 100,
        ratio_to(window.cpu_share, baseline.cpu_share), window.cpu_ms_per_frame(),
        ratio_to(window.cpu_ms_per_frame(), baseline.cpu_ms_per_frame));
    std::fflush(stdout);
    if (!first_window) first_window = window;
    if (count > 1) added_cpu.push_back(window.cpu_share - previous_cpu);
    previous_cpu = window.cpu_share;
  }
  for (std::size_t i = 0; i < added_cpu.size(); ++i) {
    std::printf("\nviewer %zu added %.1f %% of one core to the sender", i + 2, added_cpu[i] * 100);
  }
  viewers.clear();
  // The second baseline, once the viewers are gone: the plain pipeline at the rate (and peak) the
  // encoder was asked for in the first window, so that both sides skip the frames that rate costs.
  if (first_window && first_window->target_kbps > 0) {
    const auto same_rate_properties = velkor::bench::preset_properties(
        server::encoder_preset(server::EncoderConf::kOpenh264),
        static_cast<std::uint32_t>(first_window->target_kbps + 0.5), first_window->peak_kbps);
    const auto same_rate =
        velkor::bench::run_baseline((*xvfb)->display(), same_rate_properties, kWarmup, window_length, *dir);
    const double same_rate_ratio = ratio_to(first_window->cpu_ms_per_frame(), same_rate.cpu_ms_per_frame);
    std::printf(
        "\n\nbaseline at the first window's encoder rate (%.0f kbit/s, peak %u kbit/s): %.1f frames/s, %.1f "
        "%% of one core, %.1f ms CPU per frame\n  %s\none viewer: %.1f ms CPU per encoded frame, %.2f x the "
        "preset-rate baseline's, %.2f x the same-rate baseline's",
        first_window->target_kbps, first_window->peak_kbps, same_rate.fps, same_rate.cpu_share * 100,
        same_rate.cpu_ms_per_frame, same_rate.command.c_str(), first_window->cpu_ms_per_frame(),
        ratio_to(first_window->cpu_ms_per_frame(), baseline.cpu_ms_per_frame), same_rate_ratio);
    std::fflush(stdout);
    if (rounds > 1 && status == 0) {
      status = alternate_rounds(runtime, desktop, direct, (*xvfb)->display(), same_rate_properties,
                                window_length, *dir, rounds, same_rate_ratio);
    }
  }
  cancel.cancel();
  painter->stop();
  std::printf("\nload average %.1f at the end\n", velkor::bench::load_average());
  return status;
}
