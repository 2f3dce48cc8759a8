// The session start handler against a real nats-server, with connections built on a scripted WebRTC
// stack: what a start does to its session, its old connection and the candidates buffered before it,
// which requests are answered, the wait for a running encoder change, and the pieces of the
// connection's set-up that come from the session and the running encoder.

#include "server/nats_signaling/session_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nats_signaling/session_messages_rig.h"
#include "nats_signaling/session_start_steps.h"
#include "server/congestion/bitrate_arbiter.h"
#include "support/fake_webrtc.h"

namespace velkor::server {
namespace {

namespace st = session_testing;
namespace mt = messages_testing;
using namespace std::chrono_literals;

// The raw string keeps \r\n as JSON escapes, so the offer reaches the handler as one line of JSON.
// The ICE password in it is there to be looked for in the logs afterwards, where it must show up
// as ***.
constexpr const char* kStartOffer =
    R"({"type":"offer","sdp":"v=0\r\na=ice-ufrag:vu\r\na=ice-pwd:viewer-secret-pwd\r\n"})";
constexpr const char* kStartFirstCandidate = "candidate:1 1 udp 2122260223 10.0.0.1 50000 typ host";
constexpr const char* kStartSecondCandidate = "candidate:2 1 udp 2122260222 10.0.0.2 50001 typ host";

// The candidate is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string start_candidate_json(const char* candidate) {
  return std::string(R"({"candidate":")") + candidate + R"(","sdpMLineIndex":0})";
}

std::string start_subject(const std::string& session_id) {
  return "session." + session_id + ".start." + std::string(st::kRigTarget);
}

// The session id goes into the payload as well as the subject, and the two are built separately,
// so a test can make them disagree by passing different ids to start_subject and start_request.
std::vector<std::uint8_t> start_request(const std::string& session_id, bool reconnect = false) {
  session::v1::SessionStartRequest request;
  request.set_session_id(session_id);
  request.set_offer(kStartOffer);
  request.set_reconnect(reconnect);
  return proto::encode(request);
}

// Writes the reply by hand, so the encoder is checked against bytes and not against itself: 0x0a
// is field 1 with a length-delimited value, then the length, then the id. "s1" gives 0a 02 73 31.
// The length is one byte, which is a valid varint only for ids shorter than 128 bytes.
std::vector<std::uint8_t> ack_bytes(const std::string& session_id) {
  std::vector<std::uint8_t> bytes{0x0a, static_cast<std::uint8_t>(session_id.size())};
  bytes.insert(bytes.end(), session_id.begin(), session_id.end());
  return bytes;
}

// The peer connections the scripted stack made, with the event handlers they were given.
struct MadePeers {
  // Guards both vectors. The factory appends to them under one hold of the lock, so entry n of
  // peers and entry n of events belong to the same connection.
  std::mutex mu;
  std::vector<std::shared_ptr<fake_webrtc::FakePeerConnection>> peers;
  std::vector<std::shared_ptr<webrtc::PeerConnectionEvents>> events;
  // Makes the factory fail every call while it is set. It is read under mu on the handler's side,
  // and the test that uses it sets it before the handler is started.
  bool refuse = false;
};

// What the session's entry holds after a start.
struct StartedEntry {
  bool connected = false;
  std::vector<std::optional<std::string>> pending_ice;
  runtime::Clock::time_point disconnected_at;
};

// Swaps the base rig's hub for one whose peer connections come from the scripted stack, and holds
// both ends of the controller's command channel: the handler is given the sender, and the tests
// read what the connections send from the receiver.
class StartRig : public mt::MessagesRig {
 public:
  StartRig() {
    auto [commands_tx, commands_rx] = runtime::make_channel<SessionCommand>(64);
    commands.emplace(std::move(commands_tx));
    controller_commands.emplace(std::move(commands_rx));
    // Copied out of the base rig's hub before that hub is replaced. The new hub and its bitrate
    // arbiter must both work on these same handles.
    const CaptureHandles handles = hub->capture;
    hub = std::make_shared<SessionHub>(SessionHubParts{
        .udp_port_first = 42100,
        .udp_port_last = 42199,
        .shutdown = shutdown,
        .capture = handles,
        .geometry = geometry,
        .screen_state = screen,
        .display_state = display,
        .arbiter = BitrateArbiter::create(handles.desktop_commands, runtime.executor()),
        .peer_factory = scripted_stack(made),
        .publisher = SignalingPublisher{host, std::string(st::kRigTarget)},
        .clock = clock,
    });
    install_sink();
  }

  // Starts the handler and waits until its subscription has reached the server.
  void serve_start() {
    handler = start(handle_session_start(hub, handler_cancel, *commands));
    // No session called "probe" is ever put in the hub, and a start for an unknown session is
    // acknowledged without a connection. Probing therefore leaves the peer count and the lifecycle
    // events to the test's own starts.
    EXPECT_TRUE(viewer->wait_until_served(start_subject("probe"), start_request("probe")));
  }

  // Sends a start the handler acknowledges and answers whether the first reply since is that one:
  // the handler takes one request at a time, so nothing sent before it was answered.
  bool nothing_answered_before_probe() {
    viewer->send(start_subject("probe"), start_request("probe"), "reply.last");
    const auto reply = viewer->next_reply();
    // An earlier request that had been answered would put its own reply subject here and make this
    // false, as does no reply at all. The reply is consumed, so a test must first read the replies
    // it expects.
    return reply && reply->subject == "reply.last";
  }

  SessionEntry session(const std::string& id, std::vector<std::optional<std::string>> pending = {}) {
    SessionEntry added = entry(id, "Ann");
    // The grant leaves out "input" on purpose: the first test relies on it to see a keyboard
    // channel refused.
    added.identity = identity_with({"clipboard"});
    added.pending_ice = std::move(pending);
    return added;
  }

  StartedEntry started_entry(const std::string& id) {
    // The hub and the id are passed as parameters, not captured: parameters are kept in the
    // coroutine's own frame, while captures would live in the temporary lambda object.
    return run([](std::shared_ptr<SessionHub> h, std::string key) -> boost::asio::awaitable<StartedEntry> {
      // The visitor copies out the fields the tests compare, so nothing refers to the hub's entry
      // once the visit is over. An unknown session gives no value, which fails the test and yields
      // a default entry.
      auto seen = co_await h->visit_session(key, [](const SessionEntry& found) {
        return StartedEntry{.connected = found.connection.has_value(),
                            .pending_ice = found.pending_ice,
                            .disconnected_at = found.disconnected_at};
      });
      EXPECT_TRUE(seen.has_value());
      co_return seen.value_or(StartedEntry{});
    }(hub, id));
  }

  std::size_t peer_count() {
    std::lock_guard lock(made->mu);
    return made->peers.size();
  }
  std::shared_ptr<fake_webrtc::FakePeerConnection> peer(std::size_t n) {
    std::lock_guard lock(made->mu);
    // at() throws when there is no such peer, so tests assert peer_count() before they ask for
    // one.
    return made->peers.at(n);
  }
  std::shared_ptr<webrtc::PeerConnectionEvents> peer_events(std::size_t n) {
    std::lock_guard lock(made->mu);
    return made->events.at(n);
  }

  // The descriptions and candidates the connection's signaling applied, in order.
  static std::vector<std::string> applied(const fake_webrtc::FakePeerConnection& peer) {
    std::vector<std::string> out;
    for (const auto& entry : peer.journal()) {
      // Other journal entries are left out, so a test can compare the whole list and so check
      // order, omissions and extras at once.
      if (entry.starts_with("set_remote") || entry.starts_with("add_ice")) out.push_back(entry);
    }
    return out;
  }

  // The next Answer a connection sent the controller; nothing within the rig's wait.
  std::optional<session_command::Answer> next_answer() {
    // One deadline covers the whole loop, so a stream of other commands cannot stretch the wait.
    // Those other commands are taken off the channel and dropped.
    const auto deadline = std::chrono::steady_clock::now() + st::kRigWait;
    while (auto command = controller_commands->recv_for(deadline)) {
      if (auto* answer = std::get_if<session_command::Answer>(&*command)) return std::move(*answer);
    }
    return std::nullopt;
  }

  // Initialised before the constructor's body runs, which passes it to the peer factory. The
  // factory's lambda shares ownership, so the record lives as long as either of them.
  std::shared_ptr<MadePeers> made = std::make_shared<MadePeers>();
  std::optional<runtime::Sender<SessionCommand>> commands;
  std::optional<runtime::Receiver<SessionCommand>> controller_commands;

 private:
  static PeerFactory scripted_stack(std::shared_ptr<MadePeers> made) {
    return [made](const webrtc::PeerConnectionSetup&, std::shared_ptr<webrtc::PeerConnectionEvents> events)
               -> std::expected<std::shared_ptr<webrtc::PeerConnection>, ConnectionError> {
      std::lock_guard lock(made->mu);
      // Refuses before anything is recorded, so a failed start does not show up in peer_count().
      if (made->refuse) return connection_failure(std::string("the stack refused"));
      auto peer = std::make_shared<fake_webrtc::FakePeerConnection>();
      made->peers.push_back(peer);
      made->events.push_back(std::move(events));
      return peer;
    };
  }
};

bool start_log_has(const StartRig& rig, std::string_view part) {
  return st::log_has(rig.logs, kNatsSignalingLogTarget, part);
}

// Looks through the lines of every log target, unlike start_log_has, because a password must not
// appear in any of them.
bool any_line_has(const common::LogCapture& logs, std::string_view part) {
  for (const auto& line : logs.lines()) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(SessionStart, StartsTheConnectionThenHandsItTheOfferAndTheCandidatesBufferedBeforeIt) {
  StartRig rig;
  // The absent entry in the middle shows that a gap neither stops the flush nor changes the order:
  // three entries are buffered and two candidates are applied.
  rig.put(rig.session("s1", {start_candidate_json(kStartFirstCandidate), std::nullopt,
                             start_candidate_json(kStartSecondCandidate)}));
  rig.serve_start();

  rig.viewer->send(start_subject("s1"), start_request("s1"), "reply.s1");
  const auto reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->subject, "reply.s1");
  EXPECT_EQ(reply->payload, ack_bytes("s1"));

  const StartedEntry entry = rig.started_entry("s1");
  EXPECT_TRUE(entry.connected);
  EXPECT_TRUE(entry.pending_ice.empty());
  const auto events = rig.drain_events();
  // Exactly one event: the probe that serve_start sent has reported none. The assertion also
  // guards the indexing below.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session_id, "s1");
  EXPECT_EQ(events[0].kind, SessionLifecycleKind::kStarted);
  EXPECT_EQ(events[0].reason, std::nullopt);
  EXPECT_EQ(events[0].user, "Ann");

  // The connection answers through the controller's channel, and applies the offer before the
  // buffered candidates, in their order (the absent one carries nothing).
  const auto answer = rig.next_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->session_id, "s1");
  ASSERT_EQ(rig.peer_count(), 1u);
  const auto peer = rig.peer(0);
  const std::vector<std::string> expected{"set_remote offer", std::string("add_ice ") + kStartFirstCandidate,
                                          std::string("add_ice ") + kStartSecondCandidate};
  // Polled, because the reply and the answer do not show that the candidates have been applied
  // yet.
  EXPECT_TRUE(testing::eventually([&] { return StartRig::applied(*peer) == expected; }))
      << ::testing::PrintToString(StartRig::applied(*peer));

  // The logged number counts the buffered entries with the absent one included, hence 3 and not 2.
  EXPECT_TRUE(
      rig.logs.contains("flushing 3 buffered ICE candidates for session s1", kNatsSignalingLogTarget));
  EXPECT_FALSE(start_log_has(rig, "cleaning up old connection"));
  EXPECT_TRUE(rig.logs.contains(
      R"(SessionStartRequest: SessionStartRequest { session_id: "s1", offer: "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\na=ice-ufrag:vu\\r\\na=ice-pwd:***\\r\\n\"}", reconnect: false })",
      kNatsSignalingLogTarget));
  EXPECT_FALSE(any_line_has(rig.logs, "viewer-secret-pwd"));

  // The grant names "clipboard" only: a viewer's input channel is refused.
  auto keyboard = std::make_shared<fake_webrtc::FakeDataChannel>(std::string("keyboard"), 7);
  // Calls the handler the factory was given, as the stack would when the viewer opens a channel.
  // The label and the id 7 make up the name "keyboard-7" in the expected log line.
  rig.run(rig.peer_events(0)->on_data_channel(keyboard));
  EXPECT_TRUE(
      st::log_has(rig.logs, kConnectionLogTarget,
                  "ignoring input channel keyboard-7: session capability grant does not include input"));
}

TEST(SessionStart, AStartThatReplacesAConnectionStopsItAndDropsTheCandidatesBufferedForIt) {
  struct Case {
    const char* name;
    bool reconnect;
    std::optional<st::FakeTaskEnd> old_connection;
    bool warned;
  };
  // A live connection or the reconnect flag alone is enough for the clean-up, whose log line each
  // case expects. The warning needs both a live connection and a missing flag, so only the second
  // case has it.
  const Case cases[] = {
      {"reconnect without a connection", true, std::nullopt, false},
      {"start without reconnect on a live connection", false, st::FakeTaskEnd::kOnCancel, true},
      {"reconnect on a connection that ignores its stop", true, st::FakeTaskEnd::kIgnoresCancel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig rig;
    SessionEntry added = rig.session("s1", {start_candidate_json(kStartFirstCandidate)});
    std::optional<runtime::CancellationToken> old_cancel;
    if (c.old_connection) {
      added.connection.emplace(rig.fake_connection(added.cancel, *c.old_connection));
      // The token is copied out here because the entry is moved into the hub below. It is the only
      // way left to see that the old connection was told to stop.
      old_cancel = added.connection->cancel;
    }
    const auto created = added.created_at;
    rig.put(std::move(added));
    rig.serve_start();
    // Moves the clock off the creation time, so that a disconnected_at written by the start can be
    // told from one that was never touched.
    rig.clock->advance(1s);

    rig.viewer->send(start_subject("s1"), start_request("s1", c.reconnect), "reply.s1");
    // The handler sleeps on the rig's clock while it waits for the stubborn connection, so no
    // reply can come until that clock passes the bound.
    if (c.old_connection == st::FakeTaskEnd::kIgnoresCancel) rig.advance_when_asleep(kConnectionStopBound);
    const auto reply = rig.viewer->next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, ack_bytes("s1"));

    const StartedEntry entry = rig.started_entry("s1");
    EXPECT_TRUE(entry.connected);
    EXPECT_TRUE(entry.pending_ice.empty());
    // Holds for the stubborn connection too, although the clock has moved on by the whole stop
    // bound by then: the time is taken before the wait for the old connection, not after it.
    EXPECT_EQ(entry.disconnected_at, created + 1s);
    if (old_cancel) {
      EXPECT_TRUE(old_cancel->is_cancelled());
    }
    EXPECT_TRUE(
        rig.logs.contains("Session s1: cleaning up old connection before start", kNatsSignalingLogTarget));
    EXPECT_EQ(rig.logs.contains("start for active session s1 without reconnect; replacing old connection",
                                kNatsSignalingLogTarget),
              c.warned);
    EXPECT_EQ(st::log_has(rig.logs, kSessionHubLogTarget, "did not stop within 5s; aborting it"),
              c.old_connection == st::FakeTaskEnd::kIgnoresCancel);

    // The offer reaches the new connection; the discarded candidate does not.
    ASSERT_TRUE(rig.next_answer());
    ASSERT_EQ(rig.peer_count(), 1u);
    EXPECT_EQ(StartRig::applied(*rig.peer(0)), std::vector<std::string>{"set_remote offer"});
    EXPECT_FALSE(start_log_has(rig, "flushing"));
  }
}

TEST(SessionStart, OnlyAStartForAnUnknownSessionIsAnsweredWithoutAConnection) {
  StartRig rig;
  // A session that could be started, so the two bad requests on its subject would leave a visible
  // connection if either got through.
  rig.put(rig.session("s1"));
  rig.serve_start();
  struct Case {
    const char* name;
    std::string subject;
    std::vector<std::uint8_t> payload;
    const char* reply;  // the subject asked to answer, or nothing
    std::optional<std::vector<std::uint8_t>> answer;
    const char* log;
  };
  // An unknown session is acknowledged, while a mismatch or a decoding failure is only logged. The
  // undecodable payload announces a five-byte string in field 1 and then ends after one byte.
  const std::vector<Case> cases = {
      {"unknown session", start_subject("gone"), start_request("gone"), "reply.gone", ack_bytes("gone"),
       nullptr},
      {"unknown session without a reply subject", start_subject("gone"), start_request("gone"), nullptr,
       std::nullopt, nullptr},
      {"subject names another session", start_subject("s1"), start_request("s2"), "reply.s1", std::nullopt,
       "dropping start: subject/payload Session identity mismatch on session.s1.start.compute-1.instance-1"},
      {"undecodable",
       start_subject("s1"),
       {0x0a, 0x05, 's'},
       "reply.s1",
       std::nullopt,
       "session_start_handler error (continuing): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty reply subject stands for a request that asks for no answer.
    rig.viewer->send(c.subject, c.payload, c.reply ? c.reply : "");
    if (c.answer) {
      const auto reply = rig.viewer->next_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->subject, c.reply);
      EXPECT_EQ(reply->payload, *c.answer);
    }
    // The handler went on to the next request, and had nothing else to say.
    EXPECT_TRUE(rig.nothing_answered_before_probe());
    if (c.log) {
      EXPECT_TRUE(start_log_has(rig, c.log));
    }
  }
  EXPECT_FALSE(rig.started_entry("s1").connected);
  EXPECT_EQ(rig.peer_count(), 0u);
  EXPECT_TRUE(rig.drain_events().empty());
}

TEST(SessionStart, AFailedConnectionLeavesTheSessionWithoutOneAndUnanswered) {
  StartRig rig;
  rig.put(rig.session("s1", {start_candidate_json(kStartFirstCandidate)}));
  rig.made->refuse = true;
  rig.serve_start();
  rig.viewer->send(start_subject("s1"), start_request("s1"), "reply.s1");
  // The probe's reply shows two things: the failed start was not acknowledged, and the handler
  // survived the failure and took the next request.
  EXPECT_TRUE(rig.nothing_answered_before_probe());
  EXPECT_TRUE(rig.logs.contains("session_start_handler error (continuing): the stack refused",
                                kNatsSignalingLogTarget));
  const StartedEntry entry = rig.started_entry("s1");
  EXPECT_FALSE(entry.connected);
  EXPECT_EQ(entry.pending_ice.size(), 1u) << "kept for the next start";
  EXPECT_TRUE(rig.drain_events().empty());
  // The encoder-change gate was let go.
  EXPECT_TRUE(rig.hub->try_begin_encoder_change().has_value());
}

TEST(SessionStart, WaitsForARunningEncoderChangeAndGivesUpAfterTwentySeconds) {
  StartRig rig;
  rig.put(rig.session("s1"));
  rig.serve_start();
  // The change lasts as long as this value is held, and resetting it further down is what ends it.
  auto change = rig.hub->try_begin_encoder_change();
  ASSERT_TRUE(change);

  rig.viewer->send(start_subject("s1"), start_request("s1"), "reply.s1");
  // The wait runs on the rig's clock, so the whole bound passes without twenty real seconds.
  rig.advance_when_asleep(kEncoderChangeIdleWait);
  EXPECT_TRUE(rig.nothing_answered_before_probe());
  EXPECT_TRUE(
      rig.logs.contains("session_start_handler error (continuing): session s1 could not start: an encoder "
                        "change has not finished",
                        kNatsSignalingLogTarget));
  EXPECT_FALSE(rig.started_entry("s1").connected);

  // A change that ends while the start waits lets it go on.
  rig.viewer->send(start_subject("s1"), start_request("s1"), "reply.s1");
  // The start must already be asleep at the gate before the change ends. Otherwise it could find
  // the gate free, and the wake-up would go untested.
  EXPECT_TRUE(testing::eventually([&] { return rig.clock->sleeper_count() >= 1; }));
  change.reset();
  const auto reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->subject, "reply.s1");
  EXPECT_TRUE(rig.started_entry("s1").connected);
}

TEST(SessionStartResponse, CarriesTheSessionIdAsFieldOneAndNothingForAnEmptyId) {
  EXPECT_EQ(encode_session_start_response("s1"), ack_bytes("s1"));
  // An empty string is the proto3 default and is not written, so the message has no bytes at all.
  EXPECT_TRUE(encode_session_start_response("").empty());
  const std::string long_id(200, 'x');
  // 200 does not fit in the seven bits of one varint byte. Its low seven bits are 72 (0x48), which
  // with the continuation bit gives 0xc8, and the remaining 1 gives 0x01.
  std::vector<std::uint8_t> expected{0x0a, 0xc8, 0x01};
  expected.insert(expected.end(), long_id.begin(), long_id.end());
  EXPECT_EQ(encode_session_start_response(long_id), expected);
}

TEST(SessionStartCapabilities, AreTheGrantsWholeNamesAndNoneWithoutAGrant) {
  struct Case {
    const char* name;
    bool has_identity;
    bool has_grant;
    std::vector<std::string> granted;
    StartCapabilities expected;
  };
  // The names must match exactly: a capital, a plural, a leading space or a shortened name grants
  // nothing.
  const Case cases[] = {
      {"no identity", false, false, {}, {}},
      {"identity without grant details", true, false, {}, {}},
      {"input", true, true, {"input"}, {.input = true}},
      {"clipboard", true, true, {"clipboard"}, {.clipboard = true}},
      {"both", true, true, {"clipboard", "input"}, {.input = true, .clipboard = true}},
      {"names that only resemble them", true, true, {"Input", "inputs", " clipboard", "clip"}, {}},
  };
  for (const auto& c : cases) {
    SessionEntry entry;
    if (c.has_identity) {
      auto identity = std::make_shared<ViewerIdentity>();
      // Without this the identity has no grant at all, which is a different case from a grant with
      // an empty list, though both end with no capabilities.
      if (c.has_grant) identity->grant.emplace().capabilities = c.granted;
      entry.identity = identity;
    }
    EXPECT_EQ(start_capabilities(entry), c.expected) << c.name;
  }
}

TEST(StartVideoChoice, FollowsTheRunningEncoderElseTheFirstCandidate) {
  const EncoderConf unnamed;
  struct Case {
    const char* name;
    std::optional<std::pair<Codec, bool>> running;  // codec, openh264
    std::vector<EncoderConf> candidates;
    StartVideoChoice expected;
  };
  // The running encoder decides alone when there is one: unknown codec 7 falls back to H.264 even
  // though the first candidate is VP9. The main profile is off for openh264 and when nothing is
  // known, and on in the other cases, whatever the codec.
  const std::vector<Case> cases = {
      {"nothing to go by", std::nullopt, {}, {.codec = kCodecH264, .h264_main_profile = false}},
      {"first candidate vp9enc",
       std::nullopt,
       {encoder_preset(EncoderConf::kVp9), encoder_preset(EncoderConf::kOpenh264)},
       {.codec = kCodecVp9, .h264_main_profile = true}},
      {"first candidate openh264enc",
       std::nullopt,
       {encoder_preset(EncoderConf::kOpenh264)},
       {.codec = kCodecH264, .h264_main_profile = false}},
      {"first candidate without codec or element",
       std::nullopt,
       {unnamed},
       {.codec = kCodecH264, .h264_main_profile = true}},
      {"running av1enc",
       std::pair{kCodecAv1, false},
       {encoder_preset(EncoderConf::kOpenh264)},
       {.codec = kCodecAv1, .h264_main_profile = true}},
      {"running openh264enc",
       std::pair{kCodecH264, true},
       {encoder_preset(EncoderConf::kVp9)},
       {.codec = kCodecH264, .h264_main_profile = false}},
      {"running an unknown codec",
       std::pair{static_cast<Codec>(7), false},
       {encoder_preset(EncoderConf::kVp9)},
       {.codec = kCodecH264, .h264_main_profile = true}},
  };
  for (const auto& c : cases) {
    ActiveEncoder active;
    // With nothing recorded the encoder counts as not running, and the candidates decide.
    if (c.running) active.record(c.running->first, c.running->second, 30, "running");
    EXPECT_EQ(start_video_choice(active, c.candidates), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velkor::server
