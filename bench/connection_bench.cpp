// Viewer connections end to end: the desktop capture task on a private 1920x1080 Xvfb showing a
// moving picture, with the latency stamp on, and viewer connections built and run as session start
// builds them (webrtcbin), each with headless Chromium as the viewer, signaling relayed in-process.
// Figures: start (the viewer's offer) to the first decoded frame in Chromium's page; frames encoded,
// received and decoded per second; the age of the latency stamp of every decoded frame as the page
// takes it (glass to glass less the screen grab and the display); the process's CPU against the
// plain capture-and-encode pipeline run on the same screen in the same run; the CPU that each added
// viewer costs.
//
//   testing/netns/in-netns.sh velkor-connection-bench [--seconds 10] [--viewers 2]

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
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "server/connection/peer_connection.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/display_state/latency_stamp.h"
#include "server/still_capture/still_latch.h"
#include "testing/chromium_viewer.h"
#include "testing/eventually.h"
#include "testing/netns.h"
#include "testing/scratch_dir.h"
#include "testing/xvfb_server.h"

namespace {

using namespace std::chrono_literals;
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
// How often the session side's relay runs while a viewer connects, and once it streams.
constexpr auto kConnectingRelayInterval = 2ms;
constexpr auto kStreamingRelayInterval = 50ms;
constexpr auto kFirstFrameDeadline = 30s;

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

velkor::desktop::CaptureGeometry whole_screen() {
  velkor::desktop::CaptureGeometry geometry;
  geometry.scale = 1.0;
  geometry.capture_width = kScreenWidth;
  geometry.capture_height = kScreenHeight;
  geometry.monitor_width = kScreenWidth;
  geometry.monitor_height = kScreenHeight;
  return geometry;
}

template <class T>
struct BenchChannel {
  explicit BenchChannel(std::size_t capacity) : BenchChannel(runtime::make_channel<T>(capacity)) {}
  explicit BenchChannel(std::pair<runtime::Sender<T>, runtime::Receiver<T>> made)
      : tx(std::move(made.first)), rx(std::move(made.second)) {}
  runtime::Sender<T> tx;
  runtime::Receiver<T> rx;
};

// The served desktop: the capture task on the bench's screen with the handles every connection
// shares, and the session side's chores for it (capture's other queues drained, cursor requests
// answered without a cursor, the encoded frames counted) on a thread of their own.
class ServedDesktop {
 public:
  ServedDesktop(runtime::Runtime& runtime, const runtime::CancellationToken& cancel) : runtime_(runtime) {
    auto [geometry_tx, geometry_rx] = runtime::make_watch(whole_screen());
    geometry_.emplace(std::move(geometry_tx));
    server::DesktopCaptureSetup setup{
        .token = cancel,
        .frames = video_,
        .commands = std::move(desktop_.rx),
        .latch = std::make_shared<server::StillLatch>(),
        .viewer_count = viewer_count_,
        .geometry = std::move(geometry_rx),
        .blocking = &runtime.blocking(),
        .screen = velkor::platform::ScreenSource::create(),
        .clock = std::make_shared<runtime::SystemClock>(),
        .queue_pad_hook = [](GstPad* pad) { server::install_latency_stamp(pad); }};
    capture_ = boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                     server::run_desktop_capture(std::move(setup)), boost::asio::use_future);
    arbiter_ = server::BitrateArbiter::create(desktop_.tx, runtime.executor());
    chores_ = std::thread([this] {
      while (!stop_.load()) {
        while (input_.rx.try_recv()) {
        }
        while (clipboard_.rx.try_recv()) {
        }
        while (auto request = cursor_requests_.rx.try_recv()) (void)request->send(std::nullopt);
        count_encoded();
        std::this_thread::sleep_for(kStreamingRelayInterval);
      }
    });
  }
  ServedDesktop(const ServedDesktop&) = delete;
  ServedDesktop& operator=(const ServedDesktop&) = delete;
  ~ServedDesktop() {
    stop_ = true;
    chores_.join();
    if (capture_.valid()) capture_.wait_for(30s);
  }

  server::CaptureHandles handles() const {
    return server::CaptureHandles{.input_commands = input_.tx,
                                  .video_frames = video_,
                                  .desktop_commands = desktop_.tx,
                                  .viewer_count = viewer_count_,
                                  .audio_frames = audio_,
                                  .cursor_updates = cursors_,
                                  .cursor_requests = cursor_requests_.tx,
                                  .clipboard_updates = clipboard_updates_,
                                  .clipboard_commands = clipboard_.tx,
                                  .still_latch = nullptr};
  }
  const std::shared_ptr<server::BitrateArbiter>& arbiter() const { return arbiter_; }
  // Frames the encoder gave the viewers' writers so far.
  std::uint64_t encoded_frames() const { return encoded_frames_.load(); }
  runtime::WatchReceiver<std::optional<server::DisplayState>> display_state() const { return display_.subscribe(); }

 private:
  void count_encoded() {
    for (;;) {
      auto frame = encoded_rx_.try_recv();
      if (frame) {
        ++encoded_frames_;
      } else if (const auto* lag = std::get_if<runtime::Lagged>(&frame.error())) {
        encoded_frames_ += lag->count;
      } else {
        return;
      }
    }
  }

  runtime::Runtime& runtime_;
  BenchChannel<server::DesktopCaptureMsg> desktop_{server::kDesktopCaptureCommandCapacity};
  BenchChannel<server::InputCommand> input_{server::kInputQueueCapacity};
  BenchChannel<server::CursorRequest> cursor_requests_{server::kCursorRequestCapacity};
  BenchChannel<server::ClipboardCommand> clipboard_{4};
  runtime::BroadcastSender<server::EncodedFrame> video_ =
      runtime::make_broadcast<server::EncodedFrame>(server::kEncodedFrameCapacity).first;
  runtime::BroadcastSender<server::AudioFrame> audio_ = runtime::make_broadcast<server::AudioFrame>(8).first;
  runtime::BroadcastSender<server::CursorData> cursors_ =
      runtime::make_broadcast<server::CursorData>(server::kCursorBroadcastCapacity).first;
  runtime::BroadcastSender<velkor::remote_desktop::v1::ClipboardData> clipboard_updates_ =
      runtime::make_broadcast<velkor::remote_desktop::v1::ClipboardData>(4).first;
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewer_count_ =
      std::make_shared<runtime::WatchSender<std::uint64_t>>(runtime::make_watch<std::uint64_t>(0).first);
  runtime::WatchSender<std::optional<server::DisplayState>> display_ =
      runtime::make_watch<std::optional<server::DisplayState>>(std::nullopt).first;
  std::optional<runtime::WatchSender<velkor::desktop::CaptureGeometry>> geometry_;
  std::shared_ptr<server::BitrateArbiter> arbiter_;
  std::future<std::expected<void, std::string>> capture_;
  runtime::BroadcastReceiver<server::EncodedFrame> encoded_rx_ = video_.subscribe();
  std::atomic<std::uint64_t> encoded_frames_{0};
  std::atomic<bool> stop_{false};
  std::thread chores_;
};

// When a viewer's start reached each step, in ms from its start.
struct StartSteps {
  double offer_ms = 0;      // Chromium's offer made
  double built_ms = 0;      // the connection built
  double answered_ms = 0;   // the answer set at the viewer
  double connected_ms = 0;  // the viewer's connection state "connected"
  double first_frame_ms = 0;
};

server::ConnectionContext bench_context(const ServedDesktop& desktop, const runtime::CancellationToken& cancel,
                                        runtime::Sender<server::SessionCommand> commands) {
  return server::ConnectionContext{.session_id = "bench",
                                   .ice_servers = {},
                                   .nat_one_to_one = std::nullopt,
                                   .udp_port_first = kBenchPortFirst,
                                   .udp_port_last = kBenchPortLast,
                                   .cancel = cancel,
                                   .commands = std::move(commands),
                                   .capture = desktop.handles(),
                                   .arbiter = desktop.arbiter(),
                                   .encoder_name = "openh264enc",
                                   .display_state = desktop.display_state(),
                                   .pixel_rate = static_cast<std::uint64_t>(kScreenWidth) * kScreenHeight * kFrameRate,
                                   .codec = 1,
                                   .input_allowed = true,
                                   .clipboard_allowed = true};
}

using Building = std::expected<server::BuiltConnection, std::string>;

// The construction as session start runs it, its result handed to a thread outside the runtime.
boost::asio::awaitable<void> build_connection(server::ConnectionContext context,
                                              server::ConnectionEnvironment environment,
                                              std::shared_ptr<std::promise<Building>> done) {
  auto built = co_await server::create_peer_connection(std::move(context), std::move(environment));
  done->set_value(std::move(built));
}

// One viewer: Chromium, its connection on the bench's runtime, and the session side's relay of their
// signaling on a thread of its own until the viewer goes.
class BenchViewer {
 public:
  // Starts Chromium, has it offer, builds and runs the connection and relays until Chromium's page
  // has its first decoded frame.
  static std::expected<std::unique_ptr<BenchViewer>, std::string> connect(runtime::Runtime& runtime,
                                                                          const ServedDesktop& desktop) {
    auto chromium = velkor::testing::ChromiumViewer::start();
    if (!chromium) return std::unexpected("Chromium did not start: " + chromium.error());
    std::unique_ptr<BenchViewer> viewer(new BenchViewer(std::move(*chromium)));
    if (auto started = viewer->start(runtime, desktop); !started) return std::unexpected(started.error());
    return viewer;
  }
  BenchViewer(const BenchViewer&) = delete;
  BenchViewer& operator=(const BenchViewer&) = delete;
  ~BenchViewer() {
    cancel_.cancel();
    if (connection_.valid() && connection_.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "a connection did not end within 30 s\n");
    }
    stop_ = true;
    if (relay_.joinable()) relay_.join();
  }

  StartSteps steps() {
    std::lock_guard lock(steps_mu_);
    return steps_;
  }
  velkor::testing::ChromiumViewer& chromium() { return *chromium_; }

 private:
  explicit BenchViewer(std::unique_ptr<velkor::testing::ChromiumViewer> chromium)
      : chromium_(std::move(chromium)) {}

  std::expected<void, std::string> start(runtime::Runtime& runtime, const ServedDesktop& desktop) {
    const auto start = Clock::now();
    const std::int64_t start_unix_ms = unix_ms_now();
    auto offer = chromium_->offer({}, true);
    if (!offer) return std::unexpected("no offer: " + offer.error());
    {
      std::lock_guard lock(steps_mu_);
      steps_.offer_ms = velkor::bench::ms_since(start);
    }

    const server::ConnectionEnvironment environment{
        .executor = runtime.executor(),
        .clock = std::make_shared<runtime::SystemClock>(),
        .peer_factory = server::webrtcbin_peer_factory(runtime.executor(), runtime.blocking())};
    auto done = std::make_shared<std::promise<Building>>();
    auto building = done->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                          build_connection(bench_context(desktop, cancel_, commands_.tx), environment, done),
                          boost::asio::detached);
    if (building.wait_for(30s) != std::future_status::ready) return std::unexpected("the connection was not built");
    auto built = building.get();
    if (!built) return std::unexpected("the connection was not built: " + built.error());
    {
      std::lock_guard lock(steps_mu_);
      steps_.built_ms = velkor::bench::ms_since(start);
    }
    signals_.emplace(built->connection.client_signal_tx);
    encoder_notices_.emplace(std::move(built->encoder_notices));
    connection_ = boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                       server::run_connection(std::move(built->connection)), boost::asio::use_future);
    if (!signals_->try_send(server::ClientSignal{server::client_signal::Offer{offer->json}})) {
      return std::unexpected("the offer was not taken");
    }

    relay_ = std::thread([this, start] {
      while (!stop_.load()) {
        relay(start);
        const bool connecting = !chromium_->frames_read().first_unix_ms.has_value();
        std::this_thread::sleep_for(connecting ? kConnectingRelayInterval : kStreamingRelayInterval);
      }
    });
    if (!velkor::testing::eventually([&] { return chromium_->frames_read().first_unix_ms.has_value(); },
                                     kFirstFrameDeadline)) {
      return std::unexpected("Chromium decoded no frame (connection " + chromium_->connection_state() + ", " +
                             std::to_string(chromium_->video().frames_decoded) + " frames in its statistics)\n" +
                             chromium_->log());
    }
    std::lock_guard lock(steps_mu_);
    steps_.first_frame_ms = static_cast<double>(*chromium_->frames_read().first_unix_ms - start_unix_ms);
    return {};
  }

  // One round of the session side: the connection's answer and candidates to Chromium, Chromium's
  // candidates to the connection.
  void relay(Clock::time_point start) {
    while (auto command = commands_.rx.try_recv()) {
      if (auto* answer = std::get_if<server::session_command::Answer>(&*command)) {
        auto parsed = server::parse_session_description(answer->sdp);
        auto accepted = parsed ? chromium_->set_answer(parsed->sdp)
                               : std::expected<void, std::string>(std::unexpected(parsed.error()));
        if (!accepted) std::fprintf(stderr, "the answer was refused: %s\n", accepted.error().c_str());
        std::lock_guard lock(steps_mu_);
        steps_.answered_ms = velkor::bench::ms_since(start);
      } else if (auto* ice = std::get_if<server::session_command::LocalIce>(&*command); ice && ice->candidate) {
        auto candidate = server::parse_ice_candidate(*ice->candidate);
        if (!candidate) continue;
        (void)chromium_->add_candidate(velkor::testing::ChromiumCandidate{.candidate = candidate->candidate,
                                                                          .sdp_mid = candidate->sdp_mid,
                                                                          .sdp_mline_index =
                                                                              candidate->sdp_mline_index});
      }
    }
    for (const auto& candidate : chromium_->take_candidates()) {
      const velkor::server::webrtc::IceCandidateInit init{.candidate = candidate.candidate,
                                                          .sdp_mid = candidate.sdp_mid,
                                                          .sdp_mline_index = candidate.sdp_mline_index};
      (void)signals_->try_send(server::ClientSignal{server::client_signal::RemoteIce{server::write_ice_candidate(init)}});
    }
    if (chromium_->connection_state() == "connected") {
      std::lock_guard lock(steps_mu_);
      if (steps_.connected_ms == 0) steps_.connected_ms = velkor::bench::ms_since(start);
    }
  }

  std::unique_ptr<velkor::testing::ChromiumViewer> chromium_;
  runtime::CancellationToken cancel_;
  BenchChannel<server::SessionCommand> commands_{server::kSessionCommandCapacity};
  std::optional<runtime::Sender<server::ClientSignal>> signals_;
  // Held as session start holds it: the connection's controller follows encoder changes through it.
  std::optional<runtime::Sender<server::QualityReset>> encoder_notices_;
  std::future<void> connection_;
  // Written by the relay thread too.
  std::mutex steps_mu_;
  StartSteps steps_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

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
  std::vector<ViewerWindow> viewers;
};

Window measure_window(const ServedDesktop& desktop, std::vector<std::unique_ptr<BenchViewer>>& viewers,
                      std::chrono::seconds length) {
  struct Before {
    velkor::testing::ChromiumVideo video;
    velkor::testing::ChromiumFrames frames;
  };
  std::vector<Before> before;
  for (auto& viewer : viewers) before.push_back({viewer->chromium().video(), viewer->chromium().frames_read()});
  const double cpu_before = velkor::bench::process_cpu_seconds();
  const std::uint64_t encoded_before = desktop.encoded_frames();
  const auto start = Clock::now();
  std::this_thread::sleep_for(length);
  Window window;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  window.cpu_share = (velkor::bench::process_cpu_seconds() - cpu_before) / seconds;
  window.encoded_fps = static_cast<double>(desktop.encoded_frames() - encoded_before) / seconds;
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    const auto video = viewers[i]->chromium().video();
    const auto frames = viewers[i]->chromium().frames_read();
    ViewerWindow seen;
    const double stats_seconds = (video.stats_ms - before[i].video.stats_ms) / 1000;
    if (stats_seconds > 0) {
      seen.decoded_fps = static_cast<double>(video.frames_decoded - before[i].video.frames_decoded) / stats_seconds;
      seen.received_fps = static_cast<double>(video.frames_received - before[i].video.frames_received) / stats_seconds;
    }
    seen.stamp_ages_ms.assign(frames.stamp_ages_ms.begin() + static_cast<std::ptrdiff_t>(before[i].frames.stamp_ages_ms.size()),
                              frames.stamp_ages_ms.end());
    seen.unreadable = frames.unreadable - before[i].frames.unreadable;
    window.viewers.push_back(std::move(seen));
  }
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds window_length = 10s;
  std::size_t viewer_count = 2;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--seconds") window_length = std::chrono::seconds(std::max(2, std::atoi(argv[i + 1])));
    if (std::string_view(argv[i]) == "--viewers") viewer_count = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
  }
  if (velkor::testing::netns_addresses().empty()) {
    std::fprintf(stderr, "run this in a network namespace: testing/netns/in-netns.sh %s\n", argv[0]);
    return 1;
  }
  gst_init(&argc, &argv);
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
      (*xvfb)->display(), velkor::bench::preset_properties(server::encoder_preset(server::EncoderConf::kOpenh264)),
      kWarmup, window_length, *dir);
  std::printf("baseline (plain capture and encode, same screen): %.1f frames/s, %.1f %% of one core, %.1f ms CPU "
              "per frame\n  %s\n\n",
              baseline.fps, baseline.cpu_share * 100, baseline.cpu_ms_per_frame, baseline.command.c_str());
  std::fflush(stdout);

  runtime::Runtime runtime;
  runtime::CancellationToken cancel;
  ServedDesktop desktop(runtime, cancel);
  std::printf("| viewers | start to first decoded frame (offer / built / answered / connected) | encoded "
              "frames/s | decoded (received) frames/s, each viewer | stamp age p50 / p90 (frames read, unread) | "
              "sender CPU, %% of one core | ratio to baseline |\n|---|---|---|---|---|---|---|\n");
  std::vector<std::unique_ptr<BenchViewer>> viewers;
  double previous_cpu = 0;
  std::vector<double> added_cpu;
  int status = 0;
  for (std::size_t count = 1; count <= viewer_count; ++count) {
    auto viewer = BenchViewer::connect(runtime, desktop);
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
      std::snprintf(one, sizeof one, "%s%.1f (%.1f)", fps.empty() ? "" : ", ", seen.decoded_fps, seen.received_fps);
      fps += one;
    }
    const ViewerWindow& first = window.viewers.front();
    std::printf("| %zu | %.0f ms (%.0f / %.0f / %.0f / %.0f) | %.1f | %s | %.1f / %.1f ms (%zu, %llu) | %.1f %% | "
                "%.2f |\n",
                count, steps.first_frame_ms, steps.offer_ms, steps.built_ms, steps.answered_ms, steps.connected_ms,
                window.encoded_fps, fps.c_str(), velkor::bench::percentile(first.stamp_ages_ms, 0.50),
                velkor::bench::percentile(first.stamp_ages_ms, 0.90), first.stamp_ages_ms.size(),
                static_cast<unsigned long long>(first.unreadable), window.cpu_share * 100,
                baseline.cpu_share > 0 ? window.cpu_share / baseline.cpu_share : 0.0);
    std::fflush(stdout);
    if (count > 1) added_cpu.push_back(window.cpu_share - previous_cpu);
    previous_cpu = window.cpu_share;
  }
  for (std::size_t i = 0; i < added_cpu.size(); ++i) {
    std::printf("\nviewer %zu added %.1f %% of one core to the sender", i + 2, added_cpu[i] * 100);
  }
  viewers.clear();
  cancel.cancel();
  painter->stop();
  std::printf("\nload average %.1f at the end\n", velkor::bench::load_average());
  return status;
}
