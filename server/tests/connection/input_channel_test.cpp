/*
 * Drives a connection's handling of data channels that a viewer opens, using fake channels, and
 * checks which key events reach the input queue and which lines are logged. All tests but the last
 * build a rig whose handler holds the sending ends of the queues while the rig keeps the receiving
 * end for input. They open a channel through it, and where messages are pushed they then drain the
 * queue. A served channel is still read after the open has returned, so tests wait for a close
 * line or an event count before comparing. The last test runs the channel task directly, to see
 * what ends it.
 */
#include "connection/input_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connection/connection_events.h"
#include "connection/connection_test_support.h"
#include "proto/encode.h"
#include "runtime/runtime.h"
#include "support/capture_test_support.h"
#include "support/fake_webrtc.h"
#include "testing/eventually.h"

namespace velkor::server {
namespace {

using connection_test::connection_lines;
using fake_webrtc::FakeDataChannel;
using Kind = webrtc::DataChannelEvent::Kind;

// The key code doubles as a tag: the tests tell messages apart by it and check order with it.
std::vector<std::uint8_t> input_key_message(const std::string& code) {
  remote_desktop::v1::InputEvent event;
  event.mutable_keyboard()->set_code(code);
  event.mutable_keyboard()->set_event_type("keydown");
  return proto::encode(event);
}

// The codes of the keyboard events the input thread has received so far.
std::vector<std::string> received_keys(runtime::Receiver<InputCommand>& input) {
  std::vector<std::string> codes;
  // try_recv does not wait, so this takes what is queued right now and removes it. A caller must
  // first wait for a sign that the events have arrived, or add up the results of several calls.
  while (auto command = input.try_recv()) {
    // std::get throws on a command of another kind, so an unexpected one fails the test instead of
    // being skipped.
    codes.push_back(std::get<InputCommand::Viewer>(command->command).event.keyboard().code());
  }
  return codes;
}

// A handler that serves viewer-opened channels into an input queue of `input_room` places.
class InputChannelRig {
 public:
  explicit InputChannelRig(bool input_capability, std::size_t input_room = kInputQueueCapacity) {
    // The command and signal receivers are locals that end with this constructor; only the input
    // receiver is kept for the tests.
    auto [commands_tx, commands_rx] = runtime::make_channel<SessionCommand>(kSessionCommandCapacity);
    auto [signals_tx, signals_rx] = runtime::make_channel<ClientSignal>(kClientSignalCapacity);
    auto [input_tx, input_rx] = runtime::make_channel<InputCommand>(input_room);
    input.emplace(std::move(input_rx));
    handler = std::make_shared<ConnectionEventHandler>(
        ConnectionEventContext{"s1",
                               {},
                               {},
                               std::move(commands_tx),
                               std::move(signals_tx),
                               std::move(input_tx),
                               runtime::make_watch(webrtc::PeerConnectionState::New).first,
                               runtime::make_watch(false).first,
                               cancel,
                               input_capability,
                               std::nullopt});
  }

  // Waits for the handler to finish with the new channel before handing it back, so messages
  // pushed by the test come after the decision to serve it or not. An error as `label` makes
  // reading the label fail.
  std::shared_ptr<FakeDataChannel> open(std::expected<std::string, ConnectionError> label,
                                        std::uint16_t id = 1) {
    auto channel = std::make_shared<FakeDataChannel>(std::move(label), id);
    auto done = capture_test::start_on_strand(runtime_.executor(), handler->on_data_channel(channel));
    // An ASSERT here would not compile, since it returns without a value.
    EXPECT_EQ(done.wait_for(connection_test::kTaskLimit), std::future_status::ready);
    return channel;
  }

  // Declared first so that it is destroyed last, after the handler and the input receiver that its
  // tasks work with.
  runtime::Runtime runtime_{2};
  runtime::CancellationToken cancel;
  std::optional<runtime::Receiver<InputCommand>> input;
  std::shared_ptr<ConnectionEventHandler> handler;
};

TEST(InputChannels, EveryInputLabelIsServedAndOthersAreOnlyLogged) {
  struct Case {
    const char* label;
    bool served;
  };
  // The near misses show that the whole label must match: "Mouse" differs only in case and
  // "inputss" by one extra letter.
  const Case cases[] = {{"inputs", true},     {"clicks", true},   {"keyboard", true},
                        {"mouse", true},      {"input", true},    {"Mouse", false},
                        {"clipboard", false}, {"inputss", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    common::LogCapture capture;
    InputChannelRig rig(true);
    auto channel = rig.open(std::string(c.label), 7);
    channel->push_message(input_key_message("KeyA"));
    channel->push(Kind::Close);
    if (c.served) {
      // KeyA was pushed before the close, so once the close line is there KeyA has been forwarded
      // and a single drain finds it.
      ASSERT_TRUE(testing::eventually(
          [&] { return connection_lines(capture, "data channel 7 is closed").size() == 1; }));
      EXPECT_EQ(received_keys(*rig.input), std::vector<std::string>{"KeyA"});
    } else {
      // The whole log is compared, so an ignored channel may leave nothing but this line, which
      // for "clipboard" ends in "clipboard-7".
      EXPECT_EQ(connection_lines(capture),
                std::vector<std::string>{std::string("peer opened data channel ") + c.label + "-7"});
      EXPECT_TRUE(received_keys(*rig.input).empty());
    }
  }
}

TEST(InputChannels, ASessionWithoutTheInputGrantIgnoresInputChannels) {
  common::LogCapture capture;
  // The label used below is one that is served when the grant is there, so the flag alone accounts
  // for the refusal.
  InputChannelRig rig(false);
  auto channel = rig.open(std::string("keyboard"), 3);
  channel->push_message(input_key_message("KeyA"));
  EXPECT_EQ(connection_lines(capture),
            (std::vector<std::string>{
                "peer opened data channel keyboard-3",
                "ignoring input channel keyboard-3: session capability grant does not include input"}));
  EXPECT_TRUE(received_keys(*rig.input).empty());
}

TEST(InputChannels, AnUnreadableLabelLeavesTheChannelUnserved) {
  common::LogCapture capture;
  InputChannelRig rig(true);
  rig.open(connection_failure("channel is gone"));
  EXPECT_EQ(connection_lines(capture),
            std::vector<std::string>{"failed to read label of peer-opened data channel: channel is gone"});
}

TEST(InputChannels, DropsMessagesWithoutAnEventAndForwardsTheRestInOrder) {
  common::LogCapture capture;
  InputChannelRig rig(true);
  auto channel = rig.open(std::string("inputs"), 2);
  channel->push(Kind::Open);
  channel->push_message({0xFF, 0xFF});                             // does not decode
  channel->push_message({});                                       // no event at all
  // The byte 0x38 is 7 * 8 + 0, field 7 as a varint, and 0x01 is its value; the message decodes
  // but sets no event.
  channel->push_message({0x38, 0x01});                             // only an unknown field 7
  channel->push_message(std::vector<std::uint8_t>(70'000, 0x00));  // over the message bound
  channel->push_message(input_key_message("KeyB"));
  // An event of another kind must not end the reading: KeyC comes after it and is still expected.
  channel->push(Kind::Other);
  channel->push_message(input_key_message("KeyC"));
  channel->push(Kind::Close);
  channel->push_message(input_key_message("KeyD"));  // after the close: never read
  ASSERT_TRUE(
      testing::eventually([&] { return connection_lines(capture, "data channel 2 is closed").size() == 1; }));
  EXPECT_EQ(received_keys(*rig.input), (std::vector<std::string>{"KeyB", "KeyC"}));
  // The filter leaves out the "peer opened data channel inputs-2" line, where the label stands
  // before the id.
  EXPECT_EQ(connection_lines(capture, "data channel 2"),
            (std::vector<std::string>{"data channel 2 is open", "data channel 2 is closed"}));
}

TEST(InputChannels, AFullInputQueueHoldsTheChannelBackWithoutLosingEvents) {
  // With one place for five events from two channels, senders have to wait for the test to make
  // room.
  InputChannelRig rig(true, 1);
  auto first = rig.open(std::string("keyboard"), 1);
  auto second = rig.open(std::string("mouse"), 2);
  for (const char* code : {"A1", "A2", "A3"}) first->push_message(input_key_message(code));
  for (const char* code : {"B1", "B2"}) second->push_message(input_key_message(code));
  std::vector<std::string> received;
  // Draining is part of the polled condition because each take frees the only place for the next
  // event. Waiting first and draining afterwards would never reach five.
  ASSERT_TRUE(testing::eventually([&] {
    for (auto& code : received_keys(*rig.input)) received.push_back(code);
    return received.size() == 5;
  }));
  std::vector<std::string> from_first;
  std::vector<std::string> from_second;
  // The channels may interleave freely, for instance A1 B1 A2 B2 A3, so order is checked for each
  // channel on its own.
  for (const auto& code : received) (code[0] == 'A' ? from_first : from_second).push_back(code);
  EXPECT_EQ(from_first, (std::vector<std::string>{"A1", "A2", "A3"}));
  EXPECT_EQ(from_second, (std::vector<std::string>{"B1", "B2"}));
}

TEST(InputChannels, TheChannelTaskEndsWithTheConnectionOrItsEvents) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "events ended");
    common::LogCapture capture;
    runtime::Runtime runtime(1);
    // The receiver stays alive until the end of the pass, so a closed queue cannot be what ends
    // the task.
    auto [input_tx, input_rx] = runtime::make_channel<InputCommand>(4);
    auto channel = std::make_shared<FakeDataChannel>(std::string("inputs"));
    runtime::CancellationToken token;
    auto task =
        capture_test::start_on_strand(runtime.executor(), run_input_channel(channel, token, input_tx));
    // Each pass uses one way out and leaves the other untouched: the events stay open when the
    // token is cancelled, and the token stays live when the events end.
    if (cancel) {
      token.cancel();
    } else {
      channel->end_events();
    }
    ASSERT_EQ(task.wait_for(connection_test::kTaskLimit), std::future_status::ready);
    // Neither ending is a Close event, so no "is closed" line is expected.
    EXPECT_TRUE(connection_lines(capture).empty());
  }
}

}  // namespace
}  // namespace velkor::server
