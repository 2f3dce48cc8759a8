// The session-message handler against a real nats-server: messages that name no session of their
// subject, remote candidates on their way to a connection, viewports, and screen configurations with
// every answer desktop capture can give.

#include "server/nats_signaling/session_messages.h"

#include <gtest/gtest.h>

#include "nats_signaling/session_messages_rig.h"

namespace velkor::server {
namespace {

namespace st = session_testing;
namespace mt = messages_testing;
using namespace std::chrono_literals;

// A signal of another kind fails the expectation and comes back as the text "not a candidate". It
// must not come back as an empty optional, because that is a valid result here: a candidate
// message whose candidate is absent.
std::optional<std::string> remote_candidate_of(const ClientSignal& signal) {
  const auto* ice = std::get_if<client_signal::RemoteIce>(&signal);
  EXPECT_NE(ice, nullptr);
  return ice ? ice->candidate : std::optional<std::string>("not a candidate");
}

// Covers what the handler discards before it looks at a session's state. Three payloads name s2 on
// the subject of s1, one does not parse, and one parses but holds no message. Each is sent with a
// reply subject, so an answer would be seen ahead of the probe's.
TEST(SessionMessages, MessagesThatNameNoSessionOfTheirSubjectGetNoAnswer) {
  mt::MessagesRig rig;
  rig.add_viewer("s1", std::vector<std::string>{"input"});
  rig.serve();
  struct Case {
    std::vector<std::uint8_t> payload;
    const char* log;
  };
  // The expected text holds the subject the message came in on, not the session the payload names,
  // so one string serves all three mismatch cases.
  constexpr const char* kMismatch =
      "dropping msg: subject/payload Session identity mismatch on session.s1.msg.compute-1.instance-1";
  const std::vector<Case> cases = {
      {mt::ice_message("s2", "candidate"), kMismatch},
      {mt::viewport_message("s2", 1920, 1080), kMismatch},
      {mt::configure_message(mt::screen_conf("s2", 1, 30)), kMismatch},
      {{0x0a, 0x05, 's'}, "Failed to decode session message (skipping): "},
      {{}, "SessionMessage: SessionMessage { msg: None }"},
  };
  for (const auto& c : cases) {
    rig.viewer->send(mt::msg_subject("s1"), c.payload, "reply.case");
    EXPECT_TRUE(rig.nothing_answered_before_probe()) << c.log;
    EXPECT_TRUE(st::log_has(rig.logs, kNatsSignalingLogTarget, c.log)) << c.log;
  }
  // The three mismatch cases log the same text, so after the first one the check inside the loop
  // is already satisfied by an earlier line. The count of 3 shows that the viewport and the
  // configuration were dropped for the mismatch as well.
  EXPECT_EQ(capture_test::lines_starting_with(rig.logs, kNatsSignalingLogTarget, kMismatch), 3u);
  // The session of the subject must not be touched either: no candidate buffered, no screen state
  // recorded, no command sent to capture.
  EXPECT_TRUE(rig.pending_ice("s1").empty());
  EXPECT_EQ(rig.screen_state(), ScreenState{});
  EXPECT_TRUE(rig.capture_idle());
}

TEST(SessionMessages, RemoteCandidatesWaitForTheConnectionOrReachIt) {
  mt::MessagesRig rig;
  rig.add_viewer("waiting", std::nullopt);
  auto connected = rig.add_connected("connected");
  auto gone = rig.add_connected("gone");
  // Destroying the receiver closes the channel while the session still holds its connection
  // handle. The handler therefore finds a connection and fails on the send, which is a different
  // path from a session that has no connection and buffers.
  gone.signals.reset();
  rig.serve();

  // An unknown session's candidate is dropped, and its reply subject still answered.
  rig.viewer->send(mt::msg_subject("ghost"), mt::ice_message("ghost", "c"), "reply.ghost");
  auto reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->subject, "reply.ghost");
  EXPECT_TRUE(reply->payload.empty());

  // Without a connection the newest 64 are kept in order; an absent candidate stays absent.
  for (int i = 1; i <= 64; ++i)
    rig.viewer->send(mt::msg_subject("waiting"), mt::ice_message("waiting", std::to_string(i)));
  // Only this 65th message asks for a reply. The handler takes messages one at a time and in
  // order, so its acknowledgement shows that the 64 before it are done and the buffer can be read
  // without polling.
  rig.viewer->send(mt::msg_subject("waiting"), mt::ice_message("waiting", std::nullopt), "reply.65");
  reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->subject, "reply.65");
  std::vector<std::optional<std::string>> expected;
  // 65 candidates went in, "1" to "64" and then the absent one, and the buffer holds 64. So "1" is
  // pushed out, which leaves "2" to "64" (63 entries) plus the empty optional at the end.
  for (int i = 2; i <= 64; ++i) expected.emplace_back(std::to_string(i));
  expected.emplace_back(std::nullopt);
  EXPECT_EQ(rig.pending_ice("waiting"), expected);
  // Exactly one warning: the buffer was full only when the 65th candidate arrived, and filling it
  // with the 64th must not count as overflow.
  EXPECT_EQ(capture_test::lines_starting_with(
                rig.logs, kNatsSignalingLogTarget,
                "pending ICE candidate buffer full for session waiting, dropping oldest"),
            1u);
  EXPECT_TRUE(rig.logs.contains("buffering ICE candidate for session waiting (connection not ready)",
                                kNatsSignalingLogTarget));

  // A connection gets them at once, absent ones too.
  rig.viewer->send(mt::msg_subject("connected"), mt::ice_message("connected", "c1"));
  rig.viewer->send(mt::msg_subject("connected"), mt::ice_message("connected", std::nullopt));
  // The two are expected in the order they were sent, and the absent candidate has to arrive as a
  // signal of its own, not be skipped.
  for (const std::optional<std::string>& want :
       {std::optional<std::string>("c1"), std::optional<std::string>()}) {
    auto signal = connected.signals->recv_for(std::chrono::steady_clock::now() + st::kRigWait);
    ASSERT_TRUE(signal);
    EXPECT_EQ(remote_candidate_of(*signal), want);
  }
  // A candidate handed to a connection must not be kept as pending too.
  EXPECT_TRUE(rig.pending_ice("connected").empty());

  // A connection that has gone loses the candidate; the reply subject is answered all the same.
  rig.viewer->send(mt::msg_subject("gone"), mt::ice_message("gone", "c"), "reply.gone");
  reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->subject, "reply.gone");
  EXPECT_TRUE(
      rig.logs.contains("failed to send ICE message to connection: channel closed", kNatsSignalingLogTarget));
}

// The hub's connection is closed before the handler starts, so subscribing fails at once. The
// handler is run to its end here instead of being started with serve(), which would wait for a
// subscription that never comes.
TEST(SessionMessages, AHandlerWithoutAConnectionEndsWithTheSubscribeError) {
  mt::MessagesRig rig;
  natsConnection_Close(rig.host.get());
  const SignalingHandlerResult ended = rig.run(handle_session_messages(rig.hub, rig.handler_cancel));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(
      st::log_has(rig.logs, kNatsSignalingLogTarget, "Failed to subscribe to `session.*.msg` topic: "));
}

// A payload that does not parse is reported but does not stop the test; the caller then compares
// whatever fields were read.
session::v1::ViewportReply decode_viewport_reply(const st::Published& reply) {
  session::v1::ViewportReply decoded;
  EXPECT_TRUE(decoded.ParseFromArray(reply.payload.data(), static_cast<int>(reply.payload.size())));
  return decoded;
}

// The sizes travel as unsigned 32-bit numbers but are judged as signed ones: -5 is sent as
// 4294967291 and has to show up in the log as -5. Without the signed reading it would pass for a
// huge, valid height.
TEST(SetViewport, BadSizesAndUnknownSessionsGetNoAnswer) {
  mt::MessagesRig rig;
  rig.add_viewer("s1", std::nullopt);
  rig.serve();
  struct Case {
    std::string session;
    std::uint32_t width;
    std::uint32_t height;
    const char* log;
  };
  // The ghost case uses its own id in both subject and payload, so it passes the identity check
  // and stops at the session lookup. Unlike a candidate for an unknown session, which gets an
  // empty reply, a viewport for one gets none.
  const std::vector<Case> cases = {
      {"s1", 0, 1080, "SetViewport: invalid dimensions 0x1080"},
      {"s1", 1920, static_cast<std::uint32_t>(-5), "SetViewport: invalid dimensions 1920x-5"},
      {"ghost", 1920, 1080, "SetViewport: unknown session ghost"},
  };
  for (const auto& c : cases) {
    rig.viewer->send(mt::msg_subject(c.session), mt::viewport_message(c.session, c.width, c.height),
                     "reply.case");
    EXPECT_TRUE(rig.nothing_answered_before_probe()) << c.log;
    EXPECT_TRUE(rig.logs.contains(c.log, kNatsSignalingLogTarget)) << c.log;
  }
  // A rejected viewport must neither record a screen state nor publish a display state.
  EXPECT_EQ(rig.screen_state(), ScreenState{});
  EXPECT_FALSE(rig.display->state.borrow());
}

// The second display differs in size from the first, so the reply shows that it carries what the
// lister returned, entry by entry.
TEST(SetViewport, AnswersTheDisplaysAndTheStreamedDisplayWhateverTheViewportSize) {
  mt::MessagesRig rig([] {
    return desktop::DisplayMap{{0, mt::display_of(1920, 1080)}, {1, mt::display_of(2560, 1440)}};
  });
  rig.add_viewer("s1", std::nullopt);
  rig.serve();

  std::vector<std::vector<std::uint8_t>> answers;
  for (const auto& [width, height] : {std::pair{1280u, 720u}, std::pair{3000u, 2000u}}) {
    rig.viewer->send(mt::msg_subject("s1"), mt::viewport_message("s1", width, height), "reply.viewport");
    const auto reply = rig.viewer->next_reply();
    ASSERT_TRUE(reply);
    answers.push_back(reply->payload);
  }
  // The raw payloads are compared, so nothing in the reply may depend on the viewport's size.
  // Decoding the first then speaks for both.
  EXPECT_EQ(answers[0], answers[1]);
  // The decoder reads only the payload, so the subject can stay empty.
  const auto decoded = decode_viewport_reply({"", answers[0]});
  EXPECT_TRUE(decoded.has_screen());
  EXPECT_EQ(decoded.screen().index(), 0u);
  EXPECT_EQ(decoded.screen().rate(), 60u) << "the default rate while none was chosen";
  ASSERT_EQ(decoded.displays().size(), 2u);
  EXPECT_EQ(decoded.displays().at(1).width(), 2560u);
  EXPECT_EQ(decoded.displays().at(1).height(), 1440u);
  EXPECT_EQ(decoded.displays().at(1).framerates().at(1), 60u);
  // The geometry's monitor is the display streamed: capture is left alone.
  EXPECT_TRUE(rig.capture_idle());
  // The default rate is not only put into the reply; it is also recorded as the screen's rate.
  EXPECT_EQ(rig.screen_state().rate, 60u);
}

// The geometry says monitor 1 while the screen state still says display 0 at rate 30. The geometry
// wins: capture is asked for index 1, and the rate of 30 is carried over from the screen state.
TEST(SetViewport, BringsCaptureBackToTheGeometrysMonitor) {
  mt::MessagesRig rig;
  rig.add_viewer("s1", std::nullopt);
  rig.geometry->select(1, mt::full_hd_geometry(1920, 1));
  rig.set_screen_state(ScreenState{.index = 0, .rate = 30});
  rig.serve();
  // Subscribing after select() and marking the value as seen means that has_changed() below can
  // only report a send made by the handler, not the test's own setup.
  auto geometry_readers = rig.geometry->subscribe();
  geometry_readers.mark_seen();

  // Without a reply subject: capture, the screen state and the display state follow all the same.
  rig.viewer->send(mt::msg_subject("s1"), mt::viewport_message("s1", 800, 600));
  auto configure = rig.next_configure();
  ASSERT_TRUE(configure);
  EXPECT_EQ(configure->request->session_id(), "s1");
  ASSERT_TRUE(configure->request->has_screen_conf());
  EXPECT_EQ(configure->request->screen_conf().index(), 1u);
  EXPECT_EQ(configure->request->screen_conf().rate(), 30u);
  EXPECT_EQ(configure->claim, nullptr);
  EXPECT_TRUE(geometry_readers.has_changed()) << "the geometry is sent again for its readers";
  (void)configure->ack.send(ConfigureApplied{});
  // With no reply subject there is nothing to wait for, so the probe serves as the barrier: once
  // it is acknowledged, the handler has finished the viewport, and the screen and display states
  // can be read.
  EXPECT_TRUE(rig.nothing_answered_before_probe());
  EXPECT_EQ(rig.screen_state().index, 1u);
  const auto published = rig.display->state.borrow();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->index, 1u);

  // A closed acknowledgement counts as one: the viewer is answered.
  rig.set_screen_state(ScreenState{.index = 0, .rate = 30});
  rig.viewer->send(mt::msg_subject("s1"), mt::viewport_message("s1", 800, 600), "reply.viewport");
  configure = rig.next_configure();
  ASSERT_TRUE(configure);
  // Destroying the command destroys its acknowledgement sender unused. For a viewport that is
  // enough to go on, while a ConfigureScreen request in the same situation is answered with an
  // error.
  configure.reset();
  const auto reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(decode_viewport_reply(*reply).screen().index(), 1u);
}

// ConfigureScreen requests that change the host display, beside the one that does not need the
// input capability.
std::vector<session::v1::ConfigureScreen> display_changes(const std::string& session_id) {
  return {mt::screen_conf(session_id, 1, 30), mt::change_monitor(session_id, 1),
          mt::set_framerate(session_id, 30)};
}

TEST(ConfigureScreen, HostDisplayChangesNeedTheInputCapability) {
  mt::MessagesRig rig;
  rig.add_viewer("no-grant", std::nullopt);
  // "Input" with a capital letter must not pass for "input": capability names are compared
  // exactly. This session does have a grant, so it covers a missing capability, and the other
  // session covers a missing grant.
  rig.add_viewer("clipboard-only", std::vector<std::string>{"clipboard", "Input"});
  rig.serve();
  // The loop variable is a std::string, not a const char*, because the messages below are built by
  // adding to it.
  for (const std::string session : {"no-grant", "clipboard-only"}) {
    for (const auto& request : display_changes(session)) {
      SCOPED_TRACE(session + " " + std::to_string(request.config_case()));
      rig.viewer->send(mt::msg_subject(session), mt::configure_message(request), "reply.refused");
      const auto reply = rig.viewer->next_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->subject, "reply.refused");
      EXPECT_EQ(mt::decode_configure_reply(*reply).error(), "the session has no input capability");
      EXPECT_TRUE(rig.logs.contains(
          "refusing host display change for session " + session + " without the input capability",
          kNatsSignalingLogTarget));
    }
  }
  // A refusal has to come before any effect: nothing is recorded, the geometry stays on monitor 0
  // and capture hears nothing, after six refused requests.
  EXPECT_EQ(rig.screen_state(), ScreenState{});
  EXPECT_EQ(rig.geometry->snapshot().monitor, 0u);
  EXPECT_TRUE(rig.capture_idle());

  // Encoder settings need no capability: the change goes to capture.
  record_active_encoder(kCodecH264, true, 30, "openh264enc");
  // Naming the encoder is enough to make this the chosen variant; all its settings stay at their
  // defaults.
  EncoderConf conf;
  conf.mutable_openh264();
  rig.viewer->send(mt::msg_subject("no-grant"), mt::configure_message(mt::encoder_change("no-grant", conf)));
  // This local is destroyed before the rig, so the acknowledgement channel is closed by the time
  // the rig's destructor waits for the handler to end.
  const auto configure = rig.next_configure();
  ASSERT_TRUE(configure);
  EXPECT_TRUE(configure->request->has_encoder_conf());
}

// The state starts at display 1 and rate 30, and no request here may change it or reach capture.
// Three outcomes are told apart: an empty acknowledgement, an empty acknowledgement for something
// already in force, and no answer at all.
TEST(ConfigureScreen, RequestsThatAskNothingOrRepeatTheCurrentStateAreAnsweredWithoutCapture) {
  mt::MessagesRig rig;
  rig.add_viewer("s1", std::vector<std::string>{"input"});
  rig.set_screen_state(ScreenState{.index = 1, .rate = 30});
  rig.serve();

  // An unknown session's request gets the empty acknowledgement; a known one without config nothing.
  rig.viewer->send(mt::msg_subject("ghost"), mt::configure_message(mt::screen_conf("ghost", 1, 60)),
                   "reply.ghost");
  auto reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->subject, "reply.ghost");
  EXPECT_TRUE(reply->payload.empty());
  // The session id is set but no configuration is chosen, so the request passes the identity check
  // and the session lookup and then has nothing to do.
  session::v1::ConfigureScreen nothing;
  nothing.set_session_id("s1");
  rig.viewer->send(mt::msg_subject("s1"), mt::configure_message(nothing), "reply.nothing");
  EXPECT_TRUE(rig.nothing_answered_before_probe());

  // Rates of 0 and below are refused without an answer.
  rig.viewer->send(mt::msg_subject("s1"), mt::configure_message(mt::screen_conf("s1", 0, 0)), "reply.zero");
  rig.viewer->send(mt::msg_subject("s1"), mt::configure_message(mt::set_framerate("s1", -5)),
                   "reply.negative");
  // One probe covers both requests, since a reply to either would arrive ahead of it.
  EXPECT_TRUE(rig.nothing_answered_before_probe());
  EXPECT_TRUE(rig.logs.contains("ScreenConf with rate=0, ignoring", kNatsSignalingLogTarget));
  EXPECT_TRUE(rig.logs.contains("SetFramerate with rate=-5, ignoring", kNatsSignalingLogTarget));

  // What is in force already is answered at once.
  for (const auto& request : {mt::screen_conf("s1", 1, 30), mt::set_framerate("s1", 30)}) {
    // The first request repeats both index 1 and rate 30; the second names only the rate, which is
    // 30 already. The empty payload also decodes as a ConfigureScreenReply without an error.
    rig.viewer->send(mt::msg_subject("s1"), mt::configure_message(request), "reply.same");
    reply = rig.viewer->next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->subject, "reply.same");
    EXPECT_TRUE(reply->payload.empty());
  }
  EXPECT_EQ(rig.screen_state(), (ScreenState{.index = 1, .rate = 30}));
  EXPECT_TRUE(rig.capture_idle());
}

// How the test's desktop capture answers a forwarded configuration.
enum class CaptureAnswer { kAppliedAt60, kFailed, kDropped, kSilent };

// Each case checks the screen state twice. The request is recorded before capture has answered;
// afterwards the rate follows what capture applied, and only an explicit failure restores the
// earlier state. If the acknowledgement is dropped or never comes, the viewer gets an error but
// the recorded request stands.
TEST(ConfigureScreen, TheAnswerFollowsCapturesAcknowledgementAndAFailurePutsTheScreenBack) {
  struct Case {
    const char* name;
    session::v1::ConfigureScreen request;
    CaptureAnswer answer;
    ScreenState recorded;  // ahead of capture
    const char* error;
    ScreenState after;
  };
  const ScreenState before{.index = 0, .rate = 30};
  // In the second case the viewer asks for 120, which is recorded as 120, and capture reports 60,
  // so the state ends at 60 without an error. In the failed case {1, 60} is recorded and then goes
  // back to {0, 30}.
  const std::vector<Case> cases = {
      {"applied",
       mt::screen_conf("s1", 1, 60),
       CaptureAnswer::kAppliedAt60,
       {.index = 1, .rate = 60},
       "",
       {.index = 1, .rate = 60}},
      {"capture holds the rate it can run",
       mt::set_framerate("s1", 120),
       CaptureAnswer::kAppliedAt60,
       {.index = 0, .rate = 120},
       "",
       {.index = 0, .rate = 60}},
      {"failed",
       mt::screen_conf("s1", 1, 60),
       CaptureAnswer::kFailed,
       {.index = 1, .rate = 60},
       "failed to update capsfilter framerate: x",
       before},
      {"dropped",
       mt::set_framerate("s1", 45),
       CaptureAnswer::kDropped,
       {.index = 0, .rate = 45},
       "desktop capture dropped ack channel",
       {.index = 0, .rate = 45}},
      {"silent",
       mt::set_framerate("s1", 45),
       CaptureAnswer::kSilent,
       {.index = 0, .rate = 45},
       "pipeline reconfiguration timed out",
       {.index = 0, .rate = 45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so that neither the screen state, the logs nor an advanced clock
    // carries over to the next.
    mt::MessagesRig rig;
    rig.add_viewer("s1", std::vector<std::string>{"input"});
    rig.set_screen_state(before);
    rig.serve();
    rig.viewer->send(mt::msg_subject("s1"), mt::configure_message(c.request), "reply.configure");
    auto configure = rig.next_configure();
    ASSERT_TRUE(configure);
    EXPECT_EQ(configure->request->SerializeAsString(), c.request.SerializeAsString()) << "forwarded as asked";
    EXPECT_EQ(configure->claim, nullptr);
    // Read while the test still holds the acknowledgement, so this is the state the handler
    // recorded before it sent the command.
    EXPECT_EQ(rig.screen_state(), c.recorded);
    switch (c.answer) {
      case CaptureAnswer::kAppliedAt60:
        (void)configure->ack.send(ConfigureApplied{.frame_rate = 60});
        break;
      case CaptureAnswer::kFailed:
        (void)configure->ack.send(common::fail(CaptureErrorKind::kFailed, std::string(c.error)));
        break;
      case CaptureAnswer::kDropped:
        // Drops the acknowledgement sender without an answer, which the handler can tell from
        // silence at once.
        configure.reset();
        break;
      case CaptureAnswer::kSilent:
        // Moves the rig's clock forward once the handler is asleep on it, so the timeout passes
        // without a real wait. The command stays alive in this scope; if it were destroyed, the
        // handler would see a dropped channel instead of a timeout.
        rig.advance_when_asleep(kConfigureAckWait);
        break;
    }
    const auto reply = rig.viewer->next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->subject, "reply.configure");
    EXPECT_EQ(mt::decode_configure_reply(*reply).error(), c.error);
    // Polled, so the test does not depend on whether the handler updates the state before or after
    // it sends the reply.
    EXPECT_TRUE(testing::eventually([&] { return rig.screen_state() == c.after; }));
  }
}

}  // namespace
}  // namespace velkor::server
