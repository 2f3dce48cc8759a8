#include "connection/connection_events.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "connection/client_signaling.h"
#include "connection/connection_test_support.h"
#include "connection/turn_watchdog.h"
#include "runtime/runtime.h"
#include "support/capture_test_support.h"
#include "testing/eventually.h"

namespace velkor::server {
namespace {

using connection_test::connection_lines;
using connection_test::result_of;
using webrtc::IceConnectionState;
using webrtc::IceGatheringState;
using webrtc::PeerConnectionState;

constexpr const char* kHostCandidate = "candidate:1 1 udp 2122260223 10.0.0.5 50000 typ host";

webrtc::IceCandidateInit gathered(std::string text) {
  webrtc::IceCandidateInit candidate;
  candidate.candidate = std::move(text);
  candidate.sdp_mid = "";
  candidate.sdp_mline_index = 0;
  return candidate;
}

// A handler of session "s1" with every channel and watch held by the test.
class EventsRig {
 public:
  explicit EventsRig(bool input_capability = true, NatCandidateMapper mapper = {},
                     std::vector<std::string> turn_urls = {},
                     std::optional<runtime::WatchReceiver<bool>> answer_sent = std::nullopt) {
    auto [commands_tx, commands_rx] = runtime::make_channel<SessionCommand>(kSessionCommandCapacity);
    auto [signals_tx, signals_rx] = runtime::make_channel<ClientSignal>(kClientSignalCapacity);
    auto [input_tx, input_rx] = runtime::make_channel<InputCommand>(kInputQueueCapacity);
    auto [peer_tx, peer_rx] = runtime::make_watch(PeerConnectionState::New);
    auto [ice_tx, ice_rx] = runtime::make_watch(false);
    commands.emplace(std::move(commands_rx));
    signals.emplace(std::move(signals_rx));
    input.emplace(std::move(input_rx));
    peer_state.emplace(std::move(peer_rx));
    ice_connected.emplace(std::move(ice_rx));
    handler = std::make_shared<ConnectionEventHandler>(
        ConnectionEventContext{"s1", std::move(turn_urls), std::move(mapper), std::move(commands_tx),
                               std::move(signals_tx), std::move(input_tx), std::move(peer_tx),
                               std::move(ice_tx), cancel, input_capability, std::move(answer_sent)});
  }

  // Runs one callback to its end.
  void run(boost::asio::awaitable<void> callback) {
    auto done = capture_test::start_on_strand(runtime_.executor(), std::move(callback));
    ASSERT_EQ(done.wait_for(connection_test::kTaskLimit), std::future_status::ready);
    done.get();
  }

  // The LocalIce commands queued so far: candidate texts, "end" for the end of candidates.
  std::vector<std::string> local_ice() {
    std::vector<std::string> texts;
    while (auto command = commands->try_recv()) {
      const auto& ice = std::get<session_command::LocalIce>(*command);
      EXPECT_EQ(ice.session_id, "s1");
      texts.push_back(ice.candidate.value_or("end"));
    }
    return texts;
  }

  runtime::Runtime runtime_{2};
  runtime::CancellationToken cancel;
  std::optional<runtime::Receiver<SessionCommand>> commands;
  std::optional<runtime::Receiver<ClientSignal>> signals;
  std::optional<runtime::Receiver<InputCommand>> input;
  std::optional<runtime::WatchReceiver<PeerConnectionState>> peer_state;
  std::optional<runtime::WatchReceiver<bool>> ice_connected;
  std::shared_ptr<ConnectionEventHandler> handler;
};

TEST(ConnectionEvents, SendsEachLocalCandidateAsReportedWithoutAMapping) {
  common::LogCapture capture;
  EventsRig rig;
  rig.run(rig.handler->on_ice_candidate(gathered(kHostCandidate)));
  EXPECT_EQ(
      rig.local_ice(),
      std::vector<std::string>{
          R"({"candidate":"candidate:1 1 udp 2122260223 10.0.0.5 50000 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"});
  EXPECT_EQ(
      connection_lines(capture, "local candidate: "),
      std::vector<std::string>{
          R"(local candidate: IceCandidateInit { candidate: "candidate:1 1 udp 2122260223 10.0.0.5 50000 typ host", sdp_mid: Some(""), sdp_mline_index: Some(0), username_fragment: None, url: None })"});
  EXPECT_TRUE(connection_lines(capture, "advertising").empty());
  EXPECT_FALSE(rig.handler->relay_seen());
}

TEST(ConnectionEvents, SignalsWhatTheNatMappingChoosesAndNamesTheMappedAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> mapped;
    std::vector<std::string> advertised;
  };
  const std::string srflx_a = "candidate:2 1 udp 0 203.0.113.7 50000 typ srflx raddr 10.0.0.5 rport 50000";
  const std::string srflx_b = "candidate:3 1 udp 0 198.51.100.2 50000 typ srflx raddr 10.0.0.5 rport 50000";
  const Case cases[] = {
      {"local then two mapped",
       {kHostCandidate, srflx_a, srflx_b},
       {"advertising mapped candidate: srflx 203.0.113.7:50000",
        "advertising mapped candidate: srflx 198.51.100.2:50000"}},
      {"nothing could be built", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::LogCapture capture;
    std::vector<std::string> asked;
    EventsRig rig(true, [&](const std::string& candidate) {
      asked.push_back(candidate);
      return c.mapped;
    });
    rig.run(rig.handler->on_ice_candidate(gathered(kHostCandidate)));
    EXPECT_EQ(asked, std::vector<std::string>{kHostCandidate});
    std::vector<std::string> sent;
    for (const auto& json : rig.local_ice()) sent.push_back(parse_ice_candidate(json)->candidate);
    EXPECT_EQ(sent, c.mapped.empty() ? std::vector<std::string>{kHostCandidate} : c.mapped);
    EXPECT_EQ(connection_lines(capture, "advertising"), c.advertised);
  }
}

TEST(ConnectionEvents, ARelayCandidateIsNoted) {
  EventsRig rig;
  rig.run(rig.handler->on_ice_candidate(
      gathered("candidate:4 1 udp 5 10.0.0.5 50001 typ srflx raddr 1.2.3.4 rport 9")));
  EXPECT_FALSE(rig.handler->relay_seen());
  rig.run(rig.handler->on_ice_candidate(
      gathered("candidate:5 1 udp 5 203.0.113.9 3478 typ relay raddr 1.2.3.4 rport 9")));
  EXPECT_TRUE(rig.handler->relay_seen());
}

// The stack reports candidates while the answer is being set; a viewer can only use them after the
// answer, so they wait for it, in order, and go nowhere once the connection ends.
TEST(ConnectionEvents, LocalCandidatesWaitForTheAnswer) {
  auto [answer_tx, answer_rx] = runtime::make_watch(false);
  EventsRig rig(true, {}, {}, answer_rx);
  auto candidate = capture_test::start_on_strand(rig.runtime_.executor(),
                                                 rig.handler->on_ice_candidate(gathered(kHostCandidate)));
  EXPECT_EQ(candidate.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(rig.local_ice().empty());
  answer_tx.send_replace(true);
  ASSERT_EQ(candidate.wait_for(connection_test::kTaskLimit), std::future_status::ready);
  rig.run(rig.handler->on_ice_gathering_state_change(IceGatheringState::Complete));
  const auto sent = rig.local_ice();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back(), "end");

  auto [never_tx, never_rx] = runtime::make_watch(false);
  EventsRig ended(true, {}, {}, never_rx);
  auto held = capture_test::start_on_strand(ended.runtime_.executor(),
                                            ended.handler->on_ice_candidate(gathered(kHostCandidate)));
  ended.cancel.cancel();
  ASSERT_EQ(held.wait_for(connection_test::kTaskLimit), std::future_status::ready);
  EXPECT_TRUE(ended.local_ice().empty());
}

TEST(ConnectionEvents, OnlyACompleteGatheringEndsTheCandidates) {
  common::LogCapture capture;
  EventsRig rig;
  for (auto state : {IceGatheringState::New, IceGatheringState::Gathering, IceGatheringState::Complete,
                     IceGatheringState::Complete}) {
    rig.run(rig.handler->on_ice_gathering_state_change(state));
  }
  EXPECT_EQ(rig.local_ice(), (std::vector<std::string>{"end", "end"}));
  EXPECT_EQ(connection_lines(capture, "local candidate gathering complete").size(), 2u);
}

TEST(ConnectionEvents, AClosedControllerChannelIsLoggedPerCommand) {
  common::LogCapture capture;
  EventsRig rig;
  rig.commands.reset();
  rig.run(rig.handler->on_ice_candidate(gathered(kHostCandidate)));
  rig.run(rig.handler->on_ice_gathering_state_change(IceGatheringState::Complete));
  EXPECT_EQ(connection_lines(capture, "failed to send"),
            (std::vector<std::string>{"failed to send ICE candidate: channel closed",
                                      "failed to send end-of-candidates signal: channel closed"}));
}

TEST(ConnectionEvents, IceConnectedOrCompletedRaisesTheFlagForGood) {
  struct Case {
    std::vector<IceConnectionState> states;
    bool connected;
  };
  const Case cases[] = {
      {{IceConnectionState::New, IceConnectionState::Checking}, false},
      {{IceConnectionState::Checking, IceConnectionState::Connected}, true},
      {{IceConnectionState::Checking, IceConnectionState::Completed}, true},
      {{IceConnectionState::Connected, IceConnectionState::Disconnected, IceConnectionState::Failed}, true},
  };
  for (const auto& c : cases) {
    common::LogCapture capture;
    EventsRig rig;
    for (auto state : c.states) rig.run(rig.handler->on_ice_connection_state_change(state));
    EXPECT_EQ(rig.ice_connected->borrow(), c.connected);
    EXPECT_EQ(connection_lines(capture, "Connection State has changed").size(), c.states.size());
    EXPECT_FALSE(rig.cancel.is_cancelled());
  }
  EventsRig rig;
  common::LogCapture capture;
  rig.run(rig.handler->on_ice_connection_state_change(IceConnectionState::Checking));
  EXPECT_EQ(connection_lines(capture), std::vector<std::string>{"Connection State has changed checking"});
}

TEST(ConnectionEvents, AFailedOrClosedPeerEndsTheConnectionAndReleasesInput) {
  struct Case {
    PeerConnectionState state;
    bool input_capability;
    bool ends;
  };
  const Case cases[] = {
      {PeerConnectionState::Connecting, true, false},   {PeerConnectionState::Connected, true, false},
      {PeerConnectionState::Disconnected, true, false}, {PeerConnectionState::Failed, true, true},
      {PeerConnectionState::Closed, true, true},        {PeerConnectionState::Failed, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    common::LogCapture capture;
    EventsRig rig(c.input_capability);
    rig.run(rig.handler->on_peer_connection_state_change(c.state));
    EXPECT_EQ(rig.peer_state->borrow(), c.state);
    EXPECT_EQ(rig.cancel.is_cancelled(), c.ends);
    auto released = rig.input->try_recv();
    EXPECT_EQ(released.has_value(), c.ends && c.input_capability);
    if (released) {
      const auto& viewer = std::get<InputCommand::Viewer>(released->command);
      EXPECT_TRUE(viewer.event.has_release_all());
    }
    auto signal = rig.signals->try_recv();
    EXPECT_EQ(signal.has_value(), c.ends);
    if (signal) {
      EXPECT_TRUE(std::holds_alternative<client_signal::Close>(*signal));
    }
    EXPECT_EQ(connection_lines(capture, "peer connection has gone to").size(), c.ends ? 1u : 0u);
    EXPECT_EQ(connection_lines(capture, "peer connection state has changed: ").size(), 1u);
  }
}

TEST(ConnectionEvents, AGoneInputThreadOrAFullSignalChannelOnlyGetDebugLines) {
  auto connection_logger = common::logger(kConnectionLogTarget);
  const auto level = connection_logger->level();
  connection_logger->set_level(spdlog::level::debug);
  common::LogCapture capture;
  EventsRig rig;
  rig.input.reset();
  // Every report of a closed peer offers a close signal: the first ones fill the channel.
  for (std::size_t i = 0; i < kClientSignalCapacity; ++i) {
    rig.run(rig.handler->on_peer_connection_state_change(PeerConnectionState::Closed));
  }
  rig.run(rig.handler->on_peer_connection_state_change(PeerConnectionState::Failed));
  connection_logger->set_level(level);
  EXPECT_EQ(
      connection_lines(capture, "input capture already gone, nothing to release: channel closed").size(),
      kClientSignalCapacity + 1);
  EXPECT_EQ(connection_lines(capture, "connection channel already closed"),
            std::vector<std::string>{"connection channel already closed: channel full"});
}

class TurnWatchdogRig : public EventsRig {
 public:
  TurnWatchdogRig() : EventsRig(true, {}, {"turn:a.example:3478?transport=udp", "turns:b.example:5349"}) {}
  std::future<void> start() {
    auto task = capture_test::start_on_strand(runtime_.executor(), watch_turn_relay(handler, clock));
    EXPECT_TRUE(testing::eventually([&] { return clock->sleeper_count() == 1; }));
    return task;
  }
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
};

TEST(TurnWatchdog, ComplainsOnceWhenNoRelayCandidateCameInTime) {
  common::LogCapture capture;
  TurnWatchdogRig rig;
  auto task = rig.start();
  rig.clock->advance(kTurnRelayDeadline - std::chrono::milliseconds(1));
  EXPECT_EQ(task.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  rig.clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(task.wait_for(connection_test::kTaskLimit), std::future_status::ready);
  EXPECT_EQ(connection_lines(capture),
            std::vector<std::string>{
                "TURN relay unavailable: no relay candidate from [turn:a.example:3478?transport=udp, "
                "turns:b.example:5349] — the TURN server did not answer over UDP (firewall/ISP path?); this "
                "session can only connect via direct or STUN-derived paths"});
}

TEST(TurnWatchdog, StaysQuietAfterARelayCandidateOrWhenCancelled) {
  for (const bool relay : {true, false}) {
    SCOPED_TRACE(relay ? "relay at 14.9 s" : "cancelled at 10 s");
    common::LogCapture capture;
    TurnWatchdogRig rig;
    auto task = rig.start();
    if (relay) {
      rig.clock->advance(std::chrono::milliseconds(14'900));
      rig.run(rig.handler->on_ice_candidate(gathered("candidate:5 1 udp 5 203.0.113.9 3478 typ relay")));
      rig.clock->advance(std::chrono::milliseconds(100));
    } else {
      rig.clock->advance(std::chrono::seconds(10));
      rig.cancel.cancel();
    }
    ASSERT_EQ(task.wait_for(connection_test::kTaskLimit), std::future_status::ready);
    EXPECT_TRUE(connection_lines(capture, "TURN").empty());
  }
}

}  // namespace
}  // namespace velkor::server
