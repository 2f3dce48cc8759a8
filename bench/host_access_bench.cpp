// Host access on a real desktop, in a network namespace: a private Xvfb (LEFT and RIGHT, 1920x1080
// each) showing a moving picture, a private PulseAudio with its null sink, the product's host capture
// (real_host_capture_ops over the XRandR monitor query), webrtcbin connections, nats-server in JWT mode
// for SIGNALING and the platform simulator (signaling credentials, the session-grant key set, session
// events), with the host-access tests' world (compiled in). The consent broker's owner is the viewers'
// user, so every viewer is admitted without a prompt. Viewers are headless Chromium pages whose
// signaling the bench relays on the real subjects, on connections of a SIGNALING user of their own.
//
// Each round, one daemon run's `HostAccess` (the same for the whole run):
//   first start: `start_instance` of the first Instance with nothing served: the display probe, host
//     capture's start, SIGNALING credentials, the JWT connect, the authenticator, hub, controller and
//     handlers; split into the probe, the capture start (probe included) and the rest; then the time
//     until a create request on its subject is first answered (handlers subscribed at the server);
//   second start: `start_instance` of a second Instance, reusing capture and link;
//   two viewers per Instance created, started and decoding video;
//   stop: `stop_serving` with the 2 Instances and 4 sessions, of which the capture's stop; then the
//     ended events the simulator holds and the live-session list, as `stop_serving` returned, and (not
//     timed) how many viewers then read their session's end on SIGNALING.
// Baselines, each round (rounds start with the next side; round 1 with host access, so its first
// start is the process's cold one): the bare capture (`start_host_capture`, `stop_capture`) with no
// viewer, and the SIGNALING link alone (`connect_signaling`: credentials and the JWT connect).
//
//   testing/netns/in-netns.sh velkor-host-access-bench [--rounds 5]

#include <gst/gst.h>
#include <nats/nats.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "capture_baseline.h"
#include "common/log.h"
#include "compute_core/control/control_connection.h"
#include "compute_core/signaling/signaling_connection.h"
#include "desktop_bench.h"
#include "host_access/host_access.h"
#include "host_access/host_capture.h"
#include "host_access_support.h"
#include "nats_signaling/session_e2e_rig.h"
#include "server/session/signaling_endpoint.h"
#include "testing/pulse_server.h"
#include "testing/scratch_dir.h"
#include "testing/session_grant_signer.h"

namespace {

using namespace std::chrono_literals;
namespace dc = velkor::desktop_core;
namespace e2e = velkor::server::e2e_testing;
namespace server = velkor::server;
namespace runtime = velkor::runtime;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHostBenchOwner = "bench-owner";
constexpr std::array<std::string_view, 2> kHostBenchInstances = {"instance-a", "instance-b"};
constexpr int kViewersPerInstance = 2;
constexpr int kPaintWidth = 1920;
constexpr int kPaintHeight = 1080;
// How long after the stop a viewer may take to read its session's end.
constexpr std::chrono::milliseconds kEndHeardDeadline{3000};

// The tests' world of host access, outside a test.
class HostAccessBenchWorld : public dc::host_access_test::HostAccessWorld {
 public:
  void TestBody() override {}
};

// What the capture ops of host access spent, written by the wrappers below.
struct CaptureTimes {
  std::mutex mu;
  double probe_ms = 0;
  double start_ms = 0;
  double stop_ms = 0;
  void reset() {
    std::lock_guard lock(mu);
    probe_ms = start_ms = stop_ms = 0;
  }
};

using CaptureStart = std::function<boost::asio::awaitable<std::expected<dc::HostCapture, std::string>>()>;
using CaptureStop = std::function<boost::asio::awaitable<void>(dc::HostCapture)>;

boost::asio::awaitable<std::expected<dc::HostCapture, std::string>> timed_capture_start(
    CaptureStart start, std::shared_ptr<CaptureTimes> times) {
  const auto begin = Clock::now();
  auto started = co_await start();
  const double ms = velkor::bench::ms_since(begin);
  std::lock_guard lock(times->mu);
  times->start_ms = ms;
  co_return started;
}

boost::asio::awaitable<void> timed_capture_stop(CaptureStop stop, dc::HostCapture capture,
                                                std::shared_ptr<CaptureTimes> times) {
  const auto begin = Clock::now();
  co_await stop(std::move(capture));
  const double ms = velkor::bench::ms_since(begin);
  std::lock_guard lock(times->mu);
  times->stop_ms = ms;
}

// The product's capture ops over `services`, each start, stop and monitor query timed into `times`.
dc::HostCaptureOps timed_capture_ops(dc::HostCaptureServices services, std::shared_ptr<CaptureTimes> times) {
  dc::MonitorQuery query = std::move(services.monitor_query);
  services.monitor_query = [query, times] {
    const auto begin = Clock::now();
    auto answer = query();
    const double ms = velkor::bench::ms_since(begin);
    std::lock_guard lock(times->mu);
    times->probe_ms += ms;
    return answer;
  };
  dc::HostCaptureOps ops = dc::real_host_capture_ops(std::move(services));
  ops.start = [start = ops.start, times] { return timed_capture_start(start, times); };
  ops.stop = [stop = ops.stop, times](dc::HostCapture capture) {
    return timed_capture_stop(stop, std::move(capture), times);
  };
  return ops;
}

// A session grant the platform would give the owner for `session_id` on `instance_id`.
std::string owner_grant(const velkor::testing::SessionGrantSigner& signer, const std::string& issuer,
                        std::string_view instance_id, const std::string& session_id) {
  velkor::testing::SessionGrantFields fields;
  fields.issuer = issuer;
  fields.instance_id = std::string(instance_id);
  fields.user_id = std::string(kHostBenchOwner);
  fields.session_id = session_id;
  // No public STUN in here: a server on the namespace's loopback that nobody answers.
  fields.ice = nlohmann::ordered_json::array({{{"urls", {"stun:127.0.0.1:3478"}}}});
  return signer.mint(fields);
}

// Runs `task` to its end from outside the runtime; for results that a future cannot hold empty.
template <class T>
boost::asio::awaitable<std::optional<T>> held_in_optional(boost::asio::awaitable<T> task) {
  std::optional<T> result(co_await std::move(task));
  co_return result;
}

template <class T>
T run_to_end(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  return std::move(*dc::host_access_test::run_on(rt, held_in_optional(std::move(task))));
}

std::string instance_target(std::string_view instance_id) {
  return server::subject_target(dc::host_access_test::kHostComputeId, instance_id);
}

struct RoundFigures {
  double capture_alone_start_ms = 0;
  double capture_alone_stop_ms = 0;
  double link_alone_ms = 0;
  double first_start_ms = 0;
  double first_probe_ms = 0;
  double first_capture_ms = 0;
  double first_served_ms = 0;
  double second_start_ms = 0;
  double viewers_ms = 0;
  double stop_ms = 0;
  double stop_capture_ms = 0;
  std::size_t ended_events = 0;
  std::size_t live_after_stop = 0;
  std::size_t viewers_told = 0;
  int viewer_retries = 0;
};

class HostAccessBench {
 public:
  HostAccessBench(HostAccessBenchWorld& world, velkor::testing::SessionGrantSigner& signer)
      : world_(world), signer_(signer) {}

  std::expected<void, std::string> build_host() {
    auto api = velkor::client_core::build_api_client(world_.sim_->origin());
    if (!api) return std::unexpected(std::string("no API client"));
    api_.emplace(*api);
    velkor::compute_core::HostAccessInputs inputs{world_.key_, velkor::compute_core::ComputeIdentity{}, *api,
                                                  world_.jwks_url(), world_.policy_.subscribe()};
    dc::HostAccessServices services;
    services.executor = rt_.executor();
    services.blocking = &rt_.blocking();
    services.clock = clock_;
    services.capture = [this] { return timed_capture_ops(capture_services(), capture_times_); };
    services.consent = world_.consent_;
    services.live_sessions = world_.live_sessions_;
    host_ = std::make_shared<dc::HostAccess>(std::move(inputs), std::move(services));
    host_->start_policy_watcher();
    host_->on_api_token(dc::host_access_test::kHostApiToken);
    return {};
  }

  void shut_down() {
    if (host_) dc::host_access_test::run_on(rt_, host_->on_daemon_stopped());
    host_.reset();
  }

  // Host access from nothing to 2 Instances with 4 viewers, then stopped.
  std::expected<void, std::string> serve_and_stop(int round, RoundFigures& figures) {
    capture_times_->reset();
    const std::string first(kHostBenchInstances[0]);
    const auto begin = Clock::now();
    auto started = dc::host_access_test::run_on(rt_, host_->start_instance(first));
    figures.first_start_ms = velkor::bench::ms_since(begin);
    if (!started) return std::unexpected("first start: " + started.error());
    {
      std::lock_guard lock(capture_times_->mu);
      figures.first_probe_ms = capture_times_->probe_ms;
      figures.first_capture_ms = capture_times_->start_ms;
    }
    if (!wait_until_served(first))
      return std::unexpected(std::string("the first Instance's create was never answered"));
    figures.first_served_ms = velkor::bench::ms_since(begin);

    const std::string second(kHostBenchInstances[1]);
    const auto second_begin = Clock::now();
    auto second_started = dc::host_access_test::run_on(rt_, host_->start_instance(second));
    figures.second_start_ms = velkor::bench::ms_since(second_begin);
    if (!second_started) return std::unexpected("second start: " + second_started.error());
    if (!wait_until_served(second)) {
      return std::unexpected(std::string("the second Instance's create was never answered"));
    }

    std::vector<std::unique_ptr<e2e::ChromiumSession>> viewers;
    std::vector<std::string> session_ids;
    const auto viewers_begin = Clock::now();
    for (const auto instance_id : kHostBenchInstances) {
      for (int i = 0; i < kViewersPerInstance; ++i) {
        const std::string session_id =
            "bench-" + std::to_string(round) + "-" + std::string(instance_id) + "-" + std::to_string(i);
        auto viewer = open_viewer(instance_id, session_id);
        if (!viewer) {
          // A viewer that fails to connect on this shared machine gets one more try, said on stderr.
          std::fprintf(stderr, "round %d: %s: %s; trying once more\n", round, session_id.c_str(),
                       viewer.error().c_str());
          ++figures.viewer_retries;
          viewer = open_viewer(instance_id, session_id + "-again");
        }
        if (!viewer) return std::unexpected(session_id + ": " + viewer.error());
        session_ids.push_back((*viewer)->session_id());
        viewers.push_back(std::move(*viewer));
      }
    }
    // Every viewer is still receiving when the stop begins.
    for (auto& viewer : viewers) {
      auto* chromium = viewer->chromium();
      const auto decoded = chromium->frames_read().frames;
      if (!viewer->relay_until([&] { return chromium->frames_read().frames > decoded; })) {
        return std::unexpected(viewer->session_id() + " stopped receiving video");
      }
    }
    figures.viewers_ms = velkor::bench::ms_since(viewers_begin);

    const auto stop_begin = Clock::now();
    dc::host_access_test::run_on(rt_, host_->stop_serving("the bench stops serving"));
    figures.stop_ms = velkor::bench::ms_since(stop_begin);
    {
      std::lock_guard lock(capture_times_->mu);
      figures.stop_capture_ms = capture_times_->stop_ms;
    }
    figures.ended_events = ended_events_for(session_ids);
    figures.live_after_stop = world_.live_sessions_->sessions.borrow().size();
    // Outside the timing: how many viewers heard of their session's end on SIGNALING.
    for (auto& viewer : viewers) {
      figures.viewers_told +=
          viewer->relay_until([&] { return !viewer->ends().empty(); }, kEndHeardDeadline) ? 1 : 0;
    }
    viewers.clear();
    return {};
  }

  // The bare capture started and stopped with no viewer.
  std::expected<void, std::string> capture_alone(RoundFigures& figures) {
    const auto begin = Clock::now();
    auto capture = run_to_end(rt_, dc::start_host_capture(capture_services()));
    figures.capture_alone_start_ms = velkor::bench::ms_since(begin);
    if (!capture) return std::unexpected("bare capture: " + capture.error());
    const auto stop_begin = Clock::now();
    dc::host_access_test::run_on(rt_, dc::stop_capture(std::move(*capture)));
    figures.capture_alone_stop_ms = velkor::bench::ms_since(stop_begin);
    return {};
  }

  // Credentials and the JWT connect, as host access makes its link.
  std::expected<void, std::string> link_alone(RoundFigures& figures) {
    velkor::compute_core::ApiTokenSource token = [] {
      return std::string(dc::host_access_test::kHostApiToken);
    };
    const auto begin = Clock::now();
    auto link = run_to_end(rt_, velkor::compute_core::connect_signaling(
                                    *api_, std::move(token),
                                    velkor::compute_core::control_nonce_signer(world_.key_), rt_.blocking()));
    figures.link_alone_ms = velkor::bench::ms_since(begin);
    if (!link) return std::unexpected("link alone: " + link.error().text());
    return {};
  }

 private:
  dc::HostCaptureServices capture_services() {
    std::shared_ptr<velkor::platform::MonitorSource> monitors = velkor::platform::MonitorSource::create();
    return dc::HostCaptureServices{rt_.executor(), &rt_.blocking(), clock_, dc::first_monitor_query(monitors),
                                   monitors};
  }

  // Asks until a create request on the Instance's subject is answered (an empty one is refused).
  bool wait_until_served(const std::string& instance_id) {
    auto connection = world_.nats_->connect_client(*world_.viewer_user_);
    if (!connection) return false;
    server::session_testing::Viewer probe(*connection);
    return probe.wait_until_served("session.create." + instance_target(instance_id), {});
  }

  std::expected<std::unique_ptr<e2e::ChromiumSession>, std::string> open_viewer(
      std::string_view instance_id, const std::string& session_id) {
    auto connection = world_.nats_->connect_client(*world_.viewer_user_);
    if (!connection) return std::unexpected(std::string("the viewer cannot connect to SIGNALING"));
    auto viewer =
        std::make_unique<e2e::ChromiumSession>(*connection, instance_target(instance_id), session_id);
    auto created = viewer->create(owner_grant(signer_, world_.sim_->origin(), instance_id, session_id));
    if (!created) return std::unexpected(created.error());
    if (!created->accepted()) return std::unexpected("refused: " + created->error());
    if (auto opened = viewer->open_page(); !opened) return std::unexpected(opened.error());
    if (auto sent = viewer->send_start(true); !sent) return std::unexpected(sent.error());
    auto* chromium = viewer->chromium();
    if (!viewer->relay_until([&] { return chromium->frames_read().first_unix_ms.has_value(); })) {
      return std::unexpected("Chromium decoded no frame (connection " + chromium->connection_state() + ")");
    }
    return viewer;
  }

  std::size_t ended_events_for(const std::vector<std::string>& session_ids) {
    std::lock_guard lock(world_.platform_.mutex);
    std::size_t count = 0;
    for (const auto& batch : world_.platform_.session_events.batches) {
      for (const auto& event : batch) {
        if (event.value("event", "") != "ended") continue;
        const std::string id = event.value("sessionId", "");
        count += std::ranges::find(session_ids, id) != session_ids.end() ? 1 : 0;
      }
    }
    return count;
  }

  HostAccessBenchWorld& world_;
  velkor::testing::SessionGrantSigner& signer_;
  runtime::Runtime rt_{3, 4};
  std::shared_ptr<runtime::Clock> clock_ = std::make_shared<runtime::SystemClock>();
  std::shared_ptr<CaptureTimes> capture_times_ = std::make_shared<CaptureTimes>();
  std::optional<velkor::client_core::ApiClient> api_;
  std::shared_ptr<dc::HostAccess> host_;
};

std::vector<double> column(const std::vector<RoundFigures>& rounds, double RoundFigures::*field) {
  std::vector<double> values;
  for (const auto& round : rounds) values.push_back(round.*field);
  return values;
}

void print_round(int round, const RoundFigures& f) {
  std::printf(
      "| %d | %.0f / %.0f ms | %.0f ms | %.0f ms (%.1f / %.0f / %.0f) | %.0f ms | %.0f ms | %.0f ms | "
      "%.0f ms (%.0f) | %zu of %d | %zu | %zu |\n",
      round, f.capture_alone_start_ms, f.capture_alone_stop_ms, f.link_alone_ms, f.first_start_ms,
      f.first_probe_ms, f.first_capture_ms, f.first_start_ms - f.first_capture_ms, f.first_served_ms,
      f.second_start_ms, f.viewers_ms, f.stop_ms, f.stop_capture_ms, f.ended_events,
      static_cast<int>(kHostBenchInstances.size()) * kViewersPerInstance, f.live_after_stop, f.viewers_told);
  std::fflush(stdout);
}

void print_summary(const std::vector<RoundFigures>& rounds) {
  // Round 1 holds the process's cold start; the medians are of the warm rounds when there are any.
  std::vector<RoundFigures> warm(rounds.size() > 1 ? rounds.begin() + 1 : rounds.begin(), rounds.end());
  auto med = [&](double RoundFigures::*field) { return velkor::bench::median(column(warm, field)); };
  std::printf(
      "\nwarm rounds (%zu), medians: first start %.0f ms (capture start %.0f ms, the rest %.0f ms), to first "
      "create answered %.0f ms, second start %.0f ms; bare capture start %.0f ms, stop %.0f ms; link alone "
      "%.0f ms\n",
      warm.size(), med(&RoundFigures::first_start_ms), med(&RoundFigures::first_capture_ms),
      med(&RoundFigures::first_start_ms) - med(&RoundFigures::first_capture_ms),
      med(&RoundFigures::first_served_ms), med(&RoundFigures::second_start_ms),
      med(&RoundFigures::capture_alone_start_ms), med(&RoundFigures::capture_alone_stop_ms),
      med(&RoundFigures::link_alone_ms));
  int retries = 0;
  for (const auto& round : rounds) retries += round.viewer_retries;
  std::printf("viewers that needed a second try: %d\n", retries);
  const auto stops = column(rounds, &RoundFigures::stop_ms);
  const double worst = *std::ranges::max_element(stops);
  std::printf(
      "stop_serving with 2 Instances and 4 sessions, every round: median %.0f ms, max %.0f ms; target under "
      "2 s: %s\n",
      velkor::bench::median(stops), worst, worst < 2000 ? "met" : "MISSED");
}

int run_host_access_bench(int rounds) {
  const auto xvfb = velkor::bench::start_two_monitor_xvfb();
  if (!xvfb) return 1;
  // The monitor query, capture and the painter take the screen from DISPLAY; audio from PULSE_SERVER.
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  auto pulse = velkor::testing::PulseServer::start();
  if (!pulse) {
    std::fprintf(stderr, "PulseAudio: %s\n", pulse.error().c_str());
    return 1;
  }
  setenv("PULSE_SERVER", (*pulse)->address().c_str(), 1);
  auto dir = velkor::testing::ScratchDir::create("host-access-bench");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return 1;
  }
  auto painter = velkor::bench::start_moving_picture(xvfb->display(), kPaintWidth, kPaintHeight, *dir);
  if (!painter) {
    std::fprintf(stderr, "painter did not start: %s\n", painter.error().c_str());
    return 1;
  }

  HostAccessBenchWorld world;
  world.SetUp();
  if (!world.nats_ || !world.sim_ || !world.viewer_user_) {
    std::fprintf(stderr, "nats-server or the simulator did not start\n");
    return 1;
  }
  auto signer = velkor::testing::SessionGrantSigner::create("bench-key");
  if (!signer) {
    std::fprintf(stderr, "signer: %s\n", signer.error().c_str());
    return 1;
  }
  {
    std::lock_guard lock(world.platform_.mutex);
    world.platform_.platform_jwks.keys = {signer->jwk()};
  }
  world.consent_->set_owner(std::string(kHostBenchOwner));

  std::printf(
      "machine: %s, %u hardware threads; load average %.1f at the start; Xvfb 3840x1080 (LEFT, RIGHT), "
      "the first monitor served; %d rounds\n\n",
      velkor::bench::machine_model().c_str(), std::thread::hardware_concurrency(),
      velkor::bench::load_average(), rounds);
  std::printf(
      "| round | bare capture: start / stop | link alone | first start_instance (probe / capture start / "
      "rest) | to first create answered | second start_instance | 4 viewers to video | stop_serving "
      "(capture stop) | ended events at the simulator | live sessions after | viewers told of the end |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n");
  HostAccessBench bench(world, *signer);
  if (auto built = bench.build_host(); !built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  using Side = std::function<std::expected<void, std::string>(int, RoundFigures&)>;
  const std::array<Side, 3> sides = {
      [&](int round, RoundFigures& f) { return bench.serve_and_stop(round, f); },
      [&](int, RoundFigures& f) { return bench.capture_alone(f); },
      [&](int, RoundFigures& f) { return bench.link_alone(f); },
  };
  std::vector<RoundFigures> figures;
  int status = 0;
  for (int round = 1; round <= rounds && status == 0; ++round) {
    RoundFigures f;
    for (std::size_t i = 0; i < sides.size(); ++i) {
      const auto& side = sides[(static_cast<std::size_t>(round - 1) + i) % sides.size()];
      if (auto done = side(round, f); !done) {
        std::fprintf(stderr, "round %d: %s\n", round, done.error().c_str());
        status = 1;
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
    if (status != 0) break;
    print_round(round, f);
    figures.push_back(f);
  }
  if (!figures.empty()) print_summary(figures);
  std::printf("load average %.1f at the end\n", velkor::bench::load_average());
  bench.shut_down();
  world.TearDown();
  painter->stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (velkor::testing::netns_addresses().size() < 2) {
    std::fprintf(stderr, "run this in a network namespace: testing/netns/in-netns.sh %s\n", argv[0]);
    return 1;
  }
  // GStreamer is left for host capture's start to initialise: the first start is the cold one.
  // Warnings stay; progress lines would bury the table.
  for (const auto target :
       {dc::kHostAccessLogTarget, dc::kCaptureLogTarget, dc::kConsentLogTarget, server::kDesktopCaptureTarget,
        server::kNatsSignalingLogTarget, server::kSessionLogTarget, server::kSessionHubLogTarget,
        std::string_view("velkor_server::connection"), std::string_view("velkor_server::clipboard_capture"),
        std::string_view("velkor_server::cursor_capture"), std::string_view("velkor_server::input_capture"),
        std::string_view("velkor_server::audio_capture"),
        std::string_view("velkor_server::quality_controller")}) {
    velkor::common::logger(target)->set_level(spdlog::level::warn);
  }
  try {
    return run_host_access_bench(rounds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
