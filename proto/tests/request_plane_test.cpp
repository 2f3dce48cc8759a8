// Request-plane envelopes as clients send them: verbs, actions and the decoding rules at their edges.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "proto/decode.h"
#include "wire.h"

namespace velkor::proto {
namespace {

using namespace velkor::proto::testing;
namespace rd = remote_desktop::v1;

// A failed decode is recorded as a non-fatal failure and an empty envelope is returned, so the
// calling test runs on and its later checks read defaults. The error text is streamed only when
// the check fails, so error() is not touched on a good result.
rd::RequestEnvelope decoded_envelope(const Bytes& bytes) {
  auto result = decode_request_envelope(bytes);
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return result.value_or(rd::RequestEnvelope{});
}

// The round trip is compared as hex of the encoded bytes, so a field lost in decoding shows up
// even if no accessor below reads it. The seven actions cover the seven members of Action's kind
// oneof.
TEST(RequestPlane, AnEnvelopeWithEveryActionKindReadsBack) {
  rd::RequestEnvelope envelope;
  envelope.set_protocol_version(2);
  envelope.set_request_id("r1");
  envelope.set_request_session_id("rs");
  auto& act = *envelope.mutable_act();
  act.set_viewport_width(1280);
  act.set_viewport_height(720);
  act.set_pinned_display_width(1920);
  act.set_pinned_display_height(1080);
  act.add_actions()->mutable_type_text()->set_text("h\u00e9llo");
  auto& chord = *act.add_actions()->mutable_key_chord();
  chord.add_chord("ctrl");
  chord.add_chord("t");
  chord.set_repeat(2);
  auto& click = *act.add_actions()->mutable_click();
  click.set_button(rd::MOUSE_BUTTON_RIGHT);
  click.set_count(2);
  // Setting x alone still makes the coordinate present; y stays 0 and takes no bytes. The mouse
  // move below does the reverse with y.
  click.mutable_coordinate()->set_x(10);
  click.add_modifiers("shift");
  act.add_actions()->mutable_mouse_move()->mutable_coordinate()->set_y(5);
  auto& scroll = *act.add_actions()->mutable_scroll();
  scroll.set_direction(rd::SCROLL_DIRECTION_LEFT);
  scroll.set_amount(3);
  auto& drag = *act.add_actions()->mutable_drag();
  drag.add_path()->set_x(1);
  drag.add_path()->set_x(2);
  drag.add_modifiers("alt");
  act.add_actions()->mutable_set_clipboard()->set_text("copied");

  const Bytes bytes = encode(envelope);
  const auto back = decoded_envelope(bytes);
  EXPECT_EQ(to_hex(encode(back)), to_hex(bytes));
  ASSERT_EQ(back.act().actions_size(), 7);
  // Actions keep the order in which they were added, so index 2 is the click and index 6 the
  // clipboard text.
  EXPECT_EQ(back.act().actions(2).click().coordinate().x(), 10u);
  EXPECT_EQ(back.act().actions(6).set_clipboard().text(), "copied");

  // From here the input is assembled from tag numbers instead of setters, so a wrong tag cannot
  // cancel out between encoder and decoder. Tag 5 selects the screenshot verb, and its field 3
  // holding 2 must read as PNG.
  const auto screenshot = decoded_envelope(field(5, cat({number(1, 640), number(2, 360), number(3, 2),
                                                         number(4, 80), number(5, 100000), number(6, 30)})));
  EXPECT_EQ(screenshot.screenshot().format(), rd::SCREENSHOT_FORMAT_PNG);
  EXPECT_EQ(screenshot.screenshot().min_quality(), 30u);
  EXPECT_EQ(decoded_envelope(field(8, number(1, 4096))).clipboard_read().max_bytes(), 4096u);
  EXPECT_EQ(decoded_envelope(field(7, number(4, 1080))).cursor_position().pinned_display_height(), 1080u);
}

// The verbs share a oneof, so reading act (6) discards the screenshot (5) that came before it. The
// version lies outside the oneof and survives.
TEST(RequestPlane, TheLastVerbWins) {
  const auto envelope =
      decoded_envelope(cat({number(1, 2), field(5, number(1, 640)), field(6, number(1, 800))}));
  EXPECT_EQ(envelope.protocol_version(), 2u);
  ASSERT_EQ(envelope.verb_case(), rd::RequestEnvelope::kAct);
  EXPECT_EQ(envelope.act().viewport_width(), 800u);
}

TEST(RequestPlane, AbsentPartsStayAbsent) {
  const auto no_actions = decoded_envelope(field(6, number(1, 800)));
  EXPECT_EQ(no_actions.act().actions_size(), 0);

  // Tags 6, 5, 5 lead to act, its first action and the scroll, which carries just direction 1. A
  // missing coordinate must stay distinguishable from the point (0, 0).
  const auto scroll = decoded_envelope(field(6, field(5, field(5, number(2, 1)))));
  EXPECT_FALSE(scroll.act().actions(0).scroll().has_coordinate());

  // The action still counts as an entry although nothing in it is recognised, so index 0 is valid
  // and its kind reads as not set.
  const auto no_kind = decoded_envelope(field(6, field(5, number(8, 1))));  // field 8 of Action is skipped
  EXPECT_EQ(no_kind.act().actions(0).kind_case(), rd::Action::KIND_NOT_SET);

  // Zero bytes are a valid protobuf message, so this must decode without an error.
  const auto verb_only = decoded_envelope({});
  EXPECT_EQ(verb_only.verb_case(), rd::RequestEnvelope::VERB_NOT_SET);
}

TEST(RequestPlane, ChordsKeepTheirOrderAndDisplaySizeIgnoresItsFields) {
  const auto chord =
      decoded_envelope(field(6, field(5, field(2, cat({field(1, text("ctrl")), field(1, text("c"))})))));
  const auto& names = chord.act().actions(0).key_chord().chord();
  ASSERT_EQ(names.size(), 2);
  EXPECT_EQ(names[0], "ctrl");
  EXPECT_EQ(names[1], "c");

  // DisplaySizeRequest declares no fields, so both inner fields are unknown and must not reappear
  // on encoding. What remains is key 0x22 (tag 4, length-delimited) and length 0, which still
  // selects the verb.
  const auto display = decoded_envelope(field(4, cat({number(1, 5), field(2, text("x"))})));
  ASSERT_EQ(display.verb_case(), rd::RequestEnvelope::kDisplaySize);
  EXPECT_EQ(encoded_hex(display), "22 00");
}

// The highest named format is 2 and the highest named button is 3, so 3 and 4 are the first
// numbers past them. Decoding must neither fail nor turn them into 0.
TEST(RequestPlane, EnumerationNumbersWithoutANameAreKeptForTheRequestPlaneToRefuse) {
  const auto screenshot = decoded_envelope(field(5, number(3, 3)));
  EXPECT_EQ(static_cast<int>(screenshot.screenshot().format()), 3);
  const auto click = decoded_envelope(field(6, field(5, field(3, number(1, 4)))));
  EXPECT_EQ(static_cast<int>(click.act().actions(0).click().button()), 4);
}

// An empty id is a default value and takes no bytes, so cases built with "" go straight from the
// version, 08 02, to their result.
rd::RequestReply reply_with_id(std::string_view request_id) {
  rd::RequestReply reply;
  reply.set_protocol_version(2);
  reply.set_request_id(std::string(request_id));
  return reply;
}

// Replies as the request plane writes them: tag order, zero values left out, a set result always
// written even when it is empty.
TEST(RequestPlane, RepliesEncodeInTagOrderWithTheirResultAlwaysPresent) {
  struct Case {
    std::string name;
    rd::RequestReply reply;
    std::string hex;
  };
  std::vector<Case> cases;
  cases.push_back({"no result: version and id only", reply_with_id("r"), "08 02 12 01 72"});
  {
    auto reply = reply_with_id("");
    // Calling the mutable accessor is enough to select the result: key 0x42 is tag 8 with length
    // 0.
    reply.mutable_clipboard_read();
    cases.push_back({"empty clipboard text", std::move(reply), "08 02 42 00"});
  }
  {
    auto reply = reply_with_id("");
    reply.mutable_display_size();
    cases.push_back({"no frame came", std::move(reply), "08 02 1A 00"});
  }
  {
    auto reply = reply_with_id("");
    // This reference points into reply, so the fields are filled in before reply is moved into the
    // table. 1920 is 15 * 128 and encodes as 80 0F; 1080 is 8 * 128 + 56 and encodes as B8 08.
    auto& size = *reply.mutable_display_size();
    size.set_width(1920);
    size.set_height(1080);
    size.set_available(true);
    cases.push_back({"frame size", std::move(reply), "08 02 1A 08 08 80 0F 10 B8 08 18 01"});
  }
  {
    auto reply = reply_with_id("a");
    // The act body is 0x18, or 24, bytes: results of 4, 12 and 4 bytes, then 2 for each display
    // dimension. The failed result is longer because it nests an error.
    auto& act = *reply.mutable_act();
    act.add_results()->set_status(rd::ACTION_STATUS_DONE);
    auto& failed = *act.add_results();
    failed.set_status(rd::ACTION_STATUS_FAILED);
    failed.mutable_error()->set_code("x");
    failed.mutable_error()->set_message("y");
    act.add_results()->set_status(rd::ACTION_STATUS_NOT_RUN);
    act.set_display_width(2);
    act.set_display_height(1);
    cases.push_back({"act results", std::move(reply),
                     "08 02 12 01 61 32 18 0A 02 08 01 0A 0A 08 02 12 06 0A 01 78 12 01 79 0A 02 08 03 10 02 "
                     "18 01"});
  }
  {
    auto reply = reply_with_id("");
    auto& error = *reply.mutable_error();
    error.set_code("invalid_request");
    cases.push_back({"error without a message", std::move(reply),
                     "08 02 2A 11 0A 0F 69 6E 76 61 6C 69 64 5F 72 65 71 75 65 73 74"});
  }
  for (const auto& c : cases) {
    const Bytes bytes = encode(c.reply);
    EXPECT_EQ(to_hex(bytes), c.hex) << c.name;
    const auto back = decode_request_reply(bytes);
    // This has to be an ASSERT, because the lines after it dereference back. Comparing result_case
    // catches a reply whose empty result was lost in decoding.
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().text();
    EXPECT_EQ(back->result_case(), c.reply.result_case()) << c.name;
    EXPECT_EQ(to_hex(encode(*back)), c.hex) << c.name;
  }
}

}  // namespace
}  // namespace velkor::proto
