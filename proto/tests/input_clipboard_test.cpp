// The input and clipboard data-channel messages: what a viewer's bytes decode to and what the host's
// clipboard mirror writes.

#include <gtest/gtest.h>

#include "proto/decode.h"
#include "wire.h"

namespace velkor::proto {
namespace {

using namespace velkor::proto::testing;
namespace rd = remote_desktop::v1;

TEST(Input, EveryMemberReadsBack) {
  rd::InputEvent key;
  auto& keyboard = *key.mutable_keyboard();
  keyboard.set_code("KeyV");
  keyboard.set_key("v");
  keyboard.set_location(1);
  keyboard.set_ctrl_key(true);
  keyboard.set_event_type("keydown");
  keyboard.set_repeat(true);
  rd::InputEvent move;
  move.mutable_mouse_move()->set_x(-20);
  move.mutable_mouse_move()->set_y(300);
  rd::InputEvent button;
  button.mutable_mouse_key()->set_key(2);
  button.mutable_mouse_key()->set_event_type(rd::BUTTON_DIRECTION_RELEASE);
  rd::InputEvent scroll;
  scroll.mutable_mouse_scroll()->set_y(-1);
  // Decoding and encoding again must give the same bytes, so a field the decoder dropped would
  // show.
  for (const auto* event : {&key, &move, &button, &scroll}) {
    const Bytes bytes = encode(*event);
    EXPECT_EQ(to_hex(encode(decoded(decode_input_event(bytes)))), to_hex(bytes));
  }
  // -1 takes a ten-byte varint.
  EXPECT_EQ(encoded_hex(scroll), "22 0B 10 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(decoded(decode_input_event(encode(scroll))).mouse_scroll().y(), -1);
}

TEST(Input, MembersReplaceEachOtherAndUnknownTagsLeaveNoMember) {
  // Tag 5 lies between the scroll member and release_all and belongs to no member: the decoder
  // accepts it and sets nothing.
  EXPECT_EQ(decoded(decode_input_event(number(5, 1))).input_case(), rd::InputEvent::INPUT_NOT_SET);

  // The keyboard event comes first on the wire, and the release_all after it takes its place in
  // the oneof.
  const auto released = decoded(decode_input_event(cat({field(1, field(1, text("KeyA"))), number(6, 1)})));
  EXPECT_EQ(released.input_case(), rd::InputEvent::kReleaseAll);

  // The member is there whatever its value.
  const auto released_false = decoded(decode_input_event(number(6, 0)));
  EXPECT_EQ(released_false.input_case(), rd::InputEvent::kReleaseAll);
  // 30 is tag 6 as a varint. A plain bool field would leave a false value out; a oneof member is
  // written, so the choice survives.
  EXPECT_EQ(encoded_hex(released_false), "30 00");

  const auto no_direction = decoded(decode_input_event(field(3, number(1, 0))));
  EXPECT_EQ(no_direction.mouse_key().event_type(), rd::BUTTON_DIRECTION_UNSPECIFIED);
}

TEST(Clipboard, TheHostMirrorEncodesInTagOrder) {
  rd::ClipboardData text_data;
  text_data.set_sequence(7);
  text_data.mutable_text()->set_plain("hi");
  text_data.set_paste(true);
  // Sequence 7, then a four-byte text message holding the two-byte "hi" in field 1, then paste in
  // field 4.
  EXPECT_EQ(encoded_hex(text_data), "08 07 12 04 0A 02 68 69 20 01");

  rd::ClipboardData image_data;
  image_data.set_sequence(8);
  auto& image = *image_data.mutable_image();
  image.set_data(std::string("\x89PNG", 4));
  image.set_width(2);
  image.set_height(1);
  image_data.set_paste_shift(true);
  // The image message takes ten bytes: six for the data field with its key and length, two each
  // for width and height. Paste is false and left out; paste_shift is 28 01.
  EXPECT_EQ(encoded_hex(image_data), "08 08 1A 0A 0A 04 89 50 4E 47 10 02 18 01 28 01");
  EXPECT_EQ(to_hex(encode(decoded(decode_clipboard_data(encode(image_data))))), encoded_hex(image_data));
}

TEST(Clipboard, ContentRulesAndWideSequences) {
  const auto image =
      decoded(decode_clipboard_data(cat({field(2, field(1, text("a"))), field(3, number(2, 4))})));
  ASSERT_EQ(image.content_case(), rd::ClipboardData::kImage);
  EXPECT_EQ(image.image().width(), 4u);

  // A paste flag without content is a valid message.
  const auto paste_only = decoded(decode_clipboard_data(number(4, 1)));
  EXPECT_TRUE(paste_only.paste());
  EXPECT_EQ(paste_only.content_case(), rd::ClipboardData::CONTENT_NOT_SET);

  const auto wide = decoded(decode_clipboard_data(number(1, 0x1'2345'6789)));
  // A sequence cut to 32 bits would come back as 0x23456789.
  EXPECT_EQ(wide.sequence(), 0x1'2345'6789u);

  const auto skipped = decoded(decode_clipboard_data(cat({number(6, 1), field(9, text("x")), number(5, 1)})));
  EXPECT_TRUE(skipped.paste_shift());
  // Fields 6 and 9 are gone after decoding, leaving paste_shift alone.
  EXPECT_EQ(encoded_hex(skipped), "28 01");
}

}  // namespace
}  // namespace velkor::proto
