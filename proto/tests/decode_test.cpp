// Malformed, oversized and deeply nested input for every decoder that faces the outside: each must
// give a clear error naming the fault and the message and field where it lies, and never a message.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>

#include "proto/decode.h"
#include "wire.h"

namespace velkor::proto {
namespace {

using namespace velkor::proto::testing;
namespace rd = remote_desktop::v1;
namespace ss = session::v1;

// The error's location: "Message.field, in Outer.field, ..." innermost first.
std::string where(const DecodeError& error) {
  // The path lists the enclosing fields from the inside out, so appending them in order gives the
  // expected text. The field is empty when the fault lies in a key or an unknown field; then only
  // the message is named.
  std::string text = error.message;
  if (!error.field.empty()) text += "." + error.field;
  for (const auto& outer : error.path) text += ", in " + outer;
  return text;
}

struct Malformed {
  const char* name;
  Bytes input;
  DecodeFault fault;
  std::string where;
};

using Decoder = std::function<std::optional<DecodeError>(ByteView)>;

// Wraps a typed decode function so that decoders of different messages share one signature: the
// message is dropped and only the error stays, with nullopt meaning that the input was accepted.
template <class Message>
Decoder decoder(std::expected<Message, DecodeError> (*decode)(ByteView)) {
  return [decode](ByteView bytes) -> std::optional<DecodeError> {
    auto result = decode(bytes);
    if (result) return std::nullopt;
    return result.error();
  };
}

// ASSERT_TRUE returns from this function alone, so an accepted input ends the current table, while
// the test goes on with its next one.
void expect_refused(const Decoder& decode, const std::vector<Malformed>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = decode(c.input);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->fault, c.fault) << error->text();
    EXPECT_EQ(where(*error), c.where);
  }
}

// A valid message of exactly `size` bytes (size >= 3): one unknown length-delimited field 15.
Bytes filler(std::size_t size) {
  // The length prefix grows with the body, and the body shrinks by the prefix, so each width is
  // tried until both agree. For 5,242,880 bytes a four-byte prefix leaves a body of 5,242,875,
  // whose varint does take four bytes.
  for (std::size_t prefix = 1; prefix <= 5; ++prefix) {
    const std::size_t body = size - 1 - prefix;
    if (varint(body).size() == prefix) return cat({key(15, kLen), varint(body), Bytes(body, 0x41)});
  }
  return {};
}

// Opens depth groups, one inside the other, and then closes them all: tag 9 and depth 2 give 4B 4B
// 4C 4C. The tests use a tag unknown to the message that holds the groups, so the decoder has to
// skip them.
Bytes nested_groups(std::uint32_t tag, int depth) {
  Bytes bytes;
  for (int i = 0; i < depth; ++i) bytes = cat({bytes, key(tag, kStartGroup)});
  for (int i = 0; i < depth; ++i) bytes = cat({bytes, key(tag, kEndGroup)});
  return bytes;
}

// A fault in a oneof member is reported under the oneof's name: a bad change_monitor shows as
// ConfigureScreen.config. The six-byte key has the value 8, which fits in one byte, and is refused
// for its length alone.
TEST(Decode, SessionMessageRefusesMalformedInput) {
  const Bytes not_utf8 = hex("C0 AF");  // an overlong "/"
  // Wrong lengths give different faults. A value that runs past the end of the input is
  // kTruncated, but a varint that breaks off is kInvalidVarint. In the "field past the end" row
  // session_id claims five bytes and its message ends after one; the four zero bytes behind it
  // supply the rest, so the input is long enough and only the enclosing message is overrun.
  expect_refused(
      decoder(decode_session_message),
      {
          {"key varint cut off", hex("80"), DecodeFault::kInvalidVarint, "SessionMessage"},
          {"key above 32 bits", varint(std::uint64_t{1} << 35), DecodeFault::kInvalidKey, "SessionMessage"},
          {"key longer than five bytes", hex("88 80 80 80 80 00"), DecodeFault::kInvalidKey,
           "SessionMessage"},
          {"wire type 6", hex("0E"), DecodeFault::kInvalidWireType, "SessionMessage"},
          {"wire type 7", hex("0F 00"), DecodeFault::kInvalidWireType, "SessionMessage"},
          {"tag 0", hex("02 00"), DecodeFault::kTagZero, "SessionMessage"},
          {"member sent as a varint", hex("08 01"), DecodeFault::kWrongWireType, "SessionMessage.msg"},
          {"change_monitor sent length-delimited", field(1, field(3, {})), DecodeFault::kWrongWireType,
           "ConfigureScreen.config, in SessionMessage.msg"},
          {"member longer than the input", hex("0A 05 0A 01"), DecodeFault::kTruncated, "SessionMessage.msg"},
          {"length prefix near 2 GiB", hex("0A FF FF FF FF 07"), DecodeFault::kTruncated,
           "SessionMessage.msg"},
          {"length prefix of ten bytes", hex("0A FF FF FF FF FF FF FF FF FF 01"), DecodeFault::kInvalidVarint,
           "SessionMessage.msg"},
          {"field past the end of its message", cat({field(1, hex("0A 05 61")), hex("00 00 00 00")}),
           DecodeFault::kNestedLengthExceeded, "ConfigureScreen.session_id, in SessionMessage.msg"},
          {"varint beyond 64 bits", field(1, hex("18 FF FF FF FF FF FF FF FF FF 7F")),
           DecodeFault::kInvalidVarint, "ConfigureScreen.config, in SessionMessage.msg"},
          {"string deep inside not UTF-8", field(1, field(4, field(12, field(2, not_utf8)))),
           DecodeFault::kInvalidUtf8,
           "Vp9encEncoderConf.end_usage, in EncoderConf.encoder, in ConfigureScreen.config, in "
           "SessionMessage.msg"},
          {"end-group key with no group open", key(4, kEndGroup), DecodeFault::kUnmatchedEndGroup,
           "SessionMessage"},
          {"group closed by another tag", cat({key(4, kStartGroup), key(5, kEndGroup)}),
           DecodeFault::kUnmatchedEndGroup, "SessionMessage"},
          {"group never closed", cat({key(4, kStartGroup), number(1, 1)}), DecodeFault::kTruncated,
           "SessionMessage"},
          {"unknown 64-bit value cut off", hex("21 00 00"), DecodeFault::kTruncated, "SessionMessage"},
      });
}

TEST(Decode, SessionRequestsRefuseMalformedInput) {
  expect_refused(
      decoder(decode_session_create_request),
      {
          {"grant sent as a varint", hex("28 01"), DecodeFault::kWrongWireType,
           "SessionCreateRequest.credentials"},
          {"ICE URL not UTF-8", field(4, field(1, hex("FF"))), DecodeFault::kInvalidUtf8,
           "IceServer.urls, in SessionCreateRequest.ice_servers"},
          {"user name cut off", hex("0A 03 61"), DecodeFault::kTruncated, "SessionCreateRequest.username"},
      });
  // ED A0 80 would be U+D800, a surrogate, which UTF-8 may not encode even though the bytes have
  // the right shape.
  expect_refused(decoder(decode_session_start_request),
                 {
                     {"reconnect sent length-delimited", hex("1A 00"), DecodeFault::kWrongWireType,
                      "SessionStartRequest.reconnect"},
                     {"offer holding a surrogate", field(2, hex("ED A0 80")), DecodeFault::kInvalidUtf8,
                      "SessionStartRequest.offer"},
                 });
  // C0 80 spells NUL in two bytes where one is enough, and F4 90 80 80 would be U+110000, one past
  // the last code point.
  expect_refused(decoder(decode_session_delete_request),
                 {
                     {"session id sent as 32 bits", hex("0D 00 00 00 00"), DecodeFault::kWrongWireType,
                      "SessionDeleteRequest.session_id"},
                     {"session id with an overlong NUL", field(1, hex("C0 80")), DecodeFault::kInvalidUtf8,
                      "SessionDeleteRequest.session_id"},
                     {"session id past U+10FFFF", field(1, hex("F4 90 80 80")), DecodeFault::kInvalidUtf8,
                      "SessionDeleteRequest.session_id"},
                 });
}

TEST(Decode, RequestEnvelopeRefusesMalformedInput) {
  // The chord claims four bytes but its message ends after one. A further field follows, so the
  // missing bytes exist in the input, and a decoder that looked only at the end of the input would
  // take them for the chord. The version is refused because a varint has at most ten bytes.
  expect_refused(
      decoder(decode_request_envelope),
      {
          {"action kind sent as a varint", field(6, field(5, hex("08 01"))), DecodeFault::kWrongWireType,
           "Action.kind, in ActRequest.actions, in RequestEnvelope.verb"},
          {"coordinate sent as 32 bits", field(6, field(5, field(3, field(3, hex("0D 00 00 00 00"))))),
           DecodeFault::kWrongWireType,
           "Coordinate.x, in ClickAction.coordinate, in Action.kind, in ActRequest.actions, in "
           "RequestEnvelope.verb"},
          {"protocol version of eleven bytes", hex("08 FF FF FF FF FF FF FF FF FF FF 01"),
           DecodeFault::kInvalidVarint, "RequestEnvelope.protocol_version"},
          {"chord past the end of its action",
           cat({field(6, field(5, field(2, hex("0A 04 63")))), field(2, text("abcd"))}),
           DecodeFault::kNestedLengthExceeded,
           "KeyChordAction.chord, in Action.kind, in ActRequest.actions, in RequestEnvelope.verb"},
      });
}

TEST(Decode, DataChannelMessagesRefuseMalformedInput) {
  // E2 82 are the first two of the three bytes of U+20AC. In 10 80 the last byte announces another
  // that is not there.
  expect_refused(decoder(decode_input_event),
                 {
                     {"release_all sent length-delimited", hex("32 00"), DecodeFault::kWrongWireType,
                      "InputEvent.input"},
                     {"key code with a cut-off character", field(1, field(1, hex("E2 82"))),
                      DecodeFault::kInvalidUtf8, "KeyboardEvent.code, in InputEvent.input"},
                     {"pointer y cut off", field(2, hex("10 80")), DecodeFault::kInvalidVarint,
                      "MouseMoveEvent.y, in InputEvent.input"},
                 });
  // The image data claims nine bytes and its message holds one; the ten bytes appended after the
  // message keep the input itself from being too short. 80 is a continuation byte with no
  // character before it.
  expect_refused(decoder(decode_clipboard_data),
                 {
                     {"image data past its message", cat({field(3, hex("0A 09 00")), Bytes(10, 0)}),
                      DecodeFault::kNestedLengthExceeded, "ClipboardImage.data, in ClipboardData.content"},
                     {"sequence sent length-delimited", hex("0A 00"), DecodeFault::kWrongWireType,
                      "ClipboardData.sequence"},
                     {"HTML not UTF-8", field(2, field(2, hex("80"))), DecodeFault::kInvalidUtf8,
                      "ClipboardText.html, in ClipboardData.content"},
                 });
}

TEST(Decode, ErrorTextNamesFaultAndPathFromTheInnermostField) {
  const auto result = decode_session_message(field(1, field(4, field(12, field(2, hex("FF"))))));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "string is not valid UTF-8 at Vp9encEncoderConf.end_usage, in EncoderConf.encoder, "
            "in ConfigureScreen.config, in SessionMessage.msg");

  // 0E is tag 1 with wire type 6. A bad key belongs to no field, so the text says "in" and the
  // message instead of "at" and a field.
  const auto key_error = decode_input_event(hex("0E"));
  ASSERT_FALSE(key_error.has_value());
  EXPECT_EQ(key_error.error().text(), "invalid wire type value (6) in InputEvent");
}

TEST(Decode, ValidUtf8OfEveryLengthIsAccepted) {
  // Characters of one, two, three and four bytes, then U+10FFFF, the highest code point and the
  // neighbour of the refused F4 90 80 80.
  const auto result = decode_session_delete_request(field(1, text("a\u00e9\u20ac\U0001F600\U0010FFFF")));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->session_id(), "a\u00e9\u20ac\U0001F600\U0010FFFF");
}

TEST(Decode, SizeLimitsAreCheckedBeforeAnythingIsRead) {
  // The name must be the message's own, since it is compared with the end of the error text.
  struct Limit {
    const char* name;
    Decoder decode;
    std::size_t limit;
  };
  const Limit limits[] = {
      {"SessionCreateRequest", decoder(decode_session_create_request), kMaxNatsPayload},
      {"SessionStartRequest", decoder(decode_session_start_request), kMaxNatsPayload},
      {"SessionDeleteRequest", decoder(decode_session_delete_request), kMaxNatsPayload},
      {"SessionMessage", decoder(decode_session_message), kMaxNatsPayload},
      {"RequestEnvelope", decoder(decode_request_envelope), kMaxNatsPayload},
      {"InputEvent", decoder(decode_input_event), kMaxInputMessage},
      {"ClipboardData", decoder(decode_clipboard_data), kMaxClipboardMessage},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    // The limit is inclusive: a message of exactly this size is accepted, its one unknown field
    // being skipped.
    const auto at_limit = l.decode(filler(l.limit));
    // The streamed text is evaluated only on failure, when there is an error to read.
    EXPECT_FALSE(at_limit.has_value()) << at_limit->text();

    // Zero bytes would be a tag-0 fault: the size is refused first.
    const auto over = l.decode(Bytes(l.limit + 1, 0));
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->fault, DecodeFault::kTooLarge);
    EXPECT_EQ(over->text(), "message too large (" + std::to_string(l.limit + 1) + " bytes, limit " +
                                std::to_string(l.limit) + ") in " + l.name);
  }
  EXPECT_EQ(kMaxClipboardMessage, 5'242'880u);
}

// Nesting counts from the outermost message: unknown fields of the envelope are skipped with 100 levels
// left, those of a verb with 99, an Action's with 98, a member's with 97 and a Coordinate's with 96.
TEST(Decode, NestingIsLimitedToOneHundredLevels) {
  // Tag 9 is unknown to the envelope itself, so all 100 levels are open to the groups and the
  // 101st is refused.
  EXPECT_TRUE(decode_request_envelope(nested_groups(9, 100)).has_value());
  const auto envelope = decode_request_envelope(nested_groups(9, 101));
  ASSERT_FALSE(envelope.has_value());
  EXPECT_EQ(envelope.error().fault, DecodeFault::kRecursionLimit);

  // Wraps the groups in four messages: verb 6, action 5, click 3 and coordinate 3. Each uses one
  // level, so 100 - 4 = 96 groups still fit and 97 do not.
  const auto in_coordinate = [](int depth) {
    return field(6, field(5, field(3, field(3, nested_groups(9, depth)))));
  };
  const auto deepest = decode_request_envelope(in_coordinate(96));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().text();
  EXPECT_TRUE(deepest->act().actions(0).click().has_coordinate());
  const auto too_deep = decode_request_envelope(in_coordinate(97));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().fault, DecodeFault::kRecursionLimit);
  // The place starts at Coordinate without a field name because the groups' tag belongs to none of
  // its fields.
  EXPECT_EQ(where(too_deep.error()),
            "Coordinate, in ClickAction.coordinate, in Action.kind, in ActRequest.actions, in "
            "RequestEnvelope.verb");
}

TEST(Decode, UnknownFieldsAtEveryLevelAreSkippedAndNotKept) {
  // Holds just the known values of the hand-written input below, so equal encodings show that
  // nothing else was kept.
  ss::SessionMessage clean;
  auto& configure = *clean.mutable_configure_screen();
  configure.set_session_id("s");
  configure.mutable_encoder_conf()->set_bitrate(5);
  configure.mutable_encoder_conf()->mutable_vp9()->set_deadline(1);

  // Tags 3 and 7 of EncoderConf belong to no field; the others lie beyond each message's last field.
  const Bytes vp9 =
      cat({number(1, 1), number(99, 7), cat({key(20, kStartGroup), number(1, 2), key(20, kEndGroup)})});
  // 6D is tag 13 with a 32-bit value. With the 64-bit value in configure_bytes and the group in
  // vp9, every valid wire type passes through the skipping code.
  const Bytes encoder_conf =
      cat({number(1, 5), number(3, 1), field(7, text("x")), field(12, vp9), hex("6D 01 02 03 04")});
  const Bytes configure_bytes =
      cat({field(1, text("s")), field(4, encoder_conf), hex("31 00 00 00 00 00 00 00 00")});
  const auto decoded =
      decode_session_message(cat({field(1, configure_bytes), number(4, 9), field(5, text("?"))}));

  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  // Protobuf writes kept unknown fields back out, so a leftover at any level would lengthen the
  // first string.
  EXPECT_EQ(to_hex(encode(*decoded)), to_hex(encode(clean)));
  const auto& vp9_decoded = decoded->configure_screen().encoder_conf().vp9();
  EXPECT_TRUE(vp9_decoded.GetReflection()->GetUnknownFields(vp9_decoded).empty());
  EXPECT_EQ(vp9_decoded.deadline(), 1);
}

// A value for every field that differs from its default and stretches its encoding: negative numbers
// in ten-byte varints, 64-bit values above 32 bits, multi-byte UTF-8, a number without an enum name.
void fill(google::protobuf::Message& message, int depth) {
  using google::protobuf::FieldDescriptor;
  const auto& descriptor = *message.GetDescriptor();
  const auto& r = *message.GetReflection();
  // Setting a oneof member clears the one set before it, so of each oneof the member set last
  // remains.
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor* f = descriptor.field(i);
    const int count = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      // Repeated fields get two different numbers: field 4 yields 4 and 14, so a lost or swapped
      // element changes the encoding.
      const int n = f->number() + 10 * k;
      const bool add = f->is_repeated();
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          add ? r.AddInt32(&message, f, -n) : r.SetInt32(&message, f, -n);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          add ? r.AddInt64(&message, f, -(std::int64_t{1} << 40) - n)
              : r.SetInt64(&message, f, -(std::int64_t{1} << 40) - n);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          add ? r.AddUInt32(&message, f, 0xFFFFFFFFu - n) : r.SetUInt32(&message, f, 0xFFFFFFFFu - n);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          add ? r.AddUInt64(&message, f, (std::uint64_t{1} << 40) + n)
              : r.SetUInt64(&message, f, (std::uint64_t{1} << 40) + n);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          add ? r.AddDouble(&message, f, -0.5 - n) : r.SetDouble(&message, f, -0.5 - n);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          add ? r.AddFloat(&message, f, -0.5f - n) : r.SetFloat(&message, f, -0.5f - n);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          add ? r.AddBool(&message, f, true) : r.SetBool(&message, f, true);
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          add ? r.AddEnumValue(&message, f, 70 + n) : r.SetEnumValue(&message, f, 70 + n);
          break;
        case FieldDescriptor::CPPTYPE_STRING: {
          // FF is never valid UTF-8, so a checker that treated a bytes field as a string would
          // refuse it. The length 2 is given because the 00 would otherwise end the literal.
          const std::string value = f->type() == FieldDescriptor::TYPE_BYTES
                                        ? std::string("\xFF\x00", 2) + char(n)
                                        : "v\u00e9\U0001F600" + std::to_string(n);
          add ? r.AddString(&message, f, value) : r.SetString(&message, f, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // At depth 0 sub-messages stay unset, which ends the recursion even for a message type
          // that contains itself.
          if (depth > 0) fill(add ? *r.AddMessage(&message, f) : *r.MutableMessage(&message, f), depth - 1);
          break;
      }
    }
  }
}

// Every valid encoding must pass the checks: a field type the checker misreads would refuse real
// viewers' messages.
TEST(Decode, EveryFieldOfEveryMessageRoundTripsThroughTheCheckedDecoder) {
  // One message from each schema file leads to the file's descriptor, and the loop below takes
  // every top-level message in it, so new ones in these files are covered without a change here.
  const google::protobuf::FileDescriptor* files[] = {
      rd::ScreenConf::descriptor()->file(), rd::InputEvent::descriptor()->file(),
      rd::ClipboardData::descriptor()->file(), rd::RequestEnvelope::descriptor()->file(),
      ss::SessionMessage::descriptor()->file()};
  for (const auto* file : files) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* descriptor = file->message_type(i);
      SCOPED_TRACE(descriptor->full_name());
      // The factory keeps the prototype; New() makes objects the caller owns, hence the
      // unique_ptr.
      const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
      std::unique_ptr<google::protobuf::Message> original(prototype->New());
      std::unique_ptr<google::protobuf::Message> decoded(prototype->New());
      fill(*original, 3);
      const Bytes bytes = encode(*original);
      const auto error = decode_into(*decoded, bytes, kMaxNatsPayload);
      ASSERT_FALSE(error.has_value()) << error->text();
      // encode() is deterministic, also for maps, so equal messages give equal bytes and one
      // comparison covers all fields.
      EXPECT_EQ(to_hex(encode(*decoded)), to_hex(bytes));
    }
  }
}

}  // namespace
}  // namespace velkor::proto
