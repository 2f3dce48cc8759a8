// The session signaling messages: what the four viewer messages decode to, the bytes of the create
// reply, the refusal and acceptance shapes, and the rendering the message handler logs.

#include <gtest/gtest.h>

#include "proto/debug_string.h"
#include "proto/decode.h"
#include "proto/session_create.h"
#include "wire.h"

namespace velkor::proto {
namespace {

using namespace velkor::proto::testing;
namespace rd = remote_desktop::v1;
namespace ss = session::v1;

// A zero-length payload is valid protobuf, so each decoder has to succeed and give default values
// instead of an error. No oneof member is selected, and credentials_name answers an empty string
// for that state.
TEST(Session, EmptyPayloadsDecodeToEmptyMessages) {
  EXPECT_EQ(decoded(decode_session_message({})).msg_case(), ss::SessionMessage::MSG_NOT_SET);
  const auto create = decoded(decode_session_create_request({}));
  EXPECT_EQ(create.credentials_case(), ss::SessionCreateRequest::CREDENTIALS_NOT_SET);
  EXPECT_EQ(credentials_name(create), "");
  EXPECT_EQ(decoded(decode_session_start_request({})).session_id(), "");
  EXPECT_EQ(decoded(decode_session_delete_request({})).session_id(), "");
}

// All three URLs sit inside one field 4 body, so they must arrive as one server with three
// addresses in wire order, not as three servers.
TEST(Session, CreateRequestKeepsIceServersAndNamesItsCredentials) {
  const auto request = decoded(
      decode_session_create_request(cat({field(1, text("ada")), field(5, text("grant.jwt")),
                                         field(4, cat({field(1, text("stun:a")), field(1, text("turn:b")),
                                                       field(1, text("turns:c")), field(3, text(""))}))})));
  EXPECT_EQ(request.username(), "ada");
  EXPECT_EQ(request.session_grant(), "grant.jwt");
  ASSERT_EQ(request.ice_servers_size(), 1);
  const auto& server = request.ice_servers(0);
  ASSERT_EQ(server.urls_size(), 3);
  EXPECT_EQ(server.urls(0), "stun:a");
  EXPECT_EQ(server.urls(1), "turn:b");
  EXPECT_EQ(server.urls(2), "turns:c");
  // Presence is explicit for these strings. Field 2 was not sent, so there is no username; field 3
  // was sent with length zero, so there is a credential that happens to be empty.
  EXPECT_FALSE(server.has_username());
  EXPECT_TRUE(server.has_credential());

  struct Credentials {
    Bytes input;
    const char* name;
  };
  // Each row sends a bare credentials member with no username. In the last row tag 5 comes before
  // tag 2, which shows that position on the wire decides and not the tag number.
  const Credentials cases[] = {
      {field(2, text("c")), "AccessCode"},
      {field(3, text("t")), "BearerToken"},
      {field(5, text("g")), "SessionGrant"},
      {cat({field(5, text("g")), field(2, text("c"))}), "AccessCode"},  // the later member wins
  };
  for (const auto& c : cases)
    EXPECT_EQ(credentials_name(decoded(decode_session_create_request(c.input))), c.name);
}

TEST(Session, StartAndDeleteRequestsReadTheirFields) {
  // The reconnect flag travels as a varint, so number(3, 1) reads back as true. The offer's CR LF
  // must come through unchanged.
  const auto start = decoded(
      decode_session_start_request(cat({field(1, text("s1")), field(2, text("v=0\r\n")), number(3, 1)})));
  EXPECT_EQ(start.session_id(), "s1");
  EXPECT_EQ(start.offer(), "v=0\r\n");
  EXPECT_TRUE(start.reconnect());
  EXPECT_EQ(decoded(decode_session_delete_request(field(1, text("s1")))).session_id(), "s1");
}

// Both halves follow protobuf's oneof rules on the wire: a different member discards what came
// before it, while a repeat of the same message member is merged field by field.
TEST(Session, ALaterMemberReplacesAnEarlierOneAndTheSameMemberMerges) {
  const auto message = decoded(
      decode_session_message(cat({field(1, field(1, text("a"))),
                                  field(3, cat({field(1, text("b")), number(2, 800), number(3, 600)}))})));
  // Field 1 selected configure_screen with session "a", then field 3 selected set_viewport.
  // Nothing of the first may leak into the second, hence session "b".
  ASSERT_EQ(message.msg_case(), ss::SessionMessage::kSetViewport);
  EXPECT_EQ(message.set_viewport().session_id(), "b");
  EXPECT_EQ(message.set_viewport().width(), 800u);
  EXPECT_EQ(message.set_viewport().height(), 600u);

  // encoder_conf (field 4) comes twice within one configure_screen. The first copy brings bitrate
  // 100 and deadline 5, the second codec 3 and cpu_used 8. Merging reaches the nested field 12
  // too, so both vp9 values survive; plain replacement would lose the bitrate and the deadline.
  const auto configure = decoded(
      decode_session_message(field(1, cat({field(4, cat({number(1, 100), field(12, number(1, 5))})),
                                           field(4, cat({number(9, 3), field(12, number(3, 8))}))}))));
  ASSERT_EQ(configure.configure_screen().config_case(), ss::ConfigureScreen::kEncoderConf);
  const auto& conf = configure.configure_screen().encoder_conf();
  EXPECT_EQ(conf.bitrate(), 100u);
  EXPECT_EQ(conf.codec(), rd::CODEC_VP9);
  EXPECT_EQ(conf.vp9().deadline(), 5);
  EXPECT_EQ(conf.vp9().cpu_used(), 8);
}

// Re-encoding is checked as well as decoding, because the difference between an empty candidate
// and none must also survive being written out again.
TEST(Session, RemoteIceTellsAnEmptyCandidateFromNone) {
  const auto empty = decoded(decode_session_message(field(2, field(2, {}))));
  ASSERT_EQ(empty.msg_case(), ss::SessionMessage::kIce);
  EXPECT_TRUE(empty.ice().has_ice());
  // 12 is the key (2 << 3) | 2 and 00 the length. The unset session_id writes nothing, yet the
  // empty candidate is written since it is present.
  EXPECT_EQ(encoded_hex(empty.ice()), "12 00");

  const auto absent = decoded(decode_session_message(field(2, field(1, text("s")))));
  EXPECT_FALSE(absent.ice().has_ice());
  EXPECT_EQ(encoded_hex(absent.ice()), "0A 01 73");
}

TEST(Session, ARefusalEncodesItsTextAndCodeAlone) {
  // 4A is (9 << 3) | 2, 18 is the text's length of 24 bytes, 50 is 10 << 3 and 04 is the error
  // code. Fields left at their defaults, such as the session id and accepted, add no bytes.
  EXPECT_EQ(encoded_hex(refusal(ss::SESSION_CREATE_ERROR_NO_RESPONSE, kHostDidNotRespondText)),
            "4A 18 " + to_hex(text("the host did not respond")) + " 50 04");

  struct Case {
    ss::SessionCreateError code;
    std::string text;
  };
  const Case cases[] = {
      {ss::SESSION_CREATE_ERROR_REJECTED, std::string(kInvalidCredentialsText)},
      {ss::SESSION_CREATE_ERROR_REJECTED, bad_request_text("expected session grant credentials")},
      {ss::SESSION_CREATE_ERROR_UNAVAILABLE, std::string(kAuthenticationUnavailableText)},
      {ss::SESSION_CREATE_ERROR_UNAVAILABLE, std::string(kEncoderChangePendingText)},
      {ss::SESSION_CREATE_ERROR_DECLINED, std::string(kHostDeclinedText)},
  };
  // The expected bytes are built from the same text as the reply, so this loop checks only the
  // framing and the code, not the wording.
  for (const auto& c : cases) {
    EXPECT_EQ(encoded_hex(refusal(c.code, c.text)),
              to_hex(cat({field(9, text(c.text)), number(10, c.code)})));
  }
  // Literals pin the wording here, since a changed constant would change both sides of the loop
  // above and still pass.
  EXPECT_EQ(bad_request_text("x"), "bad request: x");
  EXPECT_EQ(kInvalidCredentialsText, "invalid credentials");
  EXPECT_EQ(kAuthenticationUnavailableText, "authentication service unavailable");
  EXPECT_EQ(kEncoderChangePendingText, "an encoder change has not finished; try again");
  EXPECT_EQ(kHostDeclinedText, "the host declined the session");
}

// Builds the reply that the next test compares byte for byte, so any change here needs the same
// change in its expected bytes. Some values are set out of order on purpose of the check: display
// 1 is inserted before display 0, and the encoder's codec (field 9) is set after vp9 (field 12).
ss::SessionCreateResponse acceptance() {
  ss::SessionCreateResponse response;
  response.set_session_id("s1");
  (*response.mutable_displays())[1] = display_modes(1280, 1024);
  (*response.mutable_displays())[0] = display_modes(1920, 1080);
  response.mutable_screen();  // monitor 0 at rate 0 is still written
  auto& encoder = *response.add_encoders();
  encoder.set_bitrate(8000);
  encoder.mutable_vp9()->set_deadline(1);
  encoder.set_codec(rd::CODEC_VP9);
  // Zero is the default here and leaves no bytes; the expected encoding has no entry for it.
  response.set_encoder_index(0);
  auto& primary = *response.add_monitors();
  primary.set_primary(true);
  primary.set_width(1920);
  primary.set_height(1080);
  auto& left = *response.add_monitors();
  left.set_width(1280);
  left.set_height(1024);
  // A negative offset places this monitor to the left of the primary one and exercises the longest
  // varint form.
  left.set_x(-1280);
  left.set_index(1);
  auto& server = *response.add_ice_servers();
  server.add_urls("stun:stun.example.net:3478");
  // Setting an empty string still marks the username as present, so it is written as a key with
  // length zero.
  server.set_username("");
  response.set_platform("linux");
  response.set_accepted(true);
  return response;
}

// Compares the encoder's output with bytes assembled by hand, then decodes them and encodes again.
// The order is fixed by tags and map keys, not by the order in which acceptance() set the values.
TEST(Session, AnAcceptanceEncodesInTagOrderAndReadsBack) {
  const auto response = acceptance();
  const Bytes bytes = encode(response);

  // A map travels as repeated entries with the key in field 1 and the value in field 2. Entries
  // are expected in ascending key order, and a zero key is written out as number(1, 0), unlike an
  // ordinary field holding zero. The framerates inside each value follow the same rules.
  const Bytes displays =
      cat({field(2, cat({number(1, 0), field(2, cat({number(1, 1920), number(2, 1080),
                                                     field(3, cat({number(1, 0), number(2, 30)})),
                                                     field(3, cat({number(1, 1), number(2, 60)}))}))})),
           field(2, cat({number(1, 1), field(2, cat({number(1, 1280), number(2, 1024),
                                                     field(3, cat({number(1, 0), number(2, 30)})),
                                                     field(3, cat({number(1, 1), number(2, 60)}))}))}))});
  // Protobuf sign-extends a negative int32 to 64 bits before writing it, so the cast goes through
  // std::int64_t. The primary flag is false and therefore absent, which is why the body starts at
  // field 2.
  const Bytes left_monitor =
      field(6, cat({number(2, 1280), number(3, 1024),
                    number(4, static_cast<std::uint64_t>(std::int64_t{-1280})), number(6, 1)}));
  // In the encoder's hex, 08 C0 3E is bitrate 8000 (0x40 + 62 * 128), 48 03 is the codec and 62 02
  // 08 01 is vp9 with deadline 1. The empty field 3 is the screen, present with nothing in it.
  const Bytes expected =
      cat({field(1, text("s1")), displays, field(3, {}), field(4, hex("08 C0 3E 48 03 62 02 08 01")),
           field(6, cat({number(1, 1), number(2, 1920), number(3, 1080)})), left_monitor,
           field(8, cat({field(1, text("stun:stun.example.net:3478")), field(2, {})})),
           field(11, text("linux")), number(12, 1)});
  EXPECT_EQ(to_hex(bytes), to_hex(expected));
  // 64 significant bits at seven per byte need ten bytes.
  EXPECT_EQ(varint(static_cast<std::uint64_t>(std::int64_t{-1280})).size(), 10u);

  // The ASSERT must come before the checks below, which dereference the result.
  const auto back = decode<ss::SessionCreateResponse>(bytes, kMaxNatsPayload);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->monitors(1).x(), -1280);
  EXPECT_EQ(back->displays().at(1).framerates().at(1), 60u);
  EXPECT_TRUE(back->has_screen());
  // A second encoding catches the loss of any field that the checks above don't name.
  EXPECT_EQ(to_hex(encode(*back)), to_hex(bytes));

  // Readers accept a map entry whose zero key or empty value is left out.
  const auto compact = decode<ss::SessionCreateResponse>(field(2, field(2, number(1, 640))), kMaxNatsPayload);
  ASSERT_TRUE(compact.has_value()) << compact.error().text();
  // The entry holds only a value, 12 03 08 80 05, so its key falls back to 0 and the display is
  // found there.
  EXPECT_EQ(compact->displays().at(0).width(), 640u);
}

// Empty repeated fields and maps leave no trace on the wire. What remains is the session id (0A),
// the screen with rate 30 (1A 02 10 1E), the platform (5A) and accepted (60 01).
TEST(Session, AnAcceptanceWithoutMonitorsCarriesEmptyLists) {
  ss::SessionCreateResponse response;
  response.set_session_id("s1");
  response.mutable_screen()->set_rate(30);
  response.set_platform("linux");
  response.set_accepted(true);
  EXPECT_EQ(encoded_hex(response), "0A 02 73 31 1A 02 10 1E 5A 05 6C 69 6E 75 78 60 01");
}

TEST(Session, DisplayModesOffer30And60FramesPerSecond) {
  const auto modes = display_modes(3840, 1080);
  EXPECT_EQ(modes.width(), 3840u);
  EXPECT_EQ(modes.height(), 1080u);
  // The size is asserted first because at() on a missing key would abort the whole test program.
  ASSERT_EQ(modes.framerates_size(), 2u);
  EXPECT_EQ(modes.framerates().at(0), 30u);
  EXPECT_EQ(modes.framerates().at(1), 60u);
}

// One message object is reused to show that switching a oneof member changes the rendering and
// leaves nothing of the former member behind.
TEST(Session, SessionMessagesRenderWithMemberNames) {
  ss::SessionMessage message;
  EXPECT_EQ(debug_string(message), "SessionMessage { msg: None }");

  auto& configure = *message.mutable_configure_screen();
  configure.set_session_id("s1");
  configure.set_change_monitor(2);
  EXPECT_EQ(debug_string(message),
            "SessionMessage { msg: Some(ConfigureScreen(ConfigureScreen { session_id: \"s1\", config: "
            "Some(ChangeMonitor(2)) })) }");
  // Replaces change_monitor in the same oneof, while session_id lies outside it and stays.
  configure.set_set_framerate(60);
  EXPECT_EQ(debug_string(configure),
            "ConfigureScreen { session_id: \"s1\", config: Some(SetFramerate(60)) }");

  // Selecting ice destroys the configure_screen member, so the configure reference must not be
  // used from here on.
  auto& ice = *message.mutable_ice();
  ice.set_session_id("s1");
  EXPECT_EQ(debug_string(message),
            "SessionMessage { msg: Some(Ice(RemoteIce { session_id: \"s1\", ice: None })) }");
  // The candidate is itself JSON text, so each of its quotes must be rendered with a backslash;
  // the literal below escapes both once more for C++.
  ice.set_ice("{\"candidate\":\"\"}");
  EXPECT_EQ(debug_string(ice),
            "RemoteIce { session_id: \"s1\", ice: Some(\"{\\\"candidate\\\":\\\"\\\"}\") }");

  ss::SetViewport viewport;
  viewport.set_session_id("s");
  viewport.set_width(800);
  viewport.set_height(600);
  EXPECT_EQ(debug_string(viewport), "SetViewport { session_id: \"s\", width: 800, height: 600 }");

  ss::SessionMessage screen;
  screen.mutable_configure_screen()->set_session_id("s1");
  screen.mutable_configure_screen()->mutable_screen_conf()->set_index(1);
  screen.mutable_configure_screen()->mutable_screen_conf()->set_rate(60);
  // The multi-line layout indents four spaces per level, gives every Some and member name its own
  // level, and ends each nested item with a comma, but not the outermost brace.
  EXPECT_EQ(debug_string(screen, Layout::kMultiLine),
            "SessionMessage {\n"
            "    msg: Some(\n"
            "        ConfigureScreen(\n"
            "            ConfigureScreen {\n"
            "                session_id: \"s1\",\n"
            "                config: Some(\n"
            "                    ScreenConf(\n"
            "                        ScreenConf {\n"
            "                            index: 1,\n"
            "                            rate: 60,\n"
            "                        },\n"
            "                    ),\n"
            "                ),\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            "}");
}

}  // namespace
}  // namespace velkor::proto
