/*
 * Checks what the display task sends to a viewer: the state current when its channel opens, then
 * later changes, each as JSON text. States go in through the rig's display sender and channel
 * events through the fake channel, and the tests read the sent messages back. The order of
 * publishing, connecting and opening is what sets the cases apart. The task ends when the sender
 * is dropped or the connection is cancelled.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/channel_test_rig.h"

namespace velkor::server {

namespace {

using channel_test::ChannelRig;
using channel_test::SentMessage;
using Kind = webrtc::DataChannelEvent::Kind;

// Only the width varies, so it alone identifies a state in the expected texts.
DisplayState display_of_width(std::int32_t width) {
  DisplayState state;
  state.width = width;
  state.height = 1080;
  state.rate = 30;
  return state;
}

std::vector<std::string> display_texts_of(const std::vector<SentMessage>& sent) {
  std::vector<std::string> texts;
  for (const auto& message : sent) {
    // A non-fatal check: a message of the wrong kind is reported, and its text is still collected
    // for the comparison.
    EXPECT_EQ(message.way, SentMessage::Way::kText);
    texts.push_back(message.text());
  }
  return texts;
}

// Starts the display task with a state published before ICE connects and another while its
// channel is opening (width 1600).
std::shared_ptr<channel_test::FakeDataChannel> opening_display_channel(
    ChannelRig& rig, std::future<std::expected<void, ConnectionError>>& task) {
  // Published before the task starts and replaced by 1600 before the open, so a message with 1280
  // would mean that an outdated state was sent.
  rig.display_tx->send(display_of_width(1280));
  // The future goes out through the parameter because the return value is the channel. The caller
  // declares it after the rig, so it is destroyed first.
  task = rig.start_display();
  auto channel = rig.connected_channel("display");
  rig.display_tx->send(display_of_width(1600));
  return channel;
}

TEST(DisplayChannelTest, TheOpenSendsTheStateCurrentThenAndEveryLaterChangeFollows) {
  ChannelRig rig;
  std::future<std::expected<void, ConnectionError>> task;
  const auto channel = opening_display_channel(rig, task);
  // Only the value at the open goes out.
  channel->push(Kind::Open);
  const auto at_open = channel->wait_sent(1);
  ASSERT_TRUE(at_open);
  EXPECT_EQ(display_texts_of(*at_open), std::vector<std::string>{to_json(display_of_width(1600))});
  rig.display_tx->send(display_of_width(1920));
  // Waiting for this message before the next change keeps the two apart, so the result does not
  // depend on whether quick changes are merged.
  ASSERT_TRUE(channel->wait_sent(2));
  rig.display_tx->send(display_of_width(3840));
  const auto all = channel->wait_sent(3);
  ASSERT_TRUE(all);
  EXPECT_EQ(display_texts_of(*all),
            (std::vector<std::string>{to_json(display_of_width(1600)), to_json(display_of_width(1920)),
                                      to_json(display_of_width(3840))}));
}

TEST(DisplayChannelTest, AChannelThatNeverOpensIsSentNothing) {
  ChannelRig rig;
  std::future<std::expected<void, ConnectionError>> task;
  const auto channel = opening_display_channel(rig, task);
  // Every change is taken before the task sees the state's sender gone.
  rig.display_tx.reset();
  // Once the task has finished nothing can be sent any more, which makes the empty list below
  // conclusive.
  EXPECT_TRUE(channel_test::finished(task));
  EXPECT_TRUE(channel->sent().empty());
}

TEST(DisplayChannelTest, NothingIsSentBeforeTheFirstStateEvenOnAnOpenChannel) {
  ChannelRig rig;
  auto task = rig.start_display();
  const auto channel = rig.connected_channel("display");
  channel->push(Kind::Open);
  rig.display_tx->send(display_of_width(1920));
  ASSERT_TRUE(channel->wait_sent(1));
  rig.display_tx->send(display_of_width(2560));
  const auto sent = channel->wait_sent(2);
  ASSERT_TRUE(sent);
  // The first text being 1920 shows that the open, which came while there was no state, did not
  // send a default one.
  EXPECT_EQ(display_texts_of(*sent),
            (std::vector<std::string>{to_json(display_of_width(1920)), to_json(display_of_width(2560))}));
}

TEST(DisplayChannelTest, TheTaskEndsWhenTheDisplayStateGoesAwayOrTheConnectionIsCancelled) {
  enum class Ending { kStateGone, kCancelled };
  for (const auto ending : {Ending::kStateGone, Ending::kCancelled}) {
    SCOPED_TRACE(static_cast<int>(ending));
    common::LogCapture capture;
    ChannelRig rig;
    rig.display_tx->send(display_of_width(1920));
    auto task = rig.start_display();
    const auto channel = rig.connected_channel("display");
    channel->push(Kind::Open);
    // Proves that the task is past opening and in its sending loop before either ending is
    // applied.
    ASSERT_TRUE(channel->wait_sent(1));
    if (ending == Ending::kStateGone) {
      rig.display_tx.reset();
    } else {
      rig.token.cancel();
    }
    EXPECT_TRUE(channel_test::finished(task));
    EXPECT_TRUE(capture.contains("exiting display data channel", channel_test::kConnectionLog));
  }
}

}  // namespace
}  // namespace velkor::server
