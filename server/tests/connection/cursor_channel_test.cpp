/*
 * Checks how a cursor becomes a binary message and how the task behind the "cursor_data" channel
 * feeds such messages to a viewer. The encoding tests compare bytes directly. The channel tests
 * start the task on a fresh rig, connect it and drive it from both ends, with updates on the
 * cursor broadcast and events on the fake channel, then read the outcome from the sent messages
 * and the captured log. Expected messages come from the encoder the first tests pin down, so the
 * channel tests are about which cursor goes out, when and by which kind of send.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "connection/channel_test_rig.h"

namespace velkor::server {
namespace {

using channel_test::ChannelRig;
using channel_test::SentMessage;
using Kind = webrtc::DataChannelEvent::Kind;
using CursorBytes = std::vector<std::uint8_t>;

// The id tells cursors apart in the channel tests, and the non-zero size keeps the message from
// being empty whatever the id is.
CursorData cursor_with_id(std::uint64_t id) {
  return CursorData{.id = id,
                    .width = 1,
                    .height = 1,
                    .colors = std::make_shared<const CursorBytes>(CursorBytes{1, 2, 3, 4})};
}

TEST(CursorMessageTest, EncodesEachFieldWithItsWireFormAndLeavesZeroesOut) {
  struct Case {
    const char* name;
    CursorData cursor;
    CursorBytes expected;
  };
  // A tag byte is the field number times eight plus the wire type: 0x20 is field 4 as a varint,
  // 0x42 is field 8 with a length in front. Zigzag maps -1 to 1, 1 to 2, 100 to 200 (0xc8 0x01)
  // and -100 to 199 (0xc7 0x01). Positions are not zigzag, so -1 is sign-extended to 64 bits and
  // fills ten bytes. 300 is 2 * 128 + 44, hence 0xac (44 with the continuation bit), then 2.
  const std::vector<Case> cases = {
      {"all zero", {}, {}},
      {"an empty image is not written", {.colors = std::make_shared<const CursorBytes>()}, {}},
      {"size and position only",
       {.width = 2, .height = 3, .x = 4, .y = 5},
       {0x20, 2, 0x28, 3, 0x30, 4, 0x38, 5}},
      {"hotspot is zigzag", {.hotx = -1, .hoty = 1}, {0x10, 1, 0x18, 2}},
      {"a large hotspot", {.hotx = 100, .hoty = -100}, {0x10, 0xc8, 0x01, 0x18, 0xc7, 0x01}},
      {"a negative position takes ten bytes",
       {.x = -1},
       {0x30, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"id is a plain varint", {.id = 300}, {0x08, 0xac, 0x02}},
      {"the largest id",
       {.id = std::numeric_limits<std::uint64_t>::max()},
       {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"the image follows the fields", cursor_with_id(9), {0x08, 9, 0x20, 1, 0x28, 1, 0x42, 4, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = encode_cursor_message(c.cursor);
    EXPECT_EQ(encoded, c.expected);
    EXPECT_EQ(cursor_message_len(c.cursor), c.expected.size());
    // Capacity equal to size shows that the buffer holds exactly the computed length, with no
    // spare room from growing field by field.
    EXPECT_EQ(encoded.capacity(), c.expected.size());
  }
}

TEST(CursorMessageTest, ALongImageGetsAMultiByteLength) {
  // 32 * 32 pixels of four bytes make 4096, which is 32 * 128, so the length is the varint 0x80
  // 0x20 and tag plus length take three bytes.
  const CursorData cursor{.colors = std::make_shared<const CursorBytes>(CursorBytes(32 * 32 * 4, 0x7f))};
  const auto encoded = encode_cursor_message(cursor);
  ASSERT_EQ(encoded.size(), 3 + 4096U);
  EXPECT_EQ(CursorBytes(encoded.begin(), encoded.begin() + 3), (CursorBytes{0x42, 0x80, 0x20}));
}

TEST(CursorChannelTest, EarlierUpdatesAreNeverSentTheOpenSendsTheLatestCursorAndLaterUpdatesFollow) {
  // Declared before the rig, so it is destroyed after it and still captures while the rig is being
  // taken down.
  common::LogCapture capture;
  ChannelRig rig;
  auto task = rig.start_cursor();
  (void)rig.cursor_tx.send(cursor_with_id(1));
  // ICE connects only here, after cursor 1 was broadcast. The task does not replay what was sent
  // before the connection, so cursor 1 must not turn up below.
  const auto channel = rig.connected_channel("cursor_data");
  // The answer has to be in place before the open is pushed, because the open is what makes the
  // task ask for the latest cursor.
  auto answer = rig.answer_latest_cursor(cursor_with_id(2));
  channel->push(Kind::Open);
  const auto first = channel->wait_sent(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->front().way, SentMessage::Way::kBinary);
  EXPECT_EQ(first->front().bytes, encode_cursor_message(cursor_with_id(2)));
  // Seeing the message does not prove that the log line is written yet, so the line is waited for.
  EXPECT_TRUE(channel_test::wait_for_line(capture, "sent latest cursor to new client"));

  (void)rig.cursor_tx.send(cursor_with_id(3));
  const auto both = channel->wait_sent(2);
  ASSERT_TRUE(both);
  // The cursor at the open goes out by the ordinary binary send, later updates by the one that
  // does not wait for room.
  EXPECT_EQ(both->back().way, SentMessage::Way::kImmediate);
  EXPECT_EQ(both->back().bytes, encode_cursor_message(cursor_with_id(3)));
  EXPECT_TRUE(capture.contains("data channel 1 is open", channel_test::kConnectionLog));
}

TEST(CursorChannelTest, WhatQueuedUpIsSentAsItsNewestUpdateOnlyAndALagIsLogged) {
  struct Case {
    std::uint64_t queued;
    const char* lag_line;  // nothing when the queue held them all
  };
  // With capacity + 3 updates queued, the oldest three (ids 1 to 3) are pushed out, which is the 3
  // in the lag line.
  for (const auto& c : {Case{3, nullptr}, Case{kCursorBroadcastCapacity + 3, "cursor broadcast lagged: 3"}}) {
    SCOPED_TRACE(c.queued);
    common::LogCapture capture;
    ChannelRig rig;
    auto task = rig.start_cursor();
    // While the creation is held the task cannot read its queue, so the updates below pile up
    // until the release.
    rig.connect_and_hold_creation();
    for (std::uint64_t id = 1; id <= c.queued; ++id) (void)rig.cursor_tx.send(cursor_with_id(id));
    rig.peer->release();
    const auto channel = rig.channel("cursor_data");
    const auto newest = channel->wait_sent(1);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->front().bytes, encode_cursor_message(cursor_with_id(c.queued)));
    // A later update is the very next message: nothing else was sent in between.
    (void)rig.cursor_tx.send(cursor_with_id(100));
    const auto next = channel->wait_sent(2);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at(1).bytes, encode_cursor_message(cursor_with_id(100)));
    const auto lines = channel_test::connection_lines(capture);
    const bool lagged = std::ranges::any_of(
        lines, [](const auto& line) { return line.starts_with("cursor broadcast lagged"); });
    EXPECT_EQ(lagged, c.lag_line != nullptr);
    if (c.lag_line) {
      EXPECT_TRUE(capture.contains(c.lag_line, channel_test::kConnectionLog));
    }
  }
}

TEST(CursorChannelTest, WithoutACursorOrWithADefaultOneTheOpenSendsNothingAndAFailedSendOfTheLatestIsLogged) {
  struct Case {
    std::optional<CursorData> latest;
    const char* send_failure;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, {"data channel 1 is open", "data channel 1 is closed"}},
      // Only default fields encode to nothing: what the viewer holds already, and no message to send.
      {CursorData{},
       nullptr,
       {"data channel 1 is open", "latest cursor has only default fields; nothing to send",
        "data channel 1 is closed"}},
      {cursor_with_id(4),
       "channel closed",
       {"data channel 1 is open", "error while sending latest cursor to new client: channel closed",
        "data channel 1 is closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.size());
    common::LogCapture capture;
    ChannelRig rig;
    auto task = rig.start_cursor();
    const auto channel = rig.connected_channel("cursor_data");
    if (c.send_failure) channel->fail_next_send(c.send_failure);
    auto answer = rig.answer_latest_cursor(c.latest);
    channel->push(Kind::Open);
    channel->push(Kind::Close);
    // The close is handled after the open's handler has finished, so once its line appears nothing
    // more can come from the open and the checks below cannot run too early.
    ASSERT_TRUE(channel_test::wait_for_line(capture, "data channel 1 is closed"));
    EXPECT_TRUE(channel->sent().empty());
    EXPECT_EQ(channel_test::connection_lines(capture), c.lines);
  }
}

TEST(CursorChannelTest, CancellationEndsTheTaskWhileUpdatesKeepArriving) {
  common::LogCapture capture;
  ChannelRig rig;
  auto task = rig.start_cursor();
  const auto channel = rig.connected_channel("cursor_data");
  (void)rig.cursor_tx.send(cursor_with_id(1));
  // The first message proves that the task is already streaming, so the cancellation hits the loop
  // and not the set-up.
  ASSERT_TRUE(channel->wait_sent(1));
  rig.token.cancel();
  for (std::uint64_t id = 2; id < 6; ++id) (void)rig.cursor_tx.send(cursor_with_id(id));
  EXPECT_TRUE(channel_test::finished(task));
  EXPECT_TRUE(capture.contains("exiting cursor data channel", channel_test::kConnectionLog));
}

}  // namespace
}  // namespace velkor::server
