/*
 * Drives a HostAccess from a plain gtest thread, with everything around it under the test's
 * control. SetUp starts the simulated platform; make_host then builds a host whose services point
 * back at the fixture's capture, consent broker, live-session list and policy watch. Tests run the
 * host's coroutines through run_on, steer its surroundings between calls (fail_starts,
 * lose_display, refuse_credentials, policy_.send) and judge the result by shape, the counters, the
 * captured log and the live-session list. Hosts reach into the fixture and run on its runtime, so
 * TearDown stops them before the members are destroyed.
 */
#pragma once

// A world for host access tests: nats-server in JWT mode for SIGNALING, the platform simulator with
// the signaling-credentials, key-set and session-event routes, and a capture that is only its
// channels (no tasks, no display), whose start, stop and probe the test scripts and counts.

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client_core/api_origin.h"
#include "common/log.h"
#include "common/nkeys.h"
#include "compute_core/local_policy/local_policy.h"
#include "host_access/host_access.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "server/auth/session_auth.h"
#include "testing/eventually.h"
#include "testing/nats_server.h"
#include "testing/platform_simulator.h"
#include "testing/platform_world.h"
#include "testing/sim_platform.h"

namespace velkor::desktop_core::host_access_test {

// Registered with the simulator in SetUp and part of the create subject in create_served, so both
// have to use this one constant.
inline constexpr const char* kHostComputeId = "cmp-1";
// The simulator is started with this token and make_host hands the same one to the host; the two
// must stay equal.
inline constexpr const char* kHostApiToken = "token-1";
inline constexpr const char* kCredentialsRoute = "/api/compute/signaling-credentials";
inline constexpr auto kHostWait = std::chrono::seconds(30);

// Runs a coroutine on the runtime and blocks the calling thread for its result. An exception
// thrown in the task comes out of get() here.
template <class T>
T run_on(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  // A hung task fails the test after 30 seconds instead of blocking it for good. The task is not
  // cancelled by this, so it may still be running when the exception leaves.
  if (future.wait_for(kHostWait) != std::future_status::ready)
    throw std::runtime_error("the task did not finish");
  return future.get();
}

// A capture made of channels only. `start_error` fails the next starts; `probe_error` the probes.
class FakeCapture {
 public:
  // The lambdas keep a bare `this`, so the FakeCapture has to outlive every host that was given
  // these ops.
  HostCaptureOps ops() {
    HostCaptureOps ops;
    // Counts the attempt before looking at the scripted error, so a failed start counts in
    // starts() too. The mutex is held to the end, which is fine only because nothing in here
    // awaits.
    ops.start = [this]() -> boost::asio::awaitable<std::expected<HostCapture, std::string>> {
      std::lock_guard lock(mu_);
      ++starts_;
      if (start_error_) co_return std::unexpected(*start_error_);
      co_return make_capture();
    };
    // Just counts: the capture handed back is dropped, while its receivers stay in kept_.
    ops.stop = [this](HostCapture) -> boost::asio::awaitable<void> {
      ++stops_;
      co_return;
    };
    ops.probe = [this]() -> boost::asio::awaitable<std::expected<desktop::CaptureGeometry, std::string>> {
      std::lock_guard lock(mu_);
      ++probes_;
      if (probe_error_) co_return std::unexpected(*probe_error_);
      co_return desktop::CaptureGeometry{};
    };
    ops.capabilities = []() -> boost::asio::awaitable<std::vector<compute_core::Capability>> {
      co_return std::vector<compute_core::Capability>{};
    };
    return ops;
  }

  // The error stays in force for later starts until another call replaces it; nullopt lets them
  // succeed again.
  void fail_starts(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    start_error_ = std::move(error);
  }
  // Works like fail_starts, for the probes: an error set here leaves starts untouched.
  void fail_probes(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    probe_error_ = std::move(error);
  }
  int starts() const { return starts_.load(); }
  int stops() const { return stops_.load(); }
  // What the desktop video task does when its screen source finds the display gone.
  void lose_display() {
    // Reaches only the latest capture, since each successful start puts a new token here. Before
    // the first start it cancels a token that no host holds.
    std::lock_guard lock(mu_);
    last_display_lost_.cancel();
  }

 private:
  // Called by ops.start with mu_ held, which is what protects kept_ and last_display_lost_ in
  // here.
  HostCapture make_capture() {
    auto [input, input_rx] = runtime::make_channel<server::InputCommand>(8);
    auto [desktop, desktop_rx] = runtime::make_channel<server::DesktopCaptureMsg>(8);
    auto [cursor, cursor_rx] = runtime::make_channel<server::CursorRequest>(8);
    auto [clipboard, clipboard_rx] = runtime::make_channel<server::ClipboardCommand>(8);
    // The receiving ends are stored so that they do not die with this call while the host still
    // holds the senders. The fake never reads them, so a channel takes at most its 8 messages.
    kept_.push_back(std::make_shared<Receivers>(std::move(input_rx), std::move(desktop_rx),
                                                std::move(cursor_rx), std::move(clipboard_rx)));
    // The broadcasts and the watch keep just their sending half. The display_lost token is new for
    // each capture and a copy stays in last_display_lost_, which is how lose_display can cancel
    // what the host watches.
    return HostCapture{
        .tasks = {},
        .handles =
            server::CaptureHandles{
                .input_commands = std::move(input),
                .video_frames = runtime::make_broadcast<server::EncodedFrame>(4).first,
                .desktop_commands = std::move(desktop),
                .viewer_count = std::make_shared<runtime::WatchSender<std::uint64_t>>(
                    runtime::make_watch<std::uint64_t>(0).first),
                .audio_frames = runtime::make_broadcast<server::AudioFrame>(4).first,
                .cursor_updates = runtime::make_broadcast<server::CursorData>(4).first,
                .cursor_requests = std::move(cursor),
                .clipboard_updates = runtime::make_broadcast<remote_desktop::v1::ClipboardData>(4).first,
                .clipboard_commands = std::move(clipboard),
                .still_latch = nullptr,
            },
        .geometry = std::make_shared<server::CaptureGeometryRecord>(0, desktop::CaptureGeometry{}),
        .token = runtime::CancellationToken(),
        .display_lost = last_display_lost_ = runtime::CancellationToken(),
        .main_loop = nullptr,
        // The display of DISPLAY, if any: sessions list its monitors as the product's would.
        .monitors = platform::MonitorSource::create(),
    };
  }

  // The receiving ends of one capture, kept together so that kept_ has one entry for each
  // successful start.
  struct Receivers {
    Receivers(runtime::Receiver<server::InputCommand> a, runtime::Receiver<server::DesktopCaptureMsg> b,
              runtime::Receiver<server::CursorRequest> c, runtime::Receiver<server::ClipboardCommand> d)
        : input(std::move(a)), desktop(std::move(b)), cursor(std::move(c)), clipboard(std::move(d)) {}
    runtime::Receiver<server::InputCommand> input;
    runtime::Receiver<server::DesktopCaptureMsg> desktop;
    runtime::Receiver<server::CursorRequest> cursor;
    runtime::Receiver<server::ClipboardCommand> clipboard;
  };

  // Guards the scripted errors, kept_ and last_display_lost_, which the test thread and the
  // runtime's threads both touch. The counters are atomic instead, so starts() and stops() can be
  // polled without it.
  std::mutex mu_;
  std::optional<std::string> start_error_;
  std::optional<std::string> probe_error_;
  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
  std::atomic<int> probes_{0};
  // Grows with each successful start and is released only with the FakeCapture; stopping a capture
  // does not shrink it.
  std::vector<std::shared_ptr<Receivers>> kept_;
  runtime::CancellationToken last_display_lost_;
};

// The target must match exactly, the text only at its start, so a caller can leave out trailing
// fields. Lines from earlier in the test count as well.
inline bool log_has(const common::LogCapture& capture, std::string_view target, std::string_view prefix) {
  for (const auto& line : capture.lines()) {
    if (line.target == target && line.text.starts_with(prefix)) return true;
  }
  return false;
}

// Matches as log_has does, for tests where a line must appear an exact number of times, such as
// once per stopped Instance.
inline std::size_t log_count(const common::LogCapture& capture, std::string_view target,
                             std::string_view prefix) {
  std::size_t count = 0;
  for (const auto& line : capture.lines())
    count += line.target == target && line.text.starts_with(prefix) ? 1 : 0;
  return count;
}

// Member order matters here: members are destroyed from last to first, so hosts_ goes before the
// capture, the platform and the runtime that its hosts use.
class HostAccessWorld : public ::testing::Test {
 public:
  void SetUp() override {
    const auto world =
        world_.start({.routes = {testing::register_session_routes, testing::register_platform_jwks_routes,
                                 testing::register_session_event_routes},
                      .compute = testing::SimCompute{kHostComputeId, "org-1", "ws-1", key_->public_key(),
                                                     "ses-1", "user-1", 1, 0, kHostApiToken}});
    ASSERT_TRUE(world) << world.error();
    // Viewers get a NATS user of their own, apart from the credentials the host fetches; an hour
    // outlasts the test.
    auto viewer_user = nats_->new_user(std::chrono::system_clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(viewer_user) << viewer_user.error();
    viewer_user_.emplace(std::move(*viewer_user));
  }

  void TearDown() override {
    // Runs while the runtime and nats-server are still up. A test may have called
    // on_daemon_stopped on the same host already, so a second call has to be harmless.
    for (auto& host : hosts_) run_on(rt_, host->on_daemon_stopped());
    hosts_.clear();
  }

  std::string jwks_url() const { return sim_->origin() + std::string(server::kPlatformJwksPath); }

  // A host access over this world, with the API token already handed over.
  std::shared_ptr<HostAccess> make_host(std::optional<std::string> jwks = std::nullopt) {
    // The client is built for the simulator's origin, so the host's platform requests land there.
    // Passing `jwks` changes only the key-set URL.
    auto api = client_core::build_api_client(sim_->origin(), api_http_);
    EXPECT_TRUE(api);
    compute_core::HostAccessInputs inputs{key_, compute_core::ComputeIdentity{}, *api,
                                          jwks.value_or(jwks_url()), policy_.subscribe()};
    // The host comes back with its policy watcher running but serving nothing; that takes a
    // start_instance. It is also kept in hosts_, so TearDown stops it even when the test drops its
    // pointer.
    auto host = std::make_shared<HostAccess>(std::move(inputs), services());
    host->start_policy_watcher();
    host->on_api_token(kHostApiToken);
    hosts_.push_back(host);
    return host;
  }

  HostAccessServices services() {
    HostAccessServices services;
    services.executor = rt_.executor();
    services.blocking = &rt_.blocking();
    services.clock = clock_;
    services.capture = [this] { return capture_.ops(); };
    services.consent = consent_;
    services.live_sessions = live_sessions_;
    services.encoders = [] { return std::vector<server::EncoderConf>(); };
    // Every peer connection fails, so these tests reach signaling but no WebRTC session.
    services.peer_factory = [](auto&&...)
        -> std::expected<std::shared_ptr<server::webrtc::PeerConnection>, server::ConnectionError> {
      return server::connection_failure("no peer connections in these tests");
    };
    // One reconnect after 100 ms keeps a lost link from stretching a test.
    services.signaling_reconnect.max_reconnects = 1;
    services.signaling_reconnect.delay = [](int) { return std::chrono::milliseconds(100); };
    return services;
  }

  // True once a create request on `instance_id`'s subject is answered (its handler subscribed).
  bool create_served(const std::string& instance_id) {
    auto viewer = nats_->connect_client(*viewer_user_);
    if (!viewer) return false;
    const std::string subject = "session.create." + std::string(kHostComputeId) + "." + instance_id;
    // Retried, because the subscription may not be in place yet when the first request goes out.
    // Only the status counts: a reply that refuses the empty request still proves that a handler
    // is listening.
    return testing::eventually([&] {
      natsMsg* reply = nullptr;
      const natsStatus status = natsConnection_RequestString(&reply, viewer->get(), subject.c_str(), "", 500);
      if (reply) natsMsg_Destroy(reply);
      return status == NATS_OK;
    });
  }

  // What a host currently holds, comparable as one value. Shape{} means that all of it is gone.
  struct Shape {
    bool capture = false;
    bool link = false;
    bool reporter = false;
    bool supervisor = false;
    std::vector<std::string> served;
    bool operator==(const Shape&) const = default;
  };
  Shape shape(HostAccess& host) {
    return run_on(rt_, [](HostAccess& h) -> boost::asio::awaitable<Shape> {
      // One lock for all the fields, so that they describe the same moment.
      auto state = co_await h.state().lock();
      Shape out;
      out.capture = state->capture.has_value();
      out.link = state->link.has_value();
      out.reporter = state->reporter.has_value();
      out.supervisor = state->signaling_supervisor.has_value();
      for (const auto& [id, served] : state->served) out.served.push_back(id);
      co_return out;
    }(host));
  }

  // Scripts `times` answers of 503 for the credentials route. It affects the whole simulator, not
  // one host.
  void refuse_credentials(std::size_t times) {
    std::vector<testing::SimAnswer> answers;
    nlohmann::ordered_json body = {{"error", "signaling_unavailable"}};
    for (std::size_t i = 0; i < times; ++i) {
      answers.push_back(testing::SimAnswer::respond(testing::SimResponse::json(503, body)));
    }
    sim_->script("POST", kCredentialsRoute, std::move(answers));
  }

  std::size_t credential_requests() const { return sim_->requests_for("POST", kCredentialsRoute).size(); }

  // First member, so it is there before the others are built and goes after them.
  common::LogCapture logs_;
  // The HTTP client of the API handle make_host hands over.
  client_core::HttpClientOptions api_http_;
  runtime::Runtime rt_{2, 4};
  std::shared_ptr<runtime::Clock> clock_ = std::make_shared<runtime::SystemClock>();
  // The simulated platform; its parts under the names the tests use.
  testing::PlatformWorld world_;
  // Aliases into world_, usable once SetUp has started it.
  std::unique_ptr<testing::NatsServer>& nats_ = world_.nats;
  std::unique_ptr<testing::PlatformSimulator>& sim_ = world_.sim;
  testing::SimPlatformState& platform_ = world_.state;
  std::optional<testing::NatsUserCredentials> viewer_user_;
  std::shared_ptr<const common::NKeyPair> key_ =
      std::make_shared<const common::NKeyPair>(common::NKeyPair::create_user().value());
  // One sender for all hosts: make_host subscribes each to it, so a single send reaches every
  // running watcher.
  runtime::WatchSender<compute_core::LocalPolicy> policy_ =
      runtime::make_watch(compute_core::LocalPolicy{compute_core::PolicyAllowance::kAllowed,
                                                    compute_core::PolicyAllowance::kAllowed})
          .first;
  FakeCapture capture_;
  std::shared_ptr<runtime::Clock> consent_clock_ = std::make_shared<runtime::SystemClock>();
  std::shared_ptr<ConsentBroker> consent_ = std::make_shared<ConsentBroker>(consent_clock_);
  // Shared with the hosts. Tests also write to it directly, to see whether a stop empties it.
  std::shared_ptr<LiveSessionsHandle> live_sessions_ = std::make_shared<LiveSessionsHandle>();
  std::vector<std::shared_ptr<HostAccess>> hosts_;
};

}  // namespace velkor::desktop_core::host_access_test
