/*
 * Checks the JSON forms of session descriptions and ICE candidates, then the task that turns a
 * client's signals into calls on a peer connection and commands to the controller. The JSON tests
 * call the parse and write functions directly. The task tests build a SignalingRig, prepare its
 * fake peer before start(), and feed signals from the test thread while the task runs on the rig's
 * runtime. What the task did is read back from the fake's journal, the command channel and the
 * captured log. Because the task runs concurrently, a test waits for an answer, a result or an
 * eventually() condition before it reads those.
 */
#include "connection/client_signaling.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "connection/connection_test_support.h"
#include "runtime/runtime.h"
#include "support/capture_test_support.h"
#include "support/fake_webrtc.h"
#include "testing/eventually.h"

namespace velkor::server {
namespace {

using connection_test::connection_lines;
using connection_test::result_of;
using fake_webrtc::FakePeerConnection;
using webrtc::SdpType;

// In a raw string the \r\n stays as JSON escapes, so it is the parser that turns them into real
// line breaks.
constexpr const char* kSignalingOffer = R"({"type":"offer","sdp":"v=0\r\n"})";

// The number n is what tells candidates apart in the journal. The candidate member must stay
// identical to candidate_text(n), since the tests send this JSON and expect that text back after
// "add_ice ".
std::string candidate_json(int n) {
  return R"({"candidate":"candidate:)" + std::to_string(n) +
         R"( 1 udp 2122260223 10.0.0.5 50000 typ host","sdpMid":"0","sdpMLineIndex":0})";
}
std::string candidate_text(int n) {
  return "candidate:" + std::to_string(n) + " 1 udp 2122260223 10.0.0.5 50000 typ host";
}

// Unknown members are skipped, but a known one may come only once, and the pair form needs exactly
// two elements. Type names are matched by case: "offer" is read and "Offer" refused, while
// "Unspecified" is spelled with its capital.
TEST(SessionDescriptionJson, ReadsTheObjectOrPairFormAndRefusesAnythingLoose) {
  struct Case {
    const char* text;
    std::optional<webrtc::SessionDescription> expected;  // nothing: refused
  };
  const Case cases[] = {
      {R"({"type":"offer","sdp":"v=0\r\n"})", webrtc::SessionDescription{SdpType::Offer, "v=0\r\n"}},
      {R"(  {"sdp":"x","type":"answer","extra":[1,{"a":2}]}  )",
       webrtc::SessionDescription{SdpType::Answer, "x"}},
      {R"(["pranswer","x"])", webrtc::SessionDescription{SdpType::Pranswer, "x"}},
      {R"({"type":"rollback","sdp":""})", webrtc::SessionDescription{SdpType::Rollback, ""}},
      {R"({"type":"Unspecified","sdp":"x"})", webrtc::SessionDescription{SdpType::Unspecified, "x"}},
      {R"({"sdp":"x"})", std::nullopt},                                 // type missing
      {R"({"type":"offer"})", std::nullopt},                            // sdp missing
      {R"({"type":"offer","sdp":"x","type":"answer"})", std::nullopt},  // repeated key
      {R"({"type":"Offer","sdp":"x"})", std::nullopt},                  // unknown type name
      {R"({"type":1,"sdp":"x"})", std::nullopt},
      {R"({"type":"offer","sdp":"x"} x)", std::nullopt},  // trailing text
      {R"(["offer"])", std::nullopt},
      {R"(["offer","x","y"])", std::nullopt},
      {R"("offer")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_session_description(c.text);
    if (c.expected) {
      // ASSERT leaves the whole test here, before *parsed would be read from a failed result; the
      // rows after it are then not tried.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

// The input is an ordinary literal with real CR and LF characters and the expected text a raw one,
// so this compares control characters with their written escapes.
TEST(SessionDescriptionJson, WritesTypeFirstCompactlyWithEscapedLineBreaks) {
  EXPECT_EQ(write_session_description({SdpType::Answer, "v=0\r\na=msid:video \"x\"\r\n"}),
            R"({"type":"answer","sdp":"v=0\r\na=msid:video \"x\"\r\n"})");
  EXPECT_EQ(write_session_description({SdpType::Unspecified, ""}), R"({"type":"Unspecified","sdp":""})");
}

// The line index has to be a whole number that fits 16 bits: 65535 is read, while 65536, -1 and
// 1.5 are refused. Null counts as absent for the optional members only; the candidate itself must
// be there as a string.
TEST(IceCandidateJson, ReadsTheDictionaryWithNullsAsAbsentAndRefusesBadMembers) {
  struct Case {
    const char* text;
    std::optional<webrtc::IceCandidateInit> expected;
  };
  const Case cases[] = {
      {R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"u","url":"stun:x"})",
       webrtc::IceCandidateInit{"c", "0", 65535, "u", "stun:x"}},
      {R"({"candidate":"c"})",
       webrtc::IceCandidateInit{"c", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null,"url":null,"x":1})",
       webrtc::IceCandidateInit{"c", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"sdpMid":"0"})", std::nullopt},
      {R"({"candidate":null})", std::nullopt},
      {R"({"candidate":"c","sdpMLineIndex":65536})", std::nullopt},
      {R"({"candidate":"c","sdpMLineIndex":-1})", std::nullopt},
      {R"({"candidate":"c","sdpMLineIndex":1.5})", std::nullopt},
      {R"({"candidate":"c","sdpMid":0})", std::nullopt},
      {R"({"candidate":"c","candidate":"d"})", std::nullopt},
      {R"(["c"])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ice_candidate(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

// An absent mid, line index or username fragment is written as null, but an absent url is left out
// altogether. An empty mid is a value of its own and stays "" instead of becoming null.
TEST(IceCandidateJson, WritesMembersInOrderWithNullsAndTheUrlOnlyWhenPresent) {
  EXPECT_EQ(
      write_ice_candidate({"candidate:1 1 udp 5 1.2.3.4 9 typ host", "", 0, std::nullopt, std::nullopt}),
      R"({"candidate":"candidate:1 1 udp 5 1.2.3.4 9 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
  EXPECT_EQ(write_ice_candidate({"c", std::nullopt, std::nullopt, "u", "turn:t"}),
            R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":"u","url":"turn:t"})");
}

// The client-signaling task of session "s1" against a fake peer connection; the test feeds the
// signal channel from its own thread and reads the controller's channel.
class SignalingRig {
  // First, for the members made from it.
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> answer_watch_ =
      runtime::make_watch(false);

 public:
  // Both channels exist before the task does, so a test can close the command end ahead of
  // start(). The ends sit in optionals so that each can be handed over or dropped on its own.
  SignalingRig() {
    auto [signals_tx, signals_rx] = runtime::make_channel<ClientSignal>(kClientSignalCapacity);
    signals_tx_.emplace(std::move(signals_tx));
    signals_rx_.emplace(std::move(signals_rx));
    auto [commands_tx, commands_rx] = runtime::make_channel<SessionCommand>(kSessionCommandCapacity);
    commands_tx_.emplace(std::move(commands_tx));
    commands_rx_.emplace(std::move(commands_rx));
  }

  // May be called once per rig: it gives the task its ends of the channels and leaves those
  // optionals empty. From then on the rig keeps just the signal sender and the command receiver.
  void start() {
    task_ = capture_test::start_on_strand(
        runtime_.executor(),
        run_client_signaling("s1", cancel, std::move(*signals_rx_), peer, std::move(*commands_tx_), clock,
                             std::move(answer_sent_tx_)));
    signals_rx_.reset();
    commands_tx_.reset();
  }
  // Waits up to 30 seconds for room in the channel. The ASSERT returns from this helper alone, so
  // after a timeout the test is marked as failed but its body runs on.
  void signal(ClientSignal signal) {
    ASSERT_TRUE(signals_tx_->blocking_send_for(std::move(signal),
                                               std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
  void offer(std::string text = kSignalingOffer) { signal(client_signal::Offer{std::move(text)}); }
  void ice(std::optional<std::string> text) { signal(client_signal::RemoteIce{std::move(text)}); }
  // Closes the signal channel, which the task takes as a normal end: its result is a success and
  // the peer is not closed.
  void drop_signal_sender() { signals_tx_.reset(); }

  std::optional<SessionCommand> next_command() {
    auto got = commands_rx_->recv_for(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  // Looks by receiving, so a command that is found is used up. It speaks for this moment only,
  // which is why the tests call it once the task has ended or reached a known point.
  bool no_command_waiting() { return !commands_rx_->try_recv(); }
  // After this the optional is empty, so next_command(), next_answer() and no_command_waiting()
  // must not be called.
  void close_commands() { commands_rx_.reset(); }
  // Gives nothing on a timeout and also for a command of another kind, which is then lost to later
  // calls.
  std::optional<std::string> next_answer() {
    auto command = next_command();
    const auto* answer = command ? std::get_if<session_command::Answer>(&*command) : nullptr;
    if (!answer) return std::nullopt;
    EXPECT_EQ(answer->session_id, "s1");
    return answer->sdp;
  }
  ConnectionTaskResult result() {
    return result_of(task_, ConnectionTaskResult(connection_failure(std::string("timeout"))));
  }

  // Members are destroyed in reverse order, so the future and the channel ends go before the
  // runtime the task runs on.
  runtime::Runtime runtime_{2};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<FakePeerConnection> peer = std::make_shared<FakePeerConnection>();
  // Works both ways: a test cancels it to stop the task, and a close signal makes the task cancel
  // it.
  runtime::CancellationToken cancel;
  // Raised once the answer has gone to the controller: the local candidates wait for it.
  runtime::WatchReceiver<bool> answer_sent = answer_watch_.second;

 private:
  runtime::WatchSender<bool> answer_sent_tx_ = std::move(answer_watch_.first);
  std::optional<runtime::Sender<ClientSignal>> signals_tx_;
  std::optional<runtime::Receiver<ClientSignal>> signals_rx_;
  std::optional<runtime::Sender<SessionCommand>> commands_tx_;
  std::optional<runtime::Receiver<SessionCommand>> commands_rx_;
  std::future<ConnectionTaskResult> task_;
};

TEST(ClientSignaling, HoldsEarlyCandidatesUntilTheAnswerIsSetThenAddsLaterOnesAtOnce) {
  common::LogCapture capture;
  SignalingRig rig;
  rig.peer->answer_sdp = "v=0\r\nm=video\r\n";
  rig.start();
  rig.ice(candidate_json(1));
  rig.ice(candidate_json(2));
  EXPECT_FALSE(rig.answer_sent.borrow());
  rig.offer();
  EXPECT_EQ(rig.next_answer(), R"({"type":"answer","sdp":"v=0\r\nm=video\r\n"})");
  // The flag is raised after the answer is sent, so it can still be down when next_answer()
  // returns.
  EXPECT_TRUE(testing::eventually([&] { return rig.answer_sent.borrow(); }));
  rig.ice(candidate_json(3));
  ASSERT_TRUE(testing::eventually([&] { return rig.peer->count("add_ice") == 3; }));
  EXPECT_EQ(rig.peer->journal(),
            (std::vector<std::string>{"set_remote offer", "create_answer", "set_local answer",
                                      "add_ice " + candidate_text(1), "add_ice " + candidate_text(2),
                                      "add_ice " + candidate_text(3)}));
  EXPECT_EQ(connection_lines(capture, "processing"),
            std::vector<std::string>{"processing 2 pre-buffered ICE candidates"});
  EXPECT_EQ(connection_lines(capture, "received offer"),
            std::vector<std::string>{"received offer from the client s1"});

  rig.offer();  // a renegotiation gets an answer of its own
  EXPECT_TRUE(rig.next_answer());
  rig.drop_signal_sender();
  EXPECT_TRUE(rig.result());
  // Running out of signals ends only the task: the peer stays open and no ConnectionClosed is
  // announced.
  EXPECT_EQ(rig.peer->count("close"), 0u);
  EXPECT_TRUE(rig.no_command_waiting());
}

TEST(ClientSignaling, KeepsTheNewest64CandidatesFromBeforeTheOffer) {
  common::LogCapture capture;
  SignalingRig rig;
  rig.start();
  // Of 70 candidates the buffer of 64 keeps numbers 7 to 70; the first 6 are pushed out, each with
  // a log line of its own.
  for (int i = 1; i <= 70; ++i) rig.ice(candidate_json(i));
  rig.offer();
  EXPECT_TRUE(rig.next_answer());
  std::vector<std::string> added;
  for (int i = 7; i <= 70; ++i) added.push_back("add_ice " + candidate_text(i));
  auto journal = rig.peer->journal();
  // The 3 are set_remote, create_answer and set_local. The journal is read with no further wait
  // after next_answer(), so this relies on the held candidates being added before the answer goes
  // to the controller.
  ASSERT_EQ(journal.size(), 3u + 64u);
  EXPECT_EQ(std::vector<std::string>(journal.begin() + 3, journal.end()), added);
  EXPECT_EQ(connection_lines(capture, "ICE candidate buffer full"),
            std::vector<std::string>(6, "ICE candidate buffer full (64 candidates), dropping oldest"));
}

TEST(ClientSignaling, CandidatesThatCarryNothingOrDoNotParseChangeNothing) {
  common::LogCapture capture;
  SignalingRig rig;
  rig.start();
  rig.ice(std::nullopt);
  rig.ice(std::string());
  rig.ice(std::string(R"({"sdpMid":"0"})"));
  rig.offer();
  EXPECT_TRUE(rig.next_answer());
  EXPECT_EQ(rig.peer->count("add_ice"), 0u);
  EXPECT_EQ(
      connection_lines(capture, "received ICE candidate"),
      (std::vector<std::string>{"received ICE candidate from the client None",
                                "received ICE candidate from the client Some(\"\")",
                                R"(received ICE candidate from the client Some("{\"sdpMid\":\"0\"}"))"}));
  // Only the object without a candidate member counts as a parse failure; the absent and the empty
  // text are logged as received and then passed over.
  EXPECT_EQ(connection_lines(capture, "failed to deserialize ICE candidate: ").size(), 1u);
  EXPECT_TRUE(connection_lines(capture, "processing").empty());
}

TEST(ClientSignaling, RefusedCandidatesAreLoggedAndTheRestStillGo) {
  common::LogCapture capture;
  SignalingRig rig;
  rig.peer->fail("add_ice", "bad candidate");
  rig.start();
  rig.ice(candidate_json(1));
  rig.ice(candidate_json(2));
  rig.offer();
  EXPECT_TRUE(rig.next_answer());
  rig.ice(candidate_json(3));
  ASSERT_TRUE(testing::eventually([&] { return rig.peer->count("add_ice") == 3; }));
  // The failure is logged after the call is journaled, so the count of 3 above does not yet mean
  // that the line is there.
  ASSERT_TRUE(
      testing::eventually([&] { return connection_lines(capture, "failed to add ICE").size() == 1; }));
  // Candidates 1 and 2 were held and candidate 3 came late. The two paths word their failures
  // differently, so neither prefix matches the other's lines.
  EXPECT_EQ(connection_lines(capture, "failed to add pre-buffered ICE candidate: bad candidate").size(), 2u);
  EXPECT_EQ(connection_lines(capture, "failed to add ICE"),
            std::vector<std::string>{"failed to add ICE candidate (continuing): bad candidate"});
}

TEST(ClientSignaling, AFailedOfferStepEndsTheTaskWithItsErrorAndNothingElse) {
  struct Case {
    const char* operation;  // nothing: the offer text is malformed
    // Counts the calls up to and including the failing one, so create_answer gives 2: set_remote,
    // then itself. A close of the peer would add one more and fail the check.
    std::size_t journal_size;
  };
  for (const auto& c :
       {Case{nullptr, 0}, Case{"set_remote", 1}, Case{"create_answer", 2}, Case{"set_local", 3}}) {
    SCOPED_TRACE(c.operation ? c.operation : "malformed offer");
    SignalingRig rig;
    if (c.operation) rig.peer->fail(c.operation, "stack says no");
    rig.start();
    rig.offer(c.operation ? kSignalingOffer : R"({"type":"offer"})");
    const auto result = rig.result();
    ASSERT_FALSE(result);
    if (c.operation) {
      EXPECT_EQ(result.error().text(), "stack says no");
    } else {
      EXPECT_EQ(result.error().text(), "missing field `sdp`");
    }
    EXPECT_EQ(rig.peer->journal().size(), c.journal_size);
    EXPECT_TRUE(rig.no_command_waiting());
  }
}

// The offer steps succeed but leave no description to send. The later candidate shows that the
// task still serves signals, while answer_sent stays down because nothing reached the controller.
TEST(ClientSignaling, NoLocalDescriptionMeansNoAnswerButTheTaskGoesOn) {
  common::LogCapture capture;
  SignalingRig rig;
  rig.peer->forget_local_description();
  rig.start();
  rig.offer();
  rig.ice(candidate_json(1));
  ASSERT_TRUE(testing::eventually([&] { return rig.peer->count("add_ice") == 1; }));
  EXPECT_EQ(connection_lines(capture, "failed to generate"),
            std::vector<std::string>{"failed to generate local_description"});
  EXPECT_TRUE(rig.no_command_waiting());
  EXPECT_FALSE(rig.answer_sent.borrow());
}

TEST(ClientSignaling, TheDebugLineOfTheAnswerHidesTheIcePassword) {
  // The logger outlives this test, so its level is kept here and put back below.
  auto connection_logger = common::logger(kConnectionLogTarget);
  const auto level = connection_logger->level();
  connection_logger->set_level(spdlog::level::debug);
  common::LogCapture capture;
  SignalingRig rig;
  rig.peer->answer_sdp = "v=0\r\na=ice-ufrag:Uf\r\na=ice-pwd:TopSecretPassword\r\n";
  rig.start();
  rig.offer();
  // Only the log line is masked; the controller must get the password whole, or the client could
  // not connect.
  EXPECT_EQ(rig.next_answer(),
            R"({"type":"answer","sdp":"v=0\r\na=ice-ufrag:Uf\r\na=ice-pwd:TopSecretPassword\r\n"})");
  // Put back only once the answer has come, so the debug level holds while the task handles the
  // offer. The check above is an EXPECT, so a mismatch there still reaches this line.
  connection_logger->set_level(level);
  EXPECT_EQ(
      connection_lines(capture, "local_description"),
      std::vector<std::string>{
          R"(local_description SessionDescription { type: answer, sdp: "v=0\r\na=ice-ufrag:Uf\r\na=ice-pwd:***\r\n" })"});
}

TEST(ClientSignaling, AnAnswerWithNoControllerToTakeItIsDroppedQuietly) {
  SignalingRig rig;
  rig.close_commands();
  rig.start();
  rig.offer();
  rig.ice(candidate_json(1));
  // The candidate being added proves that the task outlived the answer it could not deliver.
  ASSERT_TRUE(testing::eventually([&] { return rig.peer->count("add_ice") == 1; }));
  rig.drop_signal_sender();
  EXPECT_TRUE(rig.result());
}

TEST(ClientSignaling, CancellationClosesThePeerWithinItsBoundAndAnnouncesTheClose) {
  SignalingRig rig;
  rig.peer->hang_close();
  rig.start();
  rig.cancel.cancel();
  // The close never finishes here, so the clock's one sleeper is the task's time limit on it. It
  // must be waiting before advance() is called, or the advance could pass with nothing to wake.
  ASSERT_TRUE(testing::eventually([&] { return rig.clock->sleeper_count() == 1; }));
  EXPECT_EQ(rig.peer->count("close"), 1u);
  // The close is not announced while the peer is still closing; that comes only when the limit has
  // run out.
  EXPECT_TRUE(rig.no_command_waiting());
  rig.clock->advance(kPeerCloseBound);
  auto closed = rig.next_command();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(std::holds_alternative<session_command::ConnectionClosed>(*closed));
  EXPECT_EQ(std::get<session_command::ConnectionClosed>(*closed).session_id, "s1");
  EXPECT_TRUE(rig.result());
}

TEST(ClientSignaling, ACloseSignalCancelsTheConnectionClosesAndAnnounces) {
  common::LogCapture capture;
  SignalingRig rig;
  rig.start();
  rig.signal(client_signal::Close{});
  // Waiting for the result first means the task has ended, so the journal, the token and the log
  // below are final.
  EXPECT_TRUE(rig.result());
  EXPECT_TRUE(rig.cancel.is_cancelled());
  EXPECT_EQ(rig.peer->journal(), std::vector<std::string>{"close"});
  auto closed = rig.next_command();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<session_command::ConnectionClosed>(*closed));
  EXPECT_EQ(connection_lines(capture, "received close signal for session_id: s1").size(), 1u);
  EXPECT_EQ(connection_lines(capture, "peer closed for session_id: s1").size(), 1u);
}

}  // namespace
}  // namespace velkor::server
