/*
 * Runs the same checks over the channels the host opens itself: cursor, display and clipboard. A
 * table entry knows how to start its task, publish a numbered value and compute the bytes the
 * viewer should get, so one test body serves them all. Each run builds a new rig, starts the task,
 * lets ICE connect or fail to, and then looks at the creations, the sent messages, the log and the
 * task's result. Between them the tests cover the wait for ICE, the channel options, a failed
 * creation, the end of the peer connection and a refused send.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connection/channel_test_rig.h"
#include "proto/encode.h"

namespace velkor::server {
namespace {

using channel_test::ChannelRig;
using HostTaskFuture = std::future<std::expected<void, ConnectionError>>;

// Each channel the host opens, with a way to start its task and to give it something to send.
struct HostChannelCase {
  // Both the label expected on the created channel and the name shown in a failing trace.
  const char* label;
  std::function<HostTaskFuture(ChannelRig&)> start;
  // Publishes the n-th value; `message(n)` is what the viewer then gets.
  std::function<void(ChannelRig&, int)> publish;
  // Bytes for every kind of channel, so that text and binary messages can be compared in the same
  // way.
  std::function<std::vector<std::uint8_t>(int)> message;
  // Sent without waiting for room (and so failing at once when there is none).
  bool immediate;
  const char* failure_line;  // followed by the stack's error text
  // Logged when streaming ends. A task that ends before its channel exists does not log it.
  const char* exit_line;
};

// Values for different n encode differently, so a test can tell from the bytes which one arrived:
// n = 1 gives x = 10, n = 2 gives x = 20.
CursorData host_test_cursor(int n) {
  return CursorData{.id = static_cast<std::uint64_t>(n), .x = 10 * n, .y = 20};
}
DisplayState host_test_display(int n) {
  return DisplayState{.width = 640 * n, .height = 480};
}
remote_desktop::v1::ClipboardData host_test_clipboard(int n) {
  remote_desktop::v1::ClipboardData data;
  data.mutable_text()->set_plain("copied " + std::to_string(n));
  return data;
}

std::vector<HostChannelCase> host_channel_cases() {
  return {
      {"cursor_data", [](ChannelRig& rig) { return rig.start_cursor(); },
       [](ChannelRig& rig, int n) { (void)rig.cursor_tx.send(host_test_cursor(n)); },
       [](int n) { return encode_cursor_message(host_test_cursor(n)); }, true,
       "dropping cursor update: ", "exiting cursor data channel"},
      {"display", [](ChannelRig& rig) { return rig.start_display(); },
       [](ChannelRig& rig, int n) { rig.display_tx->send(host_test_display(n)); },
       [](int n) {
         // The display state travels as JSON text, and its characters are copied into bytes to fit
         // the common signature.
         const auto json = to_json(host_test_display(n));
         return std::vector<std::uint8_t>(json.begin(), json.end());
       },
       false, "could not send the display state: ", "exiting display data channel"},
      {"clipboard", [](ChannelRig& rig) { return rig.start_clipboard(); },
       [](ChannelRig& rig, int n) { (void)rig.clipboard_tx.send(host_test_clipboard(n)); },
       [](int n) { return proto::encode(host_test_clipboard(n)); }, false,
       "error sending clipboard data: ", "exiting clipboard data channel"},
  };
}

TEST(HostChannelTest, NoChannelIsOpenedWhenTheConnectionEndsBeforeIceConnects) {
  enum class Ending { kCancelled, kConnectedWatchGone };
  for (const auto& c : host_channel_cases()) {
    for (const auto ending : {Ending::kCancelled, Ending::kConnectedWatchGone}) {
      SCOPED_TRACE(std::string(c.label) + (ending == Ending::kCancelled ? " cancelled" : " watch gone"));
      common::LogCapture capture;
      ChannelRig rig;
      auto task = c.start(rig);
      // Not yet connected: a change that leaves the flag false keeps the task waiting.
      rig.connected_tx->send(false);
      if (ending == Ending::kCancelled) {
        rig.token.cancel();
      } else {
        rig.connected_tx.reset();
      }
      // Both endings count as a normal end: the task's result must hold no error, although it did
      // no work.
      EXPECT_TRUE(channel_test::finished(task));
      EXPECT_EQ(rig.peer->creation_count(), 0U);
      EXPECT_TRUE(channel_test::connection_lines(capture).empty());
    }
  }
}

TEST(HostChannelTest, OnceIceConnectsTheChannelIsOpenedOrderedReliableAndAnnouncedInBand) {
  for (const auto& c : host_channel_cases()) {
    SCOPED_TRACE(c.label);
    ChannelRig rig;
    auto task = c.start(rig);
    rig.connect();
    const auto creations = rig.peer->wait_creations(1);
    ASSERT_TRUE(creations);
    ASSERT_EQ(creations->size(), 1U);
    const auto& created = creations->front();
    EXPECT_EQ(created.label, c.label);
    EXPECT_TRUE(created.options.ordered);
    // With neither a lifetime nor a retransmit limit, a WebRTC data channel is reliable.
    EXPECT_FALSE(created.options.max_packet_life_time);
    EXPECT_FALSE(created.options.max_retransmits);
    EXPECT_EQ(created.options.protocol, "");
    // Without a negotiated id the channel is announced to the peer in band, so the viewer need not
    // create its own side beforehand.
    EXPECT_FALSE(created.options.negotiated_id);
  }
}

TEST(HostChannelTest, AChannelThatCannotBeCreatedEndsTheTaskWithTheStacksError) {
  for (const auto& c : host_channel_cases()) {
    SCOPED_TRACE(c.label);
    ChannelRig rig;
    // Armed before the task starts, since the creation follows as soon as ICE connects.
    rig.peer->fail_next_creation("no SCTP transport");
    auto task = c.start(rig);
    rig.connect();
    const auto result = channel_test::finished(task);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "no SCTP transport");
  }
}

TEST(HostChannelTest, StreamingStopsOnceThePeerConnectionHasFailedOrClosed) {
  using State = webrtc::PeerConnectionState;
  for (const auto& c : host_channel_cases()) {
    // The display channel follows the display state, not the peer connection.
    if (std::string_view(c.label) == "display") continue;
    for (const auto state : {State::Failed, State::Closed}) {
      SCOPED_TRACE(std::string(c.label) + " state " + std::to_string(static_cast<int>(state)));
      common::LogCapture capture;
      ChannelRig rig;
      auto task = c.start(rig);
      const auto channel = rig.connected_channel(c.label);
      // The state changes before the value is published, so the task has both in front of it and
      // must let the ended connection win over the value.
      rig.state.first.send(state);
      c.publish(rig, 1);
      EXPECT_TRUE(channel_test::finished(task));
      EXPECT_TRUE(channel->sent().empty());
      EXPECT_TRUE(capture.contains(c.exit_line, channel_test::kConnectionLog));
    }
  }
}

TEST(HostChannelTest, AValueTheChannelRefusesIsLoggedAndDroppedAndTheNextGoesOutEvenWhenDisconnected) {
  for (const auto& c : host_channel_cases()) {
    SCOPED_TRACE(c.label);
    common::LogCapture capture;
    ChannelRig rig;
    auto task = c.start(rig);
    const auto channel = rig.connected_channel(c.label);
    // The display task holds everything back until its channel is open, so without this event it
    // would make no attempt.
    channel->push(webrtc::DataChannelEvent::Kind::Open);
    // A connection that may still recover keeps its stream.
    rig.state.first.send(webrtc::PeerConnectionState::Disconnected);
    // The failure has to be armed on the call the task really uses: the cursor goes by the send
    // that does not wait, the other two by the ordinary one.
    if (c.immediate) {
      channel->fail_next_try_send("buffer full");
    } else {
      channel->fail_next_send("buffer full");
    }
    c.publish(rig, 1);
    // The refused attempt must be over before the second value is published. Otherwise a task that
    // sends just the newest value could skip the first, and the failure would hit the second.
    ASSERT_TRUE(channel->wait_attempts(1));
    c.publish(rig, 2);
    const auto sent = channel->wait_sent(1);
    ASSERT_TRUE(sent);
    // A refused message is not recorded as sent, so the first one recorded is value 2.
    EXPECT_EQ(sent->front().bytes, c.message(2));
    EXPECT_EQ(sent->front().way == channel_test::SentMessage::Way::kImmediate, c.immediate);
    EXPECT_TRUE(capture.contains(std::string(c.failure_line) + "buffer full", channel_test::kConnectionLog));
  }
}

}  // namespace
}  // namespace velkor::server
