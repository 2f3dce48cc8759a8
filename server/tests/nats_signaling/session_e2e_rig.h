#pragma once
// A served desktop end to end, as host access serves it: a private Xvfb showing a moving picture with
// live desktop capture, nats-server, the platform simulator's key set with a grant signer, the real
// session-grant authenticator, a consent gate that admits everyone, the session hub, the controller
// and every signaling handler. Viewers are headless Chromium pages whose signaling the test relays
// over a libnats connection on the real subjects, as a viewer's relay would: create, start, the ICE
// candidates both ways, the answer, delete. Runs in a network namespace (ICE leaves loopback out).

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/client_signaling.h"
#include "connection/live_served_desktop.h"
#include "proto/encode.h"
#include "runtime/runtime.h"
#include "server/auth/session_auth.h"
#include "server/connection/peer_connection.h"
#include "server/display_state/display_state_shared.h"
#include "server/session/session_controller.h"
#include "server/session/signaling_endpoint.h"
#include "server/session_hub/session_hub.h"
#include "session_hub/session_rig.h"
#include "testing/chromium_viewer.h"
#include "testing/eventually.h"
#include "testing/nats_server.h"
#include "testing/netns.h"
#include "testing/platform_simulator.h"
#include "testing/process.h"
#include "testing/scratch_dir.h"
#include "testing/session_grant_signer.h"
#include "testing/sim_platform.h"
#include "testing/xvfb_server.h"
#include "velkor/session/v1/session_end.pb.h"

namespace velkor::server::e2e_testing {

inline constexpr std::string_view kE2eComputeId = "compute-e2e";
inline constexpr std::string_view kE2eInstanceId = "instance-e2e";
inline constexpr std::int32_t kE2eScreenWidth = 1280;
inline constexpr std::int32_t kE2eScreenHeight = 720;
// The served desktop's ICE ports: one per connection, as many as a machine serves.
inline constexpr std::uint16_t kE2ePortFirst = 47300;
inline constexpr std::uint16_t kE2ePortLast = 47399;
inline constexpr auto kE2eReplyWait = std::chrono::seconds(30);

inline std::string e2e_target() {
  return subject_target(kE2eComputeId, kE2eInstanceId);
}
inline std::string e2e_subject(std::string_view session_id, std::string_view kind) {
  return "session." + std::string(session_id) + "." + std::string(kind) + "." + e2e_target();
}

// Admits every viewer at once, counting the questions.
class AdmittingConsentGate final : public ConsentGate {
 public:
  boost::asio::awaitable<ConsentDecision> request(std::string,
                                                  std::shared_ptr<const ViewerIdentity>) override {
    ++asked;
    co_return ConsentDecision::kAllowed;
  }
  std::atomic<int> asked{0};
};

// Everything of the served desktop but its viewers. Construction throws when a part cannot start.
class SessionE2eRig {
 public:
  // `handlers` fills the endpoint's create, start and messages slots; the screen is `width` x
  // `height`; `queue_pad_hook` goes to desktop capture.
  explicit SessionE2eRig(SignalingHandlers handlers, std::int32_t width = kE2eScreenWidth,
                         std::int32_t height = kE2eScreenHeight, QueuePadHook queue_pad_hook = {})
      : width_(width), height_(height) {
    if (testing::netns_addresses().size() < 2) {
      throw std::runtime_error("run this in a network namespace: testing/netns/in-netns.sh");
    }
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    start_screen();
    start_platform();
    desktop.emplace(runtime, shutdown, width_, height_, std::move(queue_pad_hook));
    build_hub();
    auto [sink, events_rx] = runtime::make_channel<SessionLifecycleEvent>(1024);
    events.emplace(std::move(events_rx));
    hub->set_lifecycle_sink(std::move(sink));
    controller = std::make_shared<SessionController>(hub, std::move(handlers), runtime.executor());
    runtime::spawn_detached(runtime.executor(), watch_display_state(display, shutdown));
    spawn_signaling_handlers(*controller);
    controller_task.emplace(controller->start_controller());
    wait_for_handlers();
  }
  // A viewer's first request may come at once: create (an empty request is refused, so answered) and
  // start (an unknown session is acknowledged) must be subscribed by then.
  void wait_for_handlers() {
    session_testing::Viewer probe(*nats);
    session::v1::SessionStartRequest start;
    start.set_session_id("probe");
    if (!probe.wait_until_served("session.create." + e2e_target(), {}) ||
        !probe.wait_until_served(e2e_subject("probe", "start"), proto::encode(start))) {
      throw std::runtime_error("the signaling handlers did not subscribe");
    }
  }
  SessionE2eRig(const SessionE2eRig&) = delete;
  SessionE2eRig& operator=(const SessionE2eRig&) = delete;
  ~SessionE2eRig() {
    shutdown.cancel();
    if (controller_task) {
      auto done = capture_test::start_on_strand(runtime.executor(), controller_task->join());
      (void)done.wait_for(std::chrono::seconds(30));
    }
    desktop.reset();
    if (painter) painter->stop();
  }

  // A grant the platform would give viewer `user_id` for session `session_id` on this Instance.
  std::string mint_grant(std::string session_id, std::string user_id = "user-2") const {
    testing::SessionGrantFields fields;
    fields.issuer = sim->origin();
    fields.instance_id = std::string(kE2eInstanceId);
    fields.session_id = std::move(session_id);
    fields.user_id = std::move(user_id);
    // No public STUN in here: a server on the namespace's loopback that nobody answers.
    fields.ice = nlohmann::ordered_json::array({{{"urls", {"stun:127.0.0.1:3478"}}}});
    return signer->mint(fields);
  }

  // Lifecycle events sent so far.
  std::vector<SessionLifecycleEvent> drain_events() {
    std::vector<SessionLifecycleEvent> out;
    while (auto event = events->try_recv()) out.push_back(std::move(*event));
    return out;
  }

  std::vector<std::string> session_ids() {
    auto ids = capture_test::start_on_strand(
        runtime.executor(),
        [](std::shared_ptr<SessionHub> h) -> boost::asio::awaitable<std::vector<std::string>> {
          co_return co_await h->session_ids();
        }(hub));
    return ids.get();
  }

  runtime::Runtime runtime{3, 2};
  runtime::CancellationToken shutdown;
  std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
  std::optional<testing::ScratchDir> dir;
  std::unique_ptr<testing::XvfbServer> xvfb;
  std::optional<testing::ChildProcess> painter;
  std::unique_ptr<testing::NatsServer> nats;
  testing::SimPlatformState platform_state;
  std::unique_ptr<testing::PlatformSimulator> sim;
  std::optional<testing::SessionGrantSigner> signer;
  std::optional<connection_test::LiveServedDesktop> desktop;
  SharedNatsConnection host;
  std::shared_ptr<AdmittingConsentGate> consent = std::make_shared<AdmittingConsentGate>();
  std::shared_ptr<ScreenSelection> screen;
  std::shared_ptr<DisplayStateShared> display;
  std::shared_ptr<SessionHub> hub;
  std::optional<runtime::Receiver<SessionLifecycleEvent>> events;
  std::shared_ptr<SessionController> controller;
  std::optional<runtime::JoinHandle<void>> controller_task;

 private:
  void start_screen() {
    auto scratch = testing::ScratchDir::create("session-e2e");
    if (!scratch) throw std::runtime_error(scratch.error());
    dir.emplace(std::move(*scratch));
    auto server = testing::XvfbServer::start(width_, height_);
    if (!server) throw std::runtime_error("Xvfb: " + server.error());
    xvfb = std::move(*server);
    // Capture, the display enumeration and the painter all take the screen from DISPLAY.
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    const std::string size = "video/x-raw,width=" + std::to_string(width_) +
                             ",height=" + std::to_string(height_) + ",framerate=30/1";
    auto paint = testing::ChildProcess::start({.argv = {"gst-launch-1.0", "videotestsrc", "is-live=true",
                                                        "pattern=ball", "!", size, "!", "ximagesink"},
                                               .env = {{"DISPLAY", xvfb->display()}},
                                               .log_file = *dir / "painter.log"});
    if (!paint) throw std::runtime_error("painter: " + paint.error());
    painter.emplace(std::move(*paint));
  }

  void start_platform() {
    auto started = testing::NatsServer::start();
    if (!started) throw std::runtime_error(started.error());
    nats = std::move(*started);
    host = request_testing::connect_to(*nats);
    auto simulator = testing::PlatformSimulator::start();
    if (!simulator) throw std::runtime_error(simulator.error());
    sim = std::move(*simulator);
    testing::register_platform_jwks_routes(*sim, platform_state);
    auto made = testing::SessionGrantSigner::create("key-e2e");
    if (!made) throw std::runtime_error(made.error());
    signer.emplace(std::move(*made));
    std::lock_guard lock(platform_state.mutex);
    platform_state.platform_jwks.keys = {signer->jwk()};
  }

  void build_hub() {
    auto authenticator = new_session_grant_authenticator(sim->origin() + std::string(kPlatformJwksPath),
                                                         std::string(kE2eInstanceId));
    if (!authenticator) throw std::runtime_error(authenticator.error().to_string());
    screen = std::make_shared<ScreenSelection>(ScreenState{.codec = initial_screen_codec()});
    display = std::make_shared<DisplayStateShared>();
    display->geometry = desktop->geometry();
    display->screen = screen;
    display->negotiated_size = desktop->capture_size();
    display->monitors = platform::MonitorSource::create();
    hub = std::make_shared<SessionHub>(SessionHubParts{
        .udp_port_first = kE2ePortFirst,
        .udp_port_last = kE2ePortLast,
        .shutdown = shutdown,
        .authenticator = std::move(*authenticator),
        .consent = consent,
        .capture = desktop->handles(),
        .geometry = desktop->geometry(),
        .screen_state = screen,
        .display_state = display,
        .arbiter = desktop->arbiter(),
        .peer_factory = webrtcbin_peer_factory(runtime.executor(), runtime.blocking(), clock),
        .publisher = SignalingPublisher{host, e2e_target()},
        .clock = clock,
    });
  }

  // The codec of the first encoder candidate, 1 (H.264) without one: what host access starts with.
  static Codec initial_screen_codec() {
    const auto candidates = encoder_candidates();
    return candidates.empty() ? kFallbackCodec : candidates.front().codec();
  }

  std::int32_t width_;
  std::int32_t height_;
};

// One viewer: a Chromium page and its own NATS connection, which carries its signaling.
class ChromiumSession {
 public:
  ChromiumSession(SessionE2eRig& rig, std::string session_id)
      : session_id_(std::move(session_id)), target_(e2e_target()), relay_(*rig.nats) {}
  // A viewer of the Instance at subject target `target`, its signaling on `connection`.
  ChromiumSession(SharedNatsConnection connection, std::string target, std::string session_id)
      : session_id_(std::move(session_id)), target_(std::move(target)), relay_(std::move(connection)) {}

  const std::string& session_id() const { return session_id_; }
  testing::ChromiumViewer* chromium() const { return chromium_.get(); }

  // Sends the create request with `grant` and answers the decoded reply.
  std::expected<session::v1::SessionCreateResponse, std::string> create(const std::string& grant) {
    session::v1::SessionCreateRequest request;
    request.set_username("grace");
    request.set_session_grant(grant);
    auto reply = ask("session.create." + target_, proto::encode(request), "create");
    if (!reply) return std::unexpected(std::string("no create reply"));
    session::v1::SessionCreateResponse response;
    if (!response.ParseFromArray(reply->payload.data(), static_cast<int>(reply->payload.size()))) {
      return std::unexpected(std::string("the create reply does not decode"));
    }
    return response;
  }

  // Starts Chromium and waits for its page.
  std::expected<void, std::string> open_page() {
    auto started = testing::ChromiumViewer::start();
    if (!started) return std::unexpected(started.error());
    chromium_ = std::move(*started);
    return {};
  }

  // Has the page offer and sends the start request; answers the acknowledged session id. With
  // `read_stamps` the page takes every decoded frame (and so knows when the first came).
  std::expected<std::string, std::string> send_start(bool read_stamps = false) {
    auto offer = chromium_->offer({}, read_stamps);
    if (!offer) return std::unexpected("no offer: " + offer.error());
    offer_sdp_ = offer->sdp;
    session::v1::SessionStartRequest request;
    request.set_session_id(session_id_);
    request.set_offer(offer->json);
    auto reply = ask(subject("start"), proto::encode(request), "start");
    if (!reply) return std::unexpected(std::string("no start acknowledgement"));
    session::v1::SessionAck ack;
    if (!ack.ParseFromArray(reply->payload.data(), static_cast<int>(reply->payload.size()))) {
      return std::unexpected(std::string("the start acknowledgement does not decode"));
    }
    return ack.session_id();
  }

  std::expected<std::string, std::string> start() {
    if (auto opened = open_page(); !opened) return std::unexpected(opened.error());
    return send_start();
  }

  // One round of the viewer's relay: what the host published to Chromium, Chromium's candidates to
  // the host. The ends announced meanwhile are kept.
  void relay_once(std::chrono::milliseconds wait = std::chrono::milliseconds(2)) {
    while (auto published = relay_.next_published(wait)) {
      take_published(*published);
      wait = std::chrono::milliseconds(1);
    }
    if (!chromium_) return;
    for (const auto& candidate : chromium_->take_candidates()) {
      const webrtc::IceCandidateInit init{.candidate = candidate.candidate,
                                          .sdp_mid = candidate.sdp_mid,
                                          .sdp_mline_index = candidate.sdp_mline_index};
      session::v1::SessionMessage message;
      message.mutable_ice()->set_session_id(session_id_);
      message.mutable_ice()->set_ice(write_ice_candidate(init));
      relay_.send(subject("msg"), proto::encode(message));
    }
  }

  // Relays until `condition` holds or the deadline passes.
  template <class Condition>
  bool relay_until(Condition condition, std::chrono::milliseconds deadline = testing::kChromiumDeadline) {
    return testing::eventually(
        [&] {
          relay_once();
          return condition();
        },
        deadline, std::chrono::milliseconds(1));
  }

  // Sends the delete request and answers the acknowledged session id.
  std::expected<std::string, std::string> remove() {
    session::v1::SessionDeleteRequest request;
    request.set_session_id(session_id_);
    auto reply = ask(subject("delete"), proto::encode(request), "delete");
    if (!reply) return std::unexpected(std::string("no delete acknowledgement"));
    session::v1::SessionAck ack;
    if (!ack.ParseFromArray(reply->payload.data(), static_cast<int>(reply->payload.size()))) {
      return std::unexpected(std::string("the delete acknowledgement does not decode"));
    }
    return ack.session_id();
  }

  // Closes the page (and its browser) without a word to the host.
  void close_page() { chromium_.reset(); }

  const std::string& offer_sdp() const { return offer_sdp_; }
  const std::string& answer_sdp() const { return answer_sdp_; }
  std::size_t host_candidates() const { return host_candidates_; }
  const std::vector<session::v1::SessionEnded>& ends() const { return ends_; }
  const std::vector<std::string>& relay_errors() const { return errors_; }

 private:
  // Sends a request and waits for its own reply (the connection sees other viewers' replies too).
  std::optional<session_testing::Published> ask(const std::string& subject,
                                                const std::vector<std::uint8_t>& payload,
                                                std::string_view kind) {
    const std::string reply_subject = "reply." + std::string(kind) + "." + session_id_;
    relay_.send(subject, payload, reply_subject);
    const auto deadline = std::chrono::steady_clock::now() + kE2eReplyWait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto reply = relay_.next_reply(left);
      if (!reply || reply->subject == reply_subject) return reply;
    }
  }

  void take_published(const session_testing::Published& published) {
    if (published.subject == subject("answer")) {
      const std::string json(published.payload.begin(), published.payload.end());
      auto description = parse_session_description(json);
      if (!description) return note("unreadable answer: " + description.error());
      answer_sdp_ = description->sdp;
      if (!chromium_) return;
      if (auto set = chromium_->set_answer(description->sdp); !set) note("answer refused: " + set.error());
    } else if (published.subject == subject("ice")) {
      session::v1::RemoteIce ice;
      if (!ice.ParseFromArray(published.payload.data(), static_cast<int>(published.payload.size())) ||
          !ice.has_ice()) {
        return;
      }
      auto candidate = parse_ice_candidate(ice.ice());
      if (!candidate) return note("unreadable candidate: " + candidate.error());
      ++host_candidates_;
      if (!chromium_) return;
      auto added =
          chromium_->add_candidate(testing::ChromiumCandidate{.candidate = candidate->candidate,
                                                              .sdp_mid = candidate->sdp_mid,
                                                              .sdp_mline_index = candidate->sdp_mline_index});
      if (!added) note("candidate refused: " + added.error());
    } else if (published.subject == subject("ended")) {
      ends_.push_back(session_testing::decode_ended(published));
    }
  }
  void note(std::string error) { errors_.push_back(std::move(error)); }

  std::string subject(std::string_view kind) const {
    return "session." + session_id_ + "." + std::string(kind) + "." + target_;
  }

  std::string session_id_;
  std::string target_;
  session_testing::Viewer relay_;
  std::unique_ptr<testing::ChromiumViewer> chromium_;
  std::string offer_sdp_;
  std::string answer_sdp_;
  std::size_t host_candidates_ = 0;
  std::vector<session::v1::SessionEnded> ends_;
  std::vector<std::string> errors_;
};

// The values of every "a=ice-pwd:" line of an SDP text.
inline std::vector<std::string> ice_passwords(const std::string& sdp) {
  std::vector<std::string> passwords;
  constexpr std::string_view kIcePwd = "a=ice-pwd:";
  for (auto at = sdp.find(kIcePwd); at != std::string::npos; at = sdp.find(kIcePwd, at + 1)) {
    const auto begin = at + kIcePwd.size();
    const auto end = sdp.find_first_of("\r\n", begin);
    passwords.push_back(sdp.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
  }
  return passwords;
}

}  // namespace velkor::server::e2e_testing
