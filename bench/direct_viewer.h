// A viewer connection made directly, without signaling: built and run as session start builds them
// (webrtcbin) on a served desktop, with headless Chromium as the viewer and the signaling between them
// relayed in-process on a thread of its own. The connection benchmark's viewers, and the session
// benchmark's baseline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.h"
#include "connection/client_signaling.h"
#include "connection/live_served_desktop.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "server/connection/peer_connection.h"
#include "testing/chromium_viewer.h"
#include "testing/eventually.h"

namespace velkor::bench {

namespace direct_viewer_detail {
namespace server = velkor::server;
namespace runtime = velkor::runtime;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the session side's relay runs while a viewer connects, and once it streams.
constexpr auto kConnectingRelayInterval = 2ms;
constexpr auto kStreamingRelayInterval = 50ms;
constexpr auto kFirstFrameDeadline = 30s;

inline std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What every direct connection on one served desktop is built with.
struct DirectViewerSetup {
  std::uint16_t port_first = 0;
  std::uint16_t port_last = 0;
  std::uint64_t pixel_rate = 0;
  std::string encoder_name = "openh264enc";
};

// When a viewer's start reached each step, in ms from its start.
struct StartSteps {
  double offer_ms = 0;      // Chromium's offer made
  double built_ms = 0;      // the connection built
  double answered_ms = 0;   // the answer set at the viewer
  double connected_ms = 0;  // the viewer's connection state "connected"
  double first_frame_ms = 0;
};

inline server::ConnectionContext bench_context(const server::connection_test::LiveServedDesktop& desktop,
                                               const DirectViewerSetup& setup,
                                               const runtime::CancellationToken& cancel,
                                               runtime::Sender<server::SessionCommand> commands) {
  return server::ConnectionContext{.session_id = "bench",
                                   .ice_servers = {},
                                   .nat_one_to_one = std::nullopt,
                                   .udp_port_first = setup.port_first,
                                   .udp_port_last = setup.port_last,
                                   .cancel = cancel,
                                   .commands = std::move(commands),
                                   .capture = desktop.handles(),
                                   .arbiter = desktop.arbiter(),
                                   .encoder_name = setup.encoder_name,
                                   .display_state = desktop.display_state(),
                                   .pixel_rate = setup.pixel_rate,
                                   .codec = server::kCodecH264,
                                   .input_allowed = true,
                                   .clipboard_allowed = true};
}

using Building = std::expected<server::BuiltConnection, server::ConnectionError>;

// The construction as session start runs it, its result handed to a thread outside the runtime.
inline boost::asio::awaitable<void> build_connection(server::ConnectionContext context,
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
  static std::expected<std::unique_ptr<BenchViewer>, std::string> connect(
      runtime::Runtime& runtime, const server::connection_test::LiveServedDesktop& desktop,
      const DirectViewerSetup& setup) {
    auto chromium = velkor::testing::ChromiumViewer::start();
    if (!chromium) return std::unexpected("Chromium did not start: " + chromium.error());
    std::unique_ptr<BenchViewer> viewer(new BenchViewer(std::move(*chromium)));
    if (auto started = viewer->start(runtime, desktop, setup); !started)
      return std::unexpected(started.error());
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

  std::expected<void, std::string> start(runtime::Runtime& runtime,
                                         const server::connection_test::LiveServedDesktop& desktop,
                                         const DirectViewerSetup& setup) {
    const auto start = Clock::now();
    const std::int64_t start_unix_ms = unix_ms_now();
    auto offer = chromium_->offer({}, true);
    if (!offer) return std::unexpected("no offer: " + offer.error());
    {
      std::lock_guard lock(steps_mu_);
      steps_.offer_ms = velkor::bench::ms_since(start);
    }

    const auto clock = std::make_shared<runtime::SystemClock>();
    const server::ConnectionEnvironment environment{
        .executor = runtime.executor(),
        .clock = clock,
        .peer_factory = server::webrtcbin_peer_factory(runtime.executor(), runtime.blocking(), clock)};
    auto done = std::make_shared<std::promise<Building>>();
    auto building = done->get_future();
    boost::asio::co_spawn(
        boost::asio::make_strand(runtime.executor()),
        build_connection(bench_context(desktop, setup, cancel_, commands_.tx), environment, done),
        boost::asio::detached);
    if (building.wait_for(30s) != std::future_status::ready)
      return std::unexpected("the connection was not built");
    auto built = building.get();
    if (!built) return std::unexpected("the connection was not built: " + built.error().text());
    {
      std::lock_guard lock(steps_mu_);
      steps_.built_ms = velkor::bench::ms_since(start);
    }
    signals_.emplace(built->connection.client_signal_tx);
    encoder_notices_.emplace(std::move(built->encoder_notices));
    connection_ =
        boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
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
                             std::to_string(chromium_->video().frames_decoded) +
                             " frames in its statistics)\n" + chromium_->log());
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
      } else if (auto* ice = std::get_if<server::session_command::LocalIce>(&*command);
                 ice && ice->candidate) {
        auto candidate = server::parse_ice_candidate(*ice->candidate);
        if (!candidate) continue;
        (void)chromium_->add_candidate(
            velkor::testing::ChromiumCandidate{.candidate = candidate->candidate,
                                               .sdp_mid = candidate->sdp_mid,
                                               .sdp_mline_index = candidate->sdp_mline_index});
      }
    }
    for (const auto& candidate : chromium_->take_candidates()) {
      const velkor::server::webrtc::IceCandidateInit init{.candidate = candidate.candidate,
                                                          .sdp_mid = candidate.sdp_mid,
                                                          .sdp_mline_index = candidate.sdp_mline_index};
      (void)signals_->try_send(
          server::ClientSignal{server::client_signal::RemoteIce{server::write_ice_candidate(init)}});
    }
    if (chromium_->connection_state() == "connected") {
      std::lock_guard lock(steps_mu_);
      if (steps_.connected_ms == 0) steps_.connected_ms = velkor::bench::ms_since(start);
    }
  }

  std::unique_ptr<velkor::testing::ChromiumViewer> chromium_;
  runtime::CancellationToken cancel_;
  server::connection_test::LiveChannel<server::SessionCommand> commands_{server::kSessionCommandCapacity};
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
}  // namespace direct_viewer_detail

using direct_viewer_detail::BenchViewer;
using direct_viewer_detail::DirectViewerSetup;
using direct_viewer_detail::StartSteps;

}  // namespace velkor::bench
