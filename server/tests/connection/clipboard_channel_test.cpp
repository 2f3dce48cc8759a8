/*
 * Drives the clipboard sender and receiver tasks against a fake data channel and checks what
 * crosses in each direction. Changes broadcast on the host side must come out as binary channel
 * messages, and messages pushed into the channel must come out as apply commands on the rig's
 * command queue. The tasks run on the rig's runtime threads, so the tests wait with deadlines for
 * sent messages, commands or log lines before they compare. Sender tests have to connect the rig
 * before a channel exists, while the receiver tests supply their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/channel_test_rig.h"
#include "proto/encode.h"

namespace velkor::server {
namespace {

using channel_test::ChannelRig;
using channel_test::FakeDataChannel;
using channel_test::SentMessage;
using Kind = webrtc::DataChannelEvent::Kind;
namespace pb = remote_desktop::v1;

pb::ClipboardData clipboard_text(std::uint64_t sequence, std::string plain) {
  pb::ClipboardData data;
  data.set_sequence(sequence);
  data.mutable_text()->set_plain(std::move(plain));
  return data;
}

using ClipboardMessages = std::vector<std::vector<std::uint8_t>>;

// The way each message was sent is checked here with a non-fatal expectation, so a text message
// fails the test but its bytes are still returned for comparison.
ClipboardMessages clipboard_bytes_of(const std::vector<SentMessage>& sent) {
  ClipboardMessages bytes;
  for (const auto& message : sent) {
    EXPECT_EQ(message.way, SentMessage::Way::kBinary);
    bytes.push_back(message.bytes);
  }
  return bytes;
}

// Empty when no command comes before the deadline, and also when the next command is of another
// kind; that command has then been taken off the queue.
std::optional<ClipboardCommand::Apply> next_clipboard_apply(ChannelRig& rig) {
  auto command =
      rig.commands_rx.recv_for(std::chrono::steady_clock::now() + channel_test::kFakeChannelDeadline);
  if (!command) return std::nullopt;
  auto* apply = std::get_if<ClipboardCommand::Apply>(&command->command);
  if (!apply) return std::nullopt;
  return std::move(*apply);
}

TEST(ClipboardSenderTest, OnlyChangesPublishedAfterTheConnectionAreSentEachAsOneMessage) {
  common::LogCapture capture;
  ChannelRig rig;
  auto task = rig.start_clipboard();
  (void)rig.clipboard_tx.send(clipboard_text(1, "before"));
  // The task subscribes before it asks for its channel, so once the channel exists later changes
  // cannot be missed. Change 1 was published before the connection and so has no subscriber to
  // reach.
  const auto channel = rig.connected_channel("clipboard");
  (void)rig.clipboard_tx.send(clipboard_text(2, "first"));
  (void)rig.clipboard_tx.send(clipboard_text(3, "second"));
  const auto sent = channel->wait_sent(2);
  ASSERT_TRUE(sent);
  EXPECT_EQ(clipboard_bytes_of(*sent), (ClipboardMessages{proto::encode(clipboard_text(2, "first")),
                                                          proto::encode(clipboard_text(3, "second"))}));
  rig.token.cancel();
  EXPECT_TRUE(channel_test::finished(task));
  EXPECT_TRUE(capture.contains("exiting clipboard data channel", channel_test::kConnectionLog));
}

TEST(ClipboardSenderTest, ALaggingSenderSaysHowManyItLostAndGoesOnWithTheOldestKept) {
  common::LogCapture capture;
  ChannelRig rig;
  auto task = rig.start_clipboard();
  // Holding the creation keeps the task subscribed but not reading. The rig's broadcast keeps 4
  // entries, so of the 6 changes sent meanwhile 1 and 2 are overwritten, which gives the lag of 2
  // and leaves 3 to 6 to be sent.
  rig.connect_and_hold_creation();
  for (std::uint64_t sequence = 1; sequence <= 6; ++sequence) {
    (void)rig.clipboard_tx.send(clipboard_text(sequence, "change " + std::to_string(sequence)));
  }
  rig.peer->release();
  const auto channel = rig.channel("clipboard");
  const auto sent = channel->wait_sent(4);
  ASSERT_TRUE(sent);
  ClipboardMessages kept;
  for (std::uint64_t sequence = 3; sequence <= 6; ++sequence) {
    kept.push_back(proto::encode(clipboard_text(sequence, "change " + std::to_string(sequence))));
  }
  EXPECT_EQ(clipboard_bytes_of(*sent), kept);
  EXPECT_TRUE(capture.contains("clipboard broadcast lagged by 2", channel_test::kConnectionLog));
}

TEST(ClipboardSenderTest, TheViewersClipboardReachesTheCaptureTaskWithTheInputCapability) {
  for (const bool input_allowed : {false, true}) {
    SCOPED_TRACE(input_allowed);
    common::LogCapture capture;
    ChannelRig rig;
    auto task = rig.start_clipboard(input_allowed);
    const auto channel = rig.connected_channel("clipboard");
    channel->push(Kind::Open);
    auto pasted = clipboard_text(0, "from the viewer");
    pasted.set_paste(true);
    pasted.set_paste_shift(true);
    channel->push_message(proto::encode(pasted));
    const auto apply = next_clipboard_apply(rig);
    ASSERT_TRUE(apply);
    EXPECT_EQ(apply->data.SerializeAsString(), pasted.SerializeAsString());
    EXPECT_EQ(apply->input_allowed, input_allowed);
    channel->push(Kind::Close);
    // The task logs on its own thread, so the close line has to be waited for. The open event was
    // queued earlier, which is why its line can then be checked without waiting.
    EXPECT_TRUE(channel_test::wait_for_line(capture, "data channel clipboard is closed"));
    EXPECT_TRUE(capture.contains("data channel clipboard is open", channel_test::kConnectionLog));
  }
}

// The receiver alone, on a channel of the test's.
struct ReceiverRig : ChannelRig {
  // Started in the constructor body because the task needs the base's runtime and the channel
  // member, both of which are initialized by then.
  ReceiverRig() { receiver = start(run_clipboard_receiver(channel, token, commands_tx, false)); }
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>("clipboard", 2);
  std::future<void> receiver;
};

// A text message whose encoding is exactly `size` bytes long.
std::vector<std::uint8_t> clipboard_message_of_size(std::size_t size) {
  std::string plain(size, 'a');
  for (;;) {
    const auto encoded = proto::encode(clipboard_text(0, plain));
    if (encoded.size() == size) return encoded;
    // The first try is too long by the field tags and length prefixes, so that excess is cut from
    // the text and the result encoded again. Should a try come out short, the unsigned difference
    // wraps and the text grows by the shortfall instead.
    plain.resize(plain.size() - (encoded.size() - size));
  }
}

TEST(ClipboardReceiverTest, MessagesUpToTheLimitAreForwardedAndLargerOrUndecodableOnesDropped) {
  common::LogCapture capture;
  ReceiverRig rig;
  const auto at_limit = clipboard_message_of_size(5'242'880);
  const auto over_limit = clipboard_message_of_size(5'242'881);
  // The two messages to be dropped go in first, so the first command matching the one at the limit
  // shows that neither was forwarded and that the receiver carried on after both.
  rig.channel->push_message(over_limit);
  rig.channel->push_message({0x12, 0x05, 0x0a});  // a text field cut short
  rig.channel->push_message(at_limit);
  pb::ClipboardData paste_only;
  paste_only.set_paste(true);
  rig.channel->push_message(proto::encode(paste_only));

  const auto first = next_clipboard_apply(rig);
  ASSERT_TRUE(first);
  EXPECT_EQ(proto::encode(first->data), at_limit);
  const auto second = next_clipboard_apply(rig);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->data.paste());
  EXPECT_FALSE(second->data.has_text() || second->data.has_image());
  EXPECT_FALSE(rig.commands_rx.try_recv());
  // Comparing the whole list also shows that the undecodable message adds no line to the
  // connection's log.
  EXPECT_EQ(channel_test::connection_lines(capture),
            std::vector<std::string>{"clipboard message from client too large (5242881 bytes), ignoring"});
}

TEST(ClipboardReceiverTest, TheReceiverEndsWithItsChannelOrItsConnection) {
  enum class Ending { kClosed, kEventsEnded, kCancelled };
  for (const auto ending : {Ending::kClosed, Ending::kEventsEnded, Ending::kCancelled}) {
    SCOPED_TRACE(static_cast<int>(ending));
    ReceiverRig rig;
    switch (ending) {
      case Ending::kClosed:
        rig.channel->push(Kind::Close);
        break;
      case Ending::kEventsEnded:
        rig.channel->end_events();
        break;
      case Ending::kCancelled:
        rig.token.cancel();
        break;
    }
    // A receiver that fails to end makes the wait throw after its deadline, so this catches a hang
    // as well as an exception from the task.
    EXPECT_NO_THROW(channel_test::finished(rig.receiver));
  }
}

}  // namespace
}  // namespace velkor::server
