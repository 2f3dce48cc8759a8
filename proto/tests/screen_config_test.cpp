// ScreenConf, EncoderConf and the per-encoder settings: their bytes, their decoding rules, their debug
// rendering and the table of encoder members.

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "proto/debug_string.h"
#include "proto/decode.h"
#include "proto/encoder_conf.h"
#include "wire.h"

namespace velkor::proto {
namespace {

using namespace velkor::proto::testing;
namespace rd = remote_desktop::v1;

// A decode error marks the test as failed but does not stop it: the caller then gets a default
// message. Tests that go on to use a oneof member assert which one is set first, since reading an
// unset member would just give defaults.
template <class Message>
Message decoded_as(const Bytes& bytes) {
  auto result = decode<Message>(bytes, kMaxNatsPayload);
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return result.value_or(Message{});
}

rd::ScreenConf screen(std::uint32_t index, std::uint32_t rate) {
  rd::ScreenConf conf;
  conf.set_index(index);
  conf.set_rate(rate);
  return conf;
}

// Plain proto3 fields have no presence, so zero and absent are the same on the wire. This holds in
// both directions: no bytes give zeros, and zeros give no bytes.
TEST(ScreenConfig, EmptyInputDecodesToDefaultsAndDefaultsEncodeToNothing) {
  const auto conf = decoded_as<rd::ScreenConf>({});
  EXPECT_EQ(conf.index(), 0u);
  EXPECT_EQ(conf.rate(), 0u);
  EXPECT_TRUE(encode(conf).empty());

  const auto encoder = decoded_as<rd::EncoderConf>({});
  EXPECT_EQ(encoder.bitrate(), 0u);
  EXPECT_EQ(encoder.codec(), rd::CODEC_UNSPECIFIED);
  EXPECT_EQ(encoder.encoder_case(), rd::EncoderConf::ENCODER_NOT_SET);
  EXPECT_TRUE(encode(encoder).empty());
}

// Each encoding reads back to a message that encodes to the same bytes.
TEST(ScreenConfig, EncodingsMatchTheirWireBytesAndReadBack) {
  // The message is held through the protobuf base class so that screen, encoder and settings
  // messages fit in one table.
  struct Case {
    const char* name;
    std::shared_ptr<google::protobuf::Message> message;
    const char* bytes;
  };
  // The generic lambda lets a row fill in its EncoderConf in place; the returned shared_ptr
  // converts to the base type in Case.
  auto encoder = [](auto build) {
    auto conf = std::make_shared<rd::EncoderConf>();
    build(*conf);
    return conf;
  };
  const Case cases[] = {
      {"screen 1 at 60", std::make_shared<rd::ScreenConf>(screen(1, 60)), "08 01 10 3C"},
      {"screen 0 at 30", std::make_shared<rd::ScreenConf>(screen(0, 30)), "10 1E"},
      // The generated encoder writes fields in ascending tag order, so codec (9) precedes vp9 (12).
      {"all-default vp9 member", encoder([](rd::EncoderConf& c) {
         // 30000 is 48 + 106 * 128 + 1 * 16384, so its varint is B0 EA 01. The empty vp9 member
         // still takes two bytes, 62 00, and that is what selects it.
         c.set_bitrate(30000);
         c.mutable_vp9();
         c.set_codec(rd::CODEC_VP9);
       }),
       "08 B0 EA 01 48 03 62 00"},
      {"all-default av1enc member", encoder([](rd::EncoderConf& c) {
         // Here the member comes before the codec, because av1enc is tag 8 and codec is tag 9.
         c.set_bitrate(1);
         c.mutable_av1enc();
         c.set_codec(rd::CODEC_AV1);
       }),
       "08 01 42 00 48 02"},
      {"member keys", encoder([](rd::EncoderConf& c) { c.mutable_nvh264(); }), "12 00"},
      {"openh264 key", encoder([](rd::EncoderConf& c) { c.mutable_openh264(); }), "22 00"},
      {"vtenc_h264 key", encoder([](rd::EncoderConf& c) { c.mutable_vtenc_h264(); }), "2A 00"},
      {"mfh264 key", encoder([](rd::EncoderConf& c) { c.mutable_mfh264(); }), "32 00"},
      {"vah264 key", encoder([](rd::EncoderConf& c) { c.mutable_vah264(); }), "52 00"},
      {"vah264lp key", encoder([](rd::EncoderConf& c) { c.mutable_vah264lp(); }), "5A 00"},
      {"codec without a name", encoder([](rd::EncoderConf& c) { c.set_codec(static_cast<rd::Codec>(7)); }),
       "48 07"},
      {"negative codec", encoder([](rd::EncoderConf& c) { c.set_codec(static_cast<rd::Codec>(-1)); }),
       "48 FF FF FF FF FF FF FF FF FF 01"},
      {"negative gop_size takes ten bytes",
       [] {
         // A negative int32 is sign-extended to 64 bits before it is written as a varint; at 7
         // bits a byte that is nine FF bytes and a final 01.
         auto m = std::make_shared<rd::Mfh264encEncoderConf>();
         m->set_gop_size(-1);
         return m;
       }(),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"tag 16 takes a two-byte key",
       [] {
         // A key is the tag shifted left by 3 plus the wire type. Tag 16 gives 128, which no
         // longer fits in 7 bits and becomes 80 01; tag 22 gives 176, or B0 01.
         auto m = std::make_shared<rd::Nvh264encEncoderConf>();
         m->set_spatial_aq(true);
         m->set_zerolatency(true);
         return m;
       }(),
       "80 01 01 B0 01 01"},
      {"quality 0.0 is left out",
       [] {
         auto m = std::make_shared<rd::VtencH264EncoderConf>();
         m->set_quality(0.0);
         return m;
       }(),
       ""},
      {"quality NaN is written",
       [] {
         // NaN is not the default, so it must be written: key 39, then the eight bytes of the
         // double with the lowest first. Comparing hex also avoids the problem that NaN never
         // equals itself.
         auto m = std::make_shared<rd::VtencH264EncoderConf>();
         m->set_quality(std::numeric_limits<double>::quiet_NaN());
         return m;
       }(),
       "39 00 00 00 00 00 00 F8 7F"},
      {"vp9 deadline and strings",
       [] {
         // 1 << 33 does not fit in 32 bits, so this row proves the field is 64 bits wide. Its
         // varint is four 80 bytes for the 28 low zero bits, then 20 for bit 5 of the next group.
         auto m = std::make_shared<rd::Vp9encEncoderConf>();
         m->set_deadline(1);
         m->set_end_usage("cbr");
         m->set_min_force_key_unit_interval(std::uint64_t{1} << 33);
         return m;
       }(),
       "08 01 12 03 63 62 72 78 80 80 80 80 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded_hex(*c.message), c.bytes);
    // New() makes an empty message of the same concrete type and hands over ownership. Decoding
    // starts from the table's bytes, not from the encoder's output, so the two directions are
    // checked separately.
    std::unique_ptr<google::protobuf::Message> back(c.message->New());
    const auto error = decode_into(*back, hex(c.bytes), kMaxNatsPayload);
    ASSERT_FALSE(error.has_value()) << error->text();
    EXPECT_EQ(encoded_hex(*back), c.bytes);
  }
}

// Field order on the wire is free: codec (48 03) after vp9 (62 00) must read the same as the
// ascending order the encoder writes.
TEST(ScreenConfig, MemberWrittenBeforeCodecReadsTheSame) {
  const auto conf = decoded_as<rd::EncoderConf>(hex("08 B0 EA 01 62 00 48 03"));
  EXPECT_EQ(conf.bitrate(), 30000u);
  EXPECT_EQ(conf.codec(), rd::CODEC_VP9);
  EXPECT_EQ(conf.encoder_case(), rd::EncoderConf::kVp9);
}

TEST(ScreenConfig, CodecWithoutANameIsKeptAndRendersAsItsNumber) {
  const auto conf = decoded_as<rd::EncoderConf>(hex("48 07"));
  EXPECT_EQ(static_cast<int>(conf.codec()), 7);
  EXPECT_EQ(debug_string(conf), "EncoderConf { bitrate: 0, codec: 7, encoder: None }");
  EXPECT_EQ(encoded_hex(conf), "48 07");
}

TEST(ScreenConfig, Vah264lpIsItsOwnMemberWithTheVah264Settings) {
  const auto conf = decoded_as<rd::EncoderConf>(hex("5A 02 08 01"));
  ASSERT_EQ(conf.encoder_case(), rd::EncoderConf::kVah264Lp);
  EXPECT_TRUE(conf.vah264lp().aud());
  // The member name and the type name differ here, since vah264lp reuses the vah264 settings type.
  // Just the start is compared, because the remaining settings follow it.
  EXPECT_TRUE(
      debug_string(conf).starts_with("EncoderConf { bitrate: 0, codec: Unspecified, encoder: "
                                     "Some(Vah264lp(Vah264encEncoderConf { aud: true, "))
      << debug_string(conf);
  EXPECT_EQ(encoded_hex(conf), "5A 02 08 01");

  // The first member sets aud and the second is empty. Although both have the same type, a
  // different tag replaces instead of merging, so aud must be false again.
  const auto later = decoded_as<rd::EncoderConf>(hex("52 02 08 01 5A 00"));
  EXPECT_EQ(later.encoder_case(), rd::EncoderConf::kVah264Lp);
  EXPECT_FALSE(later.vah264lp().aud());
}

TEST(ScreenConfig, ALaterMemberReplacesAnotherAndMergesIntoTheSame) {
  const auto replaced = decoded_as<rd::EncoderConf>(cat({field(2, number(2, 1)), field(12, number(1, 5))}));
  ASSERT_EQ(replaced.encoder_case(), rd::EncoderConf::kVp9);
  EXPECT_EQ(replaced.vp9().deadline(), 5);

  // Two occurrences of the same tag merge field by field: deadline 5 survives from the first,
  // cpu_used 8 is added by the second, and end_usage, set in both, takes the later "vbr".
  const auto merged =
      decoded_as<rd::EncoderConf>(cat({field(12, cat({number(1, 5), field(2, text("cbr"))})),
                                       field(12, cat({number(3, 8), field(2, text("vbr"))}))}));
  ASSERT_EQ(merged.encoder_case(), rd::EncoderConf::kVp9);
  EXPECT_EQ(merged.vp9().deadline(), 5);
  EXPECT_EQ(merged.vp9().cpu_used(), 8);
  EXPECT_EQ(merged.vp9().end_usage(), "vbr");
}

TEST(ScreenConfig, WideVarintsKeepTheirLow32BitsAndAnyNonzeroBoolIsTrue) {
  const auto conf = decoded_as<rd::ScreenConf>(number(1, 0x1'0000'0005));
  EXPECT_EQ(conf.index(), 5u);

  // 0x1'FFFF'FFFF loses its top bit and leaves 32 ones, which is -1 as an int32. Encoding then
  // normalises both values: the bool 2 becomes 01 and -1 takes the full ten bytes.
  const auto nvh264 = decoded_as<rd::Nvh264encEncoderConf>(cat({number(2, 2), number(5, 0x1'FFFF'FFFF)}));
  EXPECT_TRUE(nvh264.aud());
  EXPECT_EQ(nvh264.gop_size(), -1);
  EXPECT_EQ(encoded_hex(nvh264), "10 01 28 FF FF FF FF FF FF FF FF FF 01");
}

TEST(ScreenConfig, DebugRenderingFollowsDeclarationOrderInBothLayouts) {
  EXPECT_EQ(debug_string(screen(1, 60)), "ScreenConf { index: 1, rate: 60 }");

  rd::VtencH264EncoderConf vtenc;
  vtenc.set_max_keyframe_interval(-1);
  vtenc.set_quality(1.0);
  // The value contains quotes, a backslash and a newline, the characters that must be escaped in
  // the rendering. The expected text looks doubled because it is itself a C++ literal.
  vtenc.set_rate_control("say \"abr\"\\\n");
  vtenc.set_realtime(true);
  EXPECT_EQ(debug_string(vtenc),
            "VtencH264EncoderConf { allow_frame_reordering: false, data_rate_limits: \"\", "
            "max_keyframe_interval: -1, "
            "max_keyframe_interval_duration: 0, min_force_key_unit_interval: 0, qos: false, quality: 1.0, "
            "rate_control: \"say \\\"abr\\\"\\\\\\n\", realtime: true }");

  rd::EncoderConf conf;
  conf.set_bitrate(2000);
  conf.set_codec(rd::CODEC_H264);
  conf.mutable_mfh264()->set_rc_mode("cbr");
  // Declaration order puts codec ahead of the encoder member although its tag, 9, is higher than
  // mfh264's 6. In this layout each nested level indents by four spaces, entries end in a comma,
  // and no newline follows the last brace.
  EXPECT_EQ(debug_string(conf, Layout::kMultiLine),
            "EncoderConf {\n"
            "    bitrate: 2000,\n"
            "    codec: H264,\n"
            "    encoder: Some(\n"
            "        Mfh264(\n"
            "            Mfh264encEncoderConf {\n"
            "                cabac: false,\n"
            "                gop_size: 0,\n"
            "                low_latency: false,\n"
            "                max_bitrate: 0,\n"
            "                max_qp: 0,\n"
            "                min_force_key_unit_interval: 0,\n"
            "                min_qp: 0,\n"
            "                qp_b: 0,\n"
            "                qp_i: 0,\n"
            "                qp_p: 0,\n"
            "                quality_vs_speed: 0,\n"
            "                rc_mode: \"cbr\",\n"
            "                ref: 0,\n"
            "                vbv_buffer_size: 0,\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            "}");
}

TEST(ScreenConfig, EachMemberNamesItsElementAndCodec) {
  struct Member {
    EncoderCase member;
    const char* element;
    rd::Codec codec;
  };
  // The table covers the eight members and the unset case, which must give an empty element name
  // and an unspecified codec. A new encoder member needs a row here, since nothing in the loop
  // notices one that is missing.
  const Member members[] = {
      {rd::EncoderConf::kNvh264, "nvautogpuh264enc", rd::CODEC_H264},
      {rd::EncoderConf::kOpenh264, "openh264enc", rd::CODEC_H264},
      {rd::EncoderConf::kVtencH264, "vtenc_h264", rd::CODEC_H264},
      {rd::EncoderConf::kMfh264, "mfh264enc", rd::CODEC_H264},
      {rd::EncoderConf::kAv1Enc, "av1enc", rd::CODEC_AV1},
      {rd::EncoderConf::kVah264, "vah264enc", rd::CODEC_H264},
      {rd::EncoderConf::kVah264Lp, "vah264lpenc", rd::CODEC_H264},
      {rd::EncoderConf::kVp9, "vp9enc", rd::CODEC_VP9},
      {rd::EncoderConf::ENCODER_NOT_SET, "", rd::CODEC_UNSPECIFIED},
  };
  for (const auto& m : members) {
    EXPECT_EQ(encoder_element(m.member), m.element);
    EXPECT_EQ(encoder_codec(m.member), m.codec) << m.element;
  }
  // Underscores in a field name become hyphens, and a name without any is returned unchanged.
  EXPECT_EQ(element_property_name("min_force_key_unit_interval"), "min-force-key-unit-interval");
  EXPECT_EQ(element_property_name("ref"), "ref");
}

}  // namespace
}  // namespace velkor::proto
