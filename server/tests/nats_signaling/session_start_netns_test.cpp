// One viewer's session end to end on the namespace's two addresses: a served desktop fed by a live
// encoder, the session hub with its controller and signaling handlers on a real nats-server, and a
// webrtcbin viewer whose signaling a libnats requester carries on the real subjects: start, answer
// and candidates both ways, decoded frames, then the viewer's delete. The whole session is logged at
// debug level, and no ICE password reaches the log.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/client_signaling.h"
#include "connection/live_encoder_feed.h"
#include "connection/served_desktop_rig.h"
#include "proto/decode.h"
#include "proto/encode.h"
#include "runtime/runtime.h"
#include "server/auth/session_auth.h"
#include "server/congestion/bitrate_arbiter.h"
#include "server/display_state/display_state_shared.h"
#include "server/nats_signaling/session_messages.h"
#include "server/nats_signaling/session_start.h"
#include "server/session/session_controller.h"
#include "server/session/signaling_endpoint.h"
#include "session_hub/session_rig.h"
#include "support/capture_test_support.h"
#include "testing/eventually.h"
#include "testing/netns.h"
#include "testing/webrtc_viewer.h"

namespace velkor::server {
namespace {

namespace st = session_testing;
using namespace std::chrono_literals;

constexpr const char* kNetnsSession = "e2e-session";
constexpr std::uint16_t kNetnsPortFirst = 47200;
constexpr std::uint16_t kNetnsPortLast = 47209;

// For the kind "start" this gives session.e2e-session.start. followed by the rig's target, the
// same layout the hub's publisher and handlers are given through that target.
std::string netns_subject(std::string_view kind) {
  return fmt::format("session.{}.{}.{}", kNetnsSession, kind, st::kRigTarget);
}

// The session is a parameter because SetUp also sends this request for a session named "probe",
// with an empty offer, just to learn when the handler is listening.
std::vector<std::uint8_t> netns_start_request(const std::string& session_id, const std::string& offer) {
  session::v1::SessionStartRequest request;
  request.set_session_id(session_id);
  request.set_offer(offer);
  return proto::encode(request);
}

std::vector<std::uint8_t> netns_delete_request(const std::string& session_id) {
  session::v1::SessionDeleteRequest request;
  request.set_session_id(session_id);
  return proto::encode(request);
}

std::vector<std::uint8_t> netns_ice_message(const std::string& candidate_json) {
  session::v1::SessionMessage message;
  message.mutable_ice()->set_session_id(kNetnsSession);
  message.mutable_ice()->set_ice(candidate_json);
  return proto::encode(message);
}

// The values of an SDP's a=ice-pwd lines.
std::vector<std::string> netns_ice_passwords(const std::string& sdp) {
  // An SDP can carry the attribute several times, and every occurrence is collected, repeats
  // included. For "a=ice-pwd:abc" and a line end at position 0, the value starts at 10 and ends at
  // 13, giving "abc". If no line end follows, the oversized length makes substr stop at the end of
  // the text.
  std::vector<std::string> passwords;
  constexpr std::string_view kAttribute = "a=ice-pwd:";
  for (std::size_t at = sdp.find(kAttribute); at != std::string::npos; at = sdp.find(kAttribute, at + 1)) {
    const std::size_t from = at + kAttribute.size();
    passwords.push_back(sdp.substr(from, sdp.find_first_of("\r\n", from) - from));
  }
  return passwords;
}

// One monitor at scale 1, filled by the capture, with the same 320x240 size that the display list
// in SetUp reports for display 0.
desktop::CaptureGeometry netns_geometry() {
  return desktop::CaptureGeometry{.scale = 1.0,
                                  .capture_width = 320,
                                  .capture_height = 240,
                                  .monitor_width = 320,
                                  .monitor_height = 240,
                                  .monitor_left = 0,
                                  .monitor_top = 0,
                                  .monitor_index = 0};
}

// The password check at the end of the test can only judge lines that were written. A logger
// missing from this list stays at its usual level, and its debug lines go unchecked.
constexpr std::string_view kNetnsDebugTargets[] = {
    kNatsSignalingLogTarget,
    kSessionLogTarget,
    kSessionHubLogTarget,
    kConnectionLogTarget,
    kDisplayStateTarget,
    "velkor_server::quality_controller",
    "velkor_server::ice_nat_mapping",
    "velkor_bwe",
};

// Builds the host side in SetUp and plays the viewer's side of the signaling from the test thread.
// The hub, its controller and its handlers run on the runtime, while relay() has to be called
// again and again to carry answers and candidates across. A test registers its session first, then
// creates viewer_, and only then calls relay(), which uses viewer_ without a check.
class SessionStartNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    addresses_ = testing::netns_addresses();
    // A fatal failure here skips the test body, but TearDown still runs, which is why it tests
    // whether the controller was started.
    ASSERT_EQ(addresses_.size(), 2U) << "run this binary through ctest or testing/netns/in-netns.sh";
    capture_test::ensure_gstreamer();
    for (const auto target : kNetnsDebugTargets) common::logger(target)->set_level(spdlog::level::debug);

    auto started = testing::NatsServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    requester_.emplace(*server_);

    // The geometry and the screen selection go both into the display state and into the hub, and
    // must be the same objects: a change made through one has to be visible through the other.
    auto geometry = std::make_shared<CaptureGeometryRecord>(0, netns_geometry());
    auto screen = std::make_shared<ScreenSelection>(ScreenState{});
    auto display = std::make_shared<DisplayStateShared>();
    display->geometry = geometry;
    display->screen = screen;
    display->monitors = platform::MonitorSource::create();
    // A fixed list keeps the reply independent of the monitors of the machine that runs the test.
    display->list_displays = [] {
      return desktop::DisplayMap{
          {0, desktop::DisplayInfo{.width = 320, .height = 240, .rates = {{0, 30}, {1, 60}}}}};
    };
    display->default_frame_rate = [] { return std::uint32_t{30}; };
    hub_ = std::make_shared<SessionHub>(SessionHubParts{
        .udp_port_first = kNetnsPortFirst,
        .udp_port_last = kNetnsPortLast,
        .shutdown = shutdown_,
        .capture = desktop_.handles(),
        .geometry = geometry,
        .screen_state = screen,
        .display_state = display,
        .arbiter = BitrateArbiter::create(desktop_.commands.tx, runtime_.executor()),
        .peer_factory = webrtcbin_peer_factory(runtime_.executor(), runtime_.blocking(),
                                               std::make_shared<runtime::SystemClock>()),
        .publisher = SignalingPublisher{request_testing::connect_to(*server_), std::string(st::kRigTarget)},
    });
    // The sink is installed before the controller and the handlers start, so no event can precede
    // it. The events wait in the channel until the test reads them at the end.
    auto [sink, events] = runtime::make_channel<SessionLifecycleEvent>(64);
    hub_->set_lifecycle_sink(std::move(sink));
    events_.emplace(std::move(events));
    controller_ = std::make_shared<SessionController>(
        hub_, SignalingHandlers{.start = handle_session_start, .messages = handle_session_messages},
        runtime_.executor());
    controller_task_.emplace(controller_->start_controller());
    spawn_signaling_handlers(*controller_);
    // A request published before the subscription exists would be lost, so SetUp repeats a
    // harmless one until it is answered. Its session was never registered, so no connection comes
    // of it.
    ASSERT_TRUE(requester_->wait_until_served(fmt::format("session.probe.start.{}", st::kRigTarget),
                                              netns_start_request("probe", "")));
  }

  void TearDown() override {
    // Cancelling comes first because the controller's task runs until shutdown; joining it before
    // would only run into the time limit.
    shutdown_.cancel();
    if (controller_task_) {
      auto ended = capture_test::start_on_strand(runtime_.executor(), controller_task_->join());
      EXPECT_EQ(ended.wait_for(st::kRigWait), std::future_status::ready);
    }
    viewer_.reset();
    for (const auto target : kNetnsDebugTargets) common::logger(target)->set_level(spdlog::level::info);
  }

  // Registers the session that a start request needs to find. The assertion at the end leaves only
  // this function, so the test calls it inside ASSERT_NO_FATAL_FAILURE.
  void add_session() {
    auto identity = std::make_shared<ViewerIdentity>();
    identity->user_id = "user-1";
    identity->display_name = "Ann";
    identity->grant.emplace();
    identity->grant->session_id = kNetnsSession;
    identity->grant->capabilities = {"input", "clipboard"};
    const auto now = hub_->clock->now();
    // The session begins without a connection, as the start request is what creates one. Its token
    // is a child of the fixture's shutdown token, so cancelling that in TearDown reaches the
    // session too.
    SessionEntry entry{.session_id = kNetnsSession,
                       .pending_ice = {},
                       .ice_servers = {},
                       .viewer_name = "Ann",
                       .identity = identity,
                       .created_at = now,
                       .disconnected_at = now,
                       .cancel = shutdown_.child_token(),
                       .connection = std::nullopt};
    // The hub and the entry are parameters, not captures: a coroutine keeps its parameters in its
    // own frame, so they stay valid even if the wait below gives up first.
    auto put = [](std::shared_ptr<SessionHub> hub, SessionEntry added) -> boost::asio::awaitable<void> {
      co_await hub->register_session(std::move(added));
    };
    auto done = capture_test::start_on_strand(runtime_.executor(), put(hub_, std::move(entry)));
    ASSERT_EQ(done.wait_for(st::kRigWait), std::future_status::ready);
  }

  std::size_t session_count() {
    auto count = [](std::shared_ptr<SessionHub> hub) -> boost::asio::awaitable<std::size_t> {
      co_return co_await hub->session_count();
    };
    auto counted = capture_test::start_on_strand(runtime_.executor(), count(hub_));
    return counted.wait_for(st::kRigWait) == std::future_status::ready ? counted.get() : 0;
  }

  // One round of the viewer's relay: what the host published goes to the viewer, the viewer's
  // candidates go to the host as session messages; capture's commands are taken and the cursor
  // task's requests answered.
  void relay() {
    // Handles everything published so far and stops when nothing more arrives within 20 ms. A
    // failed assertion returns from relay() early and leaves the rest for the next round.
    while (auto published = requester_->next_published(20ms)) {
      const std::string text(published->payload.begin(), published->payload.end());
      if (published->subject == netns_subject("answer")) {
        // Kept as it was received, because the test later takes the host's ICE passwords from it.
        answer_json_ = text;
        auto answer = parse_session_description(text);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        auto accepted = viewer_->accept_answer(answer->sdp);
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
      } else if (published->subject == netns_subject("ice")) {
        auto ice = proto::decode<session::v1::RemoteIce>(published->payload, proto::kMaxNatsPayload);
        ASSERT_TRUE(ice.has_value());
        // A message with an absent or empty candidate has nothing to give to the viewer and is
        // passed over, without ending the round.
        if (!ice->has_ice() || ice->ice().empty()) continue;
        auto candidate = parse_ice_candidate(ice->ice());
        ASSERT_TRUE(candidate.has_value()) << candidate.error();
        // A candidate that names no media line is assigned to the first one.
        viewer_->add_remote_candidate(candidate->sdp_mline_index.value_or(0), candidate->candidate);
      }
    }
    // Local candidates turn up over time, so each round sends those gathered since the last. They
    // go without a reply subject, as nothing waits for their acknowledgement.
    for (auto& candidate : viewer_->take_local_candidates()) {
      const webrtc::IceCandidateInit init{.candidate = candidate.candidate,
                                          .sdp_mline_index = static_cast<std::uint16_t>(candidate.mline)};
      requester_->send(netns_subject("msg"), netns_ice_message(write_ice_candidate(init)));
    }
    // The commands are taken and discarded, since no real capture is behind this desktop to carry
    // them out.
    while (desktop_.commands.rx.try_recv()) {
    }
    while (auto request = desktop_.cursor_requests.rx.try_recv()) (void)request->send(std::nullopt);
  }

  // Declared first and so destroyed last: the hub, the controller and the channels below run on
  // its executor or are used by tasks that do.
  runtime::Runtime runtime_{2, 2};
  common::LogCapture logs_;
  std::vector<std::string> addresses_;
  runtime::CancellationToken shutdown_;
  connection_test::ServedDesktop desktop_;
  std::unique_ptr<testing::NatsServer> server_;
  std::optional<st::Viewer> requester_;
  std::shared_ptr<SessionHub> hub_;
  std::optional<runtime::Receiver<SessionLifecycleEvent>> events_;
  std::shared_ptr<SessionController> controller_;
  std::optional<runtime::JoinHandle<void>> controller_task_;
  std::unique_ptr<testing::WebrtcViewer> viewer_;
  std::string answer_json_;
};

TEST_F(SessionStartNetns, AStartedSessionStreamsToTheViewerAndItsDeleteEndsIt) {
  ASSERT_NO_FATAL_FAILURE(add_session());
  connection_test::LiveEncoderFeed feed(desktop_.video, connection_test::kSmallBallFeed);
  // The viewer gets both addresses of the namespace, the same two that SetUp insists on.
  viewer_ =
      std::make_unique<testing::WebrtcViewer>(testing::WebrtcViewerOptions{.local_addresses = addresses_});
  auto offer = viewer_->offer();
  ASSERT_TRUE(offer.has_value()) << offer.error();

  requester_->send(
      netns_subject("start"),
      netns_start_request(kNetnsSession, write_session_description({webrtc::SdpType::Offer, *offer})),
      "reply.start");
  // The reply only confirms the start and names the session. The answer and the host's candidates
  // are published separately and wait at the requester until the first relay().
  const auto acknowledged = requester_->next_reply();
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->subject, "reply.start");
  session::v1::SessionAck ack;
  ASSERT_TRUE(
      ack.ParseFromArray(acknowledged->payload.data(), static_cast<int>(acknowledged->payload.size())));
  EXPECT_EQ(ack.session_id(), kNetnsSession);

  // The answer arrives on the answer subject, and frames flow once the candidates have crossed.
  EXPECT_TRUE(testing::eventually([&] {
    // Relaying is part of the condition: without it neither the answer nor any candidate would
    // cross, and no frame could ever be decoded. Ten frames show a running stream, not just a
    // first picture.
    relay();
    return viewer_->decoded_video_frames() >= 10;
  })) << "decoded "
      << viewer_->decoded_video_frames() << ", viewer ICE " << viewer_->ice_connection_state();
  // Fatal, because the password check below parses this text.
  ASSERT_FALSE(answer_json_.empty());
  EXPECT_EQ(desktop_.viewer_count->borrow(), 1U);

  requester_->send(netns_subject("delete"), netns_delete_request(kNetnsSession), "reply.delete");
  const auto deleted = requester_->next_reply();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->subject, "reply.delete");
  // The reply to the delete is not taken as the end of the teardown, so the viewer count and the
  // hub are polled. relay() goes on meanwhile, so that capture's commands and cursor requests are
  // still served while the connection closes.
  EXPECT_TRUE(testing::eventually([&] {
    relay();
    return desktop_.viewer_count->borrow() == 0 && session_count() == 0;
  }));

  std::vector<SessionLifecycleEvent> events;
  while (auto event = events_->try_recv()) events.push_back(std::move(*event));
  // Exactly one start and one end: the probe's start request must not leave an event, and the
  // delete must not report the end twice.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, SessionLifecycleKind::kStarted);
  EXPECT_EQ(events[0].user, "Ann");
  EXPECT_EQ(events[1].kind, SessionLifecycleKind::kEnded);
  // The reason tells this end apart from one caused by the fixture's shutdown, which has not been
  // cancelled yet.
  EXPECT_EQ(events[1].reason, "viewer delete");

  // Both sides' ICE passwords went through the host, at debug level, and none reached the log.
  const auto answer = parse_session_description(answer_json_);
  ASSERT_TRUE(answer.has_value());
  std::vector<std::string> passwords = netns_ice_passwords(*offer);
  const auto host_passwords = netns_ice_passwords(answer->sdp);
  passwords.insert(passwords.end(), host_passwords.begin(), host_passwords.end());
  // With no passwords found, the search below would pass without comparing anything.
  ASSERT_GE(passwords.size(), 2u);
  // These two lines guard the search that follows. They show that debug output was captured and
  // that an SDP was logged with its password masked, so finding no password means more than an
  // empty log.
  EXPECT_TRUE(st::log_has(logs_, kConnectionLogTarget, "local_description ")) << "debug lines are captured";
  EXPECT_TRUE(st::log_has(logs_, kNatsSignalingLogTarget, "a=ice-pwd:***"));
  // Every captured line is searched, whatever its target, for the viewer's passwords as well as
  // the host's.
  for (const auto& line : logs_.lines()) {
    for (const auto& password : passwords) {
      EXPECT_EQ(line.text.find(password), std::string::npos) << line.target << ": " << line.text;
    }
  }
}

}  // namespace
}  // namespace velkor::server
