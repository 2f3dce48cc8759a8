// The schema as viewers compile it: every message's fields with their tags, types, labels and oneofs,
// and every enumeration's values, compared with the field tables below, which are the wire contract.
// A wrong tag or type in a .proto file changes the wire format silently; this is where it shows.

#include <gtest/gtest.h>

#include <string>

#include "naming.h"
#include "proto/messages.h"

namespace velkor::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
namespace rd = remote_desktop::v1;
namespace ss = session::v1;

// The map test comes first because protobuf represents a map field as a repeated field of a
// generated entry message; without it the entry's name would be printed. Key and value go through
// this same function, which gives texts such as map<uint32,DisplayModes>.
std::string type_of(const FieldDescriptor& field) {
  if (field.is_map()) {
    const Descriptor& entry = *field.message_type();
    return "map<" + type_of(*entry.map_key()) + "," + type_of(*entry.map_value()) + ">";
  }
  // The two descriptor pointers are null unless the field is of that kind, so scalars fall through
  // to their protobuf type name, such as uint32. name() leaves out the package, which is why the
  // tests compare a message's own package separately.
  if (field.message_type() != nullptr) return field.message_type()->name();
  if (field.enum_type() != nullptr) return field.enum_type()->name();
  return field.type_name();
}

// "TAG NAME [repeated |optional ]TYPE[ in ONEOF]", joined by "; " in tag order.
std::string describe(const Descriptor& message) {
  // field(i) follows the declaration order of the .proto file, which need not be tag order.
  // Sorting by number makes the text independent of how the declarations are arranged, and tags
  // are unique within a message, so the order is fully determined.
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < message.field_count(); ++i) fields.push_back(message.field(i));
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  std::string text;
  for (const auto* field : fields) {
    // The separator goes in front of an entry once there is text, so none trails at the end. A
    // message without fields gives an empty string, which is what the DisplaySizeRequest row
    // expects.
    if (!text.empty()) text += "; ";
    text += std::to_string(field->number()) + " " + field->name() + " ";
    // is_repeated() is also true for maps, so they are excluded here; otherwise displays would
    // read "repeated map<...>".
    if (field->is_repeated() && !field->is_map()) text += "repeated ";
    // This reports the written keyword, not presence in general: a message field can be absent
    // too, but it prints without "optional". Changing a scalar between plain and optional
    // therefore shows up although its tag and type stay the same.
    if (field->has_optional_keyword()) text += "optional ";
    text += type_of(*field);
    // Protobuf wraps a proto3 optional field in a synthetic oneof. Asking for the real one skips
    // that wrapper, so IceServer's username ends at "optional string" with no " in ..." suffix.
    if (const auto* oneof = field->real_containing_oneof()) text += " in " + oneof->name();
  }
  return text;
}

// Values appear in declaration order and are not sorted, unlike message fields, so moving an
// enumerator in the .proto file changes this text. The expected names are the short forms given by
// enum_value_name, for example Jpeg and not SCREENSHOT_FORMAT_JPEG.
std::string describe(const EnumDescriptor& type) {
  std::string text;
  for (int i = 0; i < type.value_count(); ++i) {
    if (!text.empty()) text += "; ";
    const int number = type.value(i)->number();
    text += std::to_string(number) + " " + enum_value_name(type, number);
  }
  return text;
}

// One row of a table. The descriptor belongs to the protobuf runtime and outlives the test, so a
// plain pointer is enough. The fields text must match describe() character for character,
// including the "; " separators.
struct MessageCase {
  const Descriptor* message;
  std::string package;
  std::string fields;
};

// A failing row here means that the bytes or the generated API have changed for these messages. A
// message with no row is not looked at, so a new encoder message needs a row of its own as well as
// an entry in EncoderConf.
TEST(Schema, ScreenAndEncoderMessagesMatchTheirTables) {
  // Adjacent string literals are joined, so the line breaks inside a row mean nothing, but each
  // piece must carry its own trailing space or separator. In EncoderConf, tags 3 and 7 have no
  // entry, and a field added under either would fail the row. vah264 and vah264lp use one settings
  // type under two tags.
  const MessageCase cases[] = {
      {rd::ScreenConf::descriptor(), "velkor.remote_desktop.v1", "1 index uint32; 2 rate uint32"},
      {rd::EncoderConf::descriptor(), "velkor.remote_desktop.v1",
       "1 bitrate uint32; 2 nvh264 Nvh264encEncoderConf in encoder; 4 openh264 OpenH264encEncoderConf in "
       "encoder; "
       "5 vtenc_h264 VtencH264EncoderConf in encoder; 6 mfh264 Mfh264encEncoderConf in encoder; "
       "8 av1enc Av1encEncoderConf in encoder; 9 codec Codec; 10 vah264 Vah264encEncoderConf in encoder; "
       "11 vah264lp Vah264encEncoderConf in encoder; 12 vp9 Vp9encEncoderConf in encoder"},
      {rd::Nvh264encEncoderConf::descriptor(), "velkor.remote_desktop.v1",
       "1 aq_strength uint32; 2 aud bool; 3 bframes uint32; 4 cabac bool; 5 gop_size int32; 6 multi_pass "
       "string; "
       "7 nonref_p bool; 8 preset string; 9 qp_max_i int32; 10 qp_max_p int32; 11 qp_min_i int32; "
       "12 qp_min_p int32; 13 rc_lookahead uint32; 14 rc_mode string; 15 repeat_sequence_header bool; "
       "16 spatial_aq bool; 17 strict_gop bool; 18 temporal_aq bool; 19 tune string; 20 vbv_buffer_size "
       "uint32; "
       "21 weighted_pred bool; 22 zerolatency bool"},
      {rd::OpenH264encEncoderConf::descriptor(), "velkor.remote_desktop.v1",
       "1 adaptive_quantization bool; 2 background_detection bool; 3 complexity string; 4 deblocking string; "
       "5 enable_denoise bool; 6 enable_frame_skip bool; 7 gop_size uint32; 8 max_bitrate uint32; "
       "9 max_slice_size uint32; 10 multi_thread uint32; 11 num_slices uint32; 12 qp_min uint32; 13 qp_max "
       "uint32; "
       "14 rate_control string; 15 scene_change_detection bool; 16 slice_mode string; 17 usage_type string; "
       "18 min_force_key_unit_interval uint64; 19 qos bool"},
      {rd::VtencH264EncoderConf::descriptor(), "velkor.remote_desktop.v1",
       "1 allow_frame_reordering bool; 2 data_rate_limits string; 3 max_keyframe_interval int32; "
       "4 max_keyframe_interval_duration uint64; 5 min_force_key_unit_interval uint64; 6 qos bool; "
       "7 quality double; 8 rate_control string; 9 realtime bool"},
      {rd::Mfh264encEncoderConf::descriptor(), "velkor.remote_desktop.v1",
       "1 cabac bool; 2 gop_size int32; 3 low_latency bool; 4 max_bitrate uint32; 5 max_qp uint32; "
       "6 min_force_key_unit_interval uint64; 7 min_qp uint32; 8 qp_b uint32; 9 qp_i uint32; 10 qp_p uint32; "
       "11 quality_vs_speed uint32; 12 rc_mode string; 13 ref uint32; 14 vbv_buffer_size uint32"},
      {rd::Av1encEncoderConf::descriptor(), "velkor.remote_desktop.v1",
       "1 usage_profile string; 2 end_usage string; 3 cpu_used uint32; 4 lag_in_frames uint32; 5 buf_sz "
       "uint32; "
       "6 buf_initial_sz uint32; 7 buf_optimal_sz uint32; 8 min_quantizer uint32; 9 max_quantizer uint32; "
       "10 keyframe_max_dist int32; 11 row_mt bool; 12 threads uint32; 13 min_force_key_unit_interval "
       "uint64"},
      {rd::Vah264encEncoderConf::descriptor(), "velkor.remote_desktop.v1",
       "1 aud bool; 2 b_frames uint32; 3 b_pyramid bool; 4 cabac bool; 5 cpb_size uint32; 6 dct8x8 bool; "
       "7 i_frames uint32; 8 key_int_max uint32; 9 max_qp uint32; 10 mbbrc string; 11 min_qp uint32; "
       "12 num_slices uint32; 13 qpi uint32; 14 rate_control string; 15 ref_frames uint32; 16 target_usage "
       "uint32; "
       "17 trellis bool"},
      {rd::Vp9encEncoderConf::descriptor(), "velkor.remote_desktop.v1",
       "1 deadline int64; 2 end_usage string; 3 cpu_used int32; 4 lag_in_frames int32; 5 buffer_size int32; "
       "6 buffer_initial_size int32; 7 buffer_optimal_size int32; 8 min_quantizer int32; 9 max_quantizer "
       "int32; "
       "10 keyframe_max_dist int32; 11 row_mt bool; 12 threads int32; 13 tile_columns int32; "
       "14 static_threshold int32; 15 min_force_key_unit_interval uint64"},
  };
  // Both checks are non-fatal, so one run reports the mismatches of the whole table. The message
  // name is streamed because the compared texts do not contain it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.message->file()->package(), c.package) << c.message->name();
    EXPECT_EQ(describe(*c.message), c.fields) << c.message->name();
  }
  // Enumerators travel as their numbers, so swapping two of them would make a peer read one codec
  // as another while the messages above still matched.
  EXPECT_EQ(describe(*rd::Codec_descriptor()), "0 Unspecified; 1 H264; 2 Av1; 3 Vp9");
}

// Session messages live in a package of their own, and the rows check that as well. The three
// credentials share a oneof, so setting one clears the others, while username stands outside it
// and can accompany any of them.
TEST(Schema, SessionMessagesMatchTheirTables) {
  // Field types are printed without their package: ConfigureScreen's row says ScreenConf but does
  // not tell where that message is defined. Oneof membership matters as much as the tag here,
  // because moving set_framerate out of config would keep its encoding yet let it be set together
  // with another setting.
  const MessageCase cases[] = {
      {ss::SessionCreateRequest::descriptor(), "velkor.session.v1",
       "1 username string; 2 access_code string in credentials; 3 bearer_token string in credentials; "
       "4 ice_servers repeated IceServer; 5 session_grant string in credentials"},
      {ss::IceServer::descriptor(), "velkor.session.v1",
       "1 urls repeated string; 2 username optional string; 3 credential optional string"},
      {ss::SessionStartRequest::descriptor(), "velkor.session.v1",
       "1 session_id string; 2 offer string; 3 reconnect bool"},
      {ss::SessionDeleteRequest::descriptor(), "velkor.session.v1", "1 session_id string"},
      {ss::SessionMessage::descriptor(), "velkor.session.v1",
       "1 configure_screen ConfigureScreen in msg; 2 ice RemoteIce in msg; 3 set_viewport SetViewport in "
       "msg"},
      {ss::ConfigureScreen::descriptor(), "velkor.session.v1",
       "1 session_id string; 2 screen_conf ScreenConf in config; 3 change_monitor uint32 in config; "
       "4 encoder_conf EncoderConf in config; 5 set_framerate uint32 in config"},
      {ss::RemoteIce::descriptor(), "velkor.session.v1", "1 session_id string; 2 ice optional string"},
      {ss::SetViewport::descriptor(), "velkor.session.v1",
       "1 session_id string; 2 width uint32; 3 height uint32"},
      {ss::ConfigureScreenReply::descriptor(), "velkor.session.v1",
       "1 codec_changed bool; 2 error string; 3 framerate uint32; 4 codec_change_refused bool"},
      {ss::ViewportReply::descriptor(), "velkor.session.v1",
       "1 screen ScreenConf; 2 displays map<uint32,DisplayModes>"},
      {ss::SessionCreateResponse::descriptor(), "velkor.session.v1",
       "1 session_id string; 2 displays map<uint32,DisplayModes>; 3 screen ScreenConf; "
       "4 encoders repeated EncoderConf; 5 encoder_index uint32; 6 monitors repeated MonitorInfo; 7 monitor "
       "uint32; "
       "8 ice_servers repeated IceServer; 9 error string; 10 error_code SessionCreateError; 11 platform "
       "string; "
       "12 accepted bool"},
      {ss::DisplayModes::descriptor(), "velkor.session.v1",
       "1 width uint32; 2 height uint32; 3 framerates map<uint32,uint32>"},
      {ss::MonitorInfo::descriptor(), "velkor.session.v1",
       "1 primary bool; 2 width int32; 3 height int32; 4 x int32; 5 y int32; 6 index int32"},
  };
  // The package is read from the file that declares the message, so a message moved to a .proto
  // file of another package fails even when its fields are unchanged. For IceServer the second
  // check compares three entries, one repeated and two optional.
  for (const auto& c : cases) {
    EXPECT_EQ(c.message->file()->package(), c.package) << c.message->name();
    EXPECT_EQ(describe(*c.message), c.fields) << c.message->name();
  }
  // Zero is None, so a response that leaves error_code out reads as None: proto3 does not write a
  // zero enumeration value.
  EXPECT_EQ(describe(*ss::SessionCreateError_descriptor()),
            "0 None; 1 Rejected; 2 Unavailable; 3 Declined; 4 NoResponse");
}

// These tags are the ones the request-plane tests use to build input by hand: 6 for act, 5 for its
// actions, then the tag of the action kind. A change to this table has to be matched there.
TEST(Schema, RequestPlaneMessagesMatchTheirTables) {
  // The empty text for DisplaySizeRequest is a real expectation: adding a field to it fails the
  // row. Coordinates and sizes are uint32 here, so a negative position cannot be expressed in
  // these messages, unlike the int32 positions of the input events.
  const MessageCase cases[] = {
      {rd::RequestEnvelope::descriptor(), "velkor.remote_desktop.v1",
       "1 protocol_version uint32; 2 request_id string; 3 request_session_id string; "
       "4 display_size DisplaySizeRequest in verb; 5 screenshot ScreenshotRequest in verb; 6 act ActRequest "
       "in verb; "
       "7 cursor_position CursorPositionRequest in verb; 8 clipboard_read ClipboardReadRequest in verb"},
      {rd::DisplaySizeRequest::descriptor(), "velkor.remote_desktop.v1", ""},
      {rd::ScreenshotRequest::descriptor(), "velkor.remote_desktop.v1",
       "1 viewport_width uint32; 2 viewport_height uint32; 3 format ScreenshotFormat; 4 quality uint32; "
       "5 max_bytes uint32; 6 min_quality uint32"},
      {rd::ActRequest::descriptor(), "velkor.remote_desktop.v1",
       "1 viewport_width uint32; 2 viewport_height uint32; 3 pinned_display_width uint32; "
       "4 pinned_display_height uint32; 5 actions repeated Action"},
      {rd::CursorPositionRequest::descriptor(), "velkor.remote_desktop.v1",
       "1 viewport_width uint32; 2 viewport_height uint32; 3 pinned_display_width uint32; "
       "4 pinned_display_height uint32"},
      {rd::ClipboardReadRequest::descriptor(), "velkor.remote_desktop.v1", "1 max_bytes uint32"},
      {rd::Action::descriptor(), "velkor.remote_desktop.v1",
       "1 type_text TypeTextAction in kind; 2 key_chord KeyChordAction in kind; 3 click ClickAction in kind; "
       "4 mouse_move MouseMoveAction in kind; 5 scroll ScrollAction in kind; 6 drag DragAction in kind; "
       "7 set_clipboard SetClipboardAction in kind"},
      {rd::TypeTextAction::descriptor(), "velkor.remote_desktop.v1", "1 text string"},
      {rd::KeyChordAction::descriptor(), "velkor.remote_desktop.v1",
       "1 chord repeated string; 2 repeat uint32"},
      {rd::ClickAction::descriptor(), "velkor.remote_desktop.v1",
       "1 button MouseButton; 2 count uint32; 3 coordinate Coordinate; 4 modifiers repeated string"},
      {rd::MouseMoveAction::descriptor(), "velkor.remote_desktop.v1", "1 coordinate Coordinate"},
      {rd::ScrollAction::descriptor(), "velkor.remote_desktop.v1",
       "1 coordinate Coordinate; 2 direction ScrollDirection; 3 amount uint32"},
      {rd::DragAction::descriptor(), "velkor.remote_desktop.v1",
       "1 path repeated Coordinate; 2 modifiers repeated string"},
      {rd::SetClipboardAction::descriptor(), "velkor.remote_desktop.v1", "1 text string"},
      {rd::Coordinate::descriptor(), "velkor.remote_desktop.v1", "1 x uint32; 2 y uint32"},
  };
  // Comparing the complete text means that an added or removed field fails just as a changed one
  // does. Extending a message therefore always involves its row, even when the change is
  // compatible on the wire.
  for (const auto& c : cases) {
    EXPECT_EQ(c.message->file()->package(), c.package) << c.message->name();
    EXPECT_EQ(describe(*c.message), c.fields) << c.message->name();
  }
  // Zero is Unspecified in these three enumerations, so a field that was left out can be told from
  // a chosen value. Giving format 3 or button 4 a name would also undercut the request-plane test
  // that uses them as numbers without one.
  EXPECT_EQ(describe(*rd::ScreenshotFormat_descriptor()), "0 Unspecified; 1 Jpeg; 2 Png");
  EXPECT_EQ(describe(*rd::MouseButton_descriptor()), "0 Unspecified; 1 Left; 2 Right; 3 Middle");
  EXPECT_EQ(describe(*rd::ScrollDirection_descriptor()), "0 Unspecified; 1 Up; 2 Down; 3 Left; 4 Right");
}

// The error is a member of the same oneof as the results, so a reply carries either a result or an
// error. A failure of a single action is reported inside ActReply instead, where ActionResult
// holds its own RequestError.
TEST(Schema, RequestPlaneRepliesMatchTheirTables) {
  // A verb and its result do not always share a tag: display_size is 4 in the request and 3 in the
  // reply, and screenshot is 5 there and 4 here. Tag 5 is the error in a reply, so tags must not
  // be copied from one table to the other.
  const MessageCase cases[] = {
      {rd::RequestReply::descriptor(), "velkor.remote_desktop.v1",
       "1 protocol_version uint32; 2 request_id string; 3 display_size DisplaySizeReply in result; "
       "4 screenshot ScreenshotReply in result; 5 error RequestError in result; 6 act ActReply in result; "
       "7 cursor_position CursorPositionReply in result; 8 clipboard_read ClipboardReadReply in result"},
      {rd::DisplaySizeReply::descriptor(), "velkor.remote_desktop.v1",
       "1 width uint32; 2 height uint32; 3 available bool"},
      {rd::ScreenshotReply::descriptor(), "velkor.remote_desktop.v1",
       "1 data bytes; 2 width uint32; 3 height uint32; 4 captured_at_unix_ms uint64; 5 source_width uint32; "
       "6 source_height uint32"},
      {rd::RequestError::descriptor(), "velkor.remote_desktop.v1", "1 code string; 2 message string"},
      {rd::ActReply::descriptor(), "velkor.remote_desktop.v1",
       "1 results repeated ActionResult; 2 display_width uint32; 3 display_height uint32"},
      {rd::ActionResult::descriptor(), "velkor.remote_desktop.v1",
       "1 status ActionStatus; 2 error RequestError"},
      {rd::CursorPositionReply::descriptor(), "velkor.remote_desktop.v1",
       "1 x uint32; 2 y uint32; 3 display_width uint32; 4 display_height uint32"},
      {rd::ClipboardReadReply::descriptor(), "velkor.remote_desktop.v1", "1 text string"},
  };
  // describe() has an overload for messages and one for enumerations; the dereferenced descriptor
  // type picks the one that is used. A difference prints both full texts, and the first differing
  // entry names the tag involved.
  for (const auto& c : cases) {
    EXPECT_EQ(c.message->file()->package(), c.package) << c.message->name();
    EXPECT_EQ(describe(*c.message), c.fields) << c.message->name();
  }
  // The byte table for act results relies on these numbers: Done, Failed and NotRun appear there
  // as 08 01, 08 02 and 08 03.
  EXPECT_EQ(describe(*rd::ActionStatus_descriptor()), "0 Unspecified; 1 Done; 2 Failed; 3 NotRun");
}

// InputEvent has no entry for tag 5, so a field placed there would fail its row. release_all is a
// plain bool inside the oneof, which gives it presence: setting it to false still selects it and
// is written.
TEST(Schema, InputAndClipboardMessagesMatchTheirTables) {
  // In ClipboardData the text and the image exclude each other, while sequence and the two paste
  // flags lie outside the oneof and can go with either. Pointer moves and scrolls are int32, so
  // they can be negative, at the cost of ten bytes for such a value.
  const MessageCase cases[] = {
      {rd::InputEvent::descriptor(), "velkor.remote_desktop.v1",
       "1 keyboard KeyboardEvent in input; 2 mouse_move MouseMoveEvent in input; 3 mouse_key MouseKeyEvent "
       "in input; "
       "4 mouse_scroll MouseScrollEvent in input; 6 release_all bool in input"},
      {rd::KeyboardEvent::descriptor(), "velkor.remote_desktop.v1",
       "1 code string; 2 key string; 3 location uint32; 4 shift_key bool; 5 ctrl_key bool; 6 alt_key bool; "
       "7 meta_key bool; 8 event_type string; 9 repeat bool"},
      {rd::MouseMoveEvent::descriptor(), "velkor.remote_desktop.v1", "1 x int32; 2 y int32"},
      {rd::MouseKeyEvent::descriptor(), "velkor.remote_desktop.v1",
       "1 key uint32; 2 event_type ButtonDirection"},
      {rd::MouseScrollEvent::descriptor(), "velkor.remote_desktop.v1", "1 x int32; 2 y int32"},
      {rd::ClipboardData::descriptor(), "velkor.remote_desktop.v1",
       "1 sequence uint64; 2 text ClipboardText in content; 3 image ClipboardImage in content; 4 paste bool; "
       "5 paste_shift bool"},
      {rd::ClipboardText::descriptor(), "velkor.remote_desktop.v1", "1 plain string; 2 html string"},
      {rd::ClipboardImage::descriptor(), "velkor.remote_desktop.v1",
       "1 data bytes; 2 width uint32; 3 height uint32"},
  };
  // The loop is written out in each test, so a failure is reported under the group of messages it
  // belongs to. The rows are independent of each other and their order has no effect.
  for (const auto& c : cases) {
    EXPECT_EQ(c.message->file()->package(), c.package) << c.message->name();
    EXPECT_EQ(describe(*c.message), c.fields) << c.message->name();
  }
  // As with the other enumerations, an event_type left out of a MouseKeyEvent reads as
  // Unspecified, not as Press.
  EXPECT_EQ(describe(*rd::ButtonDirection_descriptor()), "0 Unspecified; 1 Press; 2 Release");
}

}  // namespace
}  // namespace velkor::proto
