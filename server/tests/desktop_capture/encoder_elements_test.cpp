/*
 * Builds encoder, parser and caps objects through the desktop capture functions and reads the
 * results back from real GStreamer elements. The parameterised tests turn a preset into a settings
 * list, have an element made from it and compare its properties with that list, while a LogCapture
 * opened before the call collects the error lines that refused values produce. The other tests
 * drive the property setters on a plain queue element, match the settings lists against the
 * protobuf message fields, and check failures, parsers and caps. Both fixtures call gst_init
 * before their first test, because the registry can be searched only after that.
 */
#include "server/desktop_capture/encoder_elements.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/log.h"
#include "desktop_capture/encoder_settings.h"
#include "testing/current_test.h"

namespace velkor::server {
namespace {

// gst_element_factory_find needs a terminated C string, hence the copy of the view. It returns a
// new reference, dropped here at once; finding the factory makes no element.
bool encoder_test_installed(std::string_view factory) {
  GstElementFactory* found = gst_element_factory_find(std::string(factory).c_str());
  if (found == nullptr) return false;
  gst_object_unref(found);
  return true;
}

class EncoderElements : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// One of the software encoders Debian ships (the hardware ones are absent on the test machines);
// skipped, with the reason, where its plug-in is not installed (failed where every component is
// required).
class RealEncoder : public ::testing::TestWithParam<EncoderCase> {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  void SetUp() override {
    if (!encoder_test_installed(factory())) VELKOR_TEST_COMPONENT_MISSING(factory() << " is not installed");
  }
  // The result of encoder_kind is dereferenced unchecked, so a case added to the instantiation
  // below must be known to that lookup.
  std::string_view factory() const { return encoder_kind(GetParam())->factory; }
  EncoderConf preset() const { return encoder_preset(GetParam()); }
};

// True when the element's property holds the value a setting gives it (texts parsed as the setter
// parses them).
bool encoder_element_holds(GstElement* element, const EncoderSetting& setting) {
  // Both values are given the property's own type, so the comparison at the end works whatever C++
  // type the setting carries. A property name the element does not have counts as a mismatch.
  GParamSpec* spec =
      g_object_class_find_property(G_OBJECT_GET_CLASS(element), std::string(setting.property).c_str());
  if (spec == nullptr) return false;
  GValue actual = G_VALUE_INIT;
  g_value_init(&actual, spec->value_type);
  g_object_get_property(G_OBJECT(element), spec->name, &actual);
  GValue wanted = G_VALUE_INIT;
  g_value_init(&wanted, spec->value_type);
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // An enumeration text such as downstream becomes the enum number here, which is the form
        // the element stores.
        if constexpr (std::is_same_v<T, std::string>) {
          gst_value_deserialize(&wanted, value.c_str());
        } else {
          // The branch that matches T fills a GValue of the same width and sign; the transform
          // then converts it to the property's type, as when an unsigned setting meets a gint
          // property.
          GValue given = G_VALUE_INIT;
          if constexpr (std::is_same_v<T, std::uint32_t>)
            g_value_set_uint(g_value_init(&given, G_TYPE_UINT), value);
          if constexpr (std::is_same_v<T, std::int32_t>)
            g_value_set_int(g_value_init(&given, G_TYPE_INT), value);
          if constexpr (std::is_same_v<T, bool>)
            g_value_set_boolean(g_value_init(&given, G_TYPE_BOOLEAN), value);
          if constexpr (std::is_same_v<T, std::uint64_t>)
            g_value_set_uint64(g_value_init(&given, G_TYPE_UINT64), value);
          if constexpr (std::is_same_v<T, std::int64_t>)
            g_value_set_int64(g_value_init(&given, G_TYPE_INT64), value);
          if constexpr (std::is_same_v<T, double>)
            g_value_set_double(g_value_init(&given, G_TYPE_DOUBLE), value);
          g_value_transform(&given, &wanted);
          g_value_unset(&given);
        }
      },
      setting.value);
  // Values that cannot be ordered against each other give GST_VALUE_UNORDERED, which also counts
  // as different.
  const bool same = gst_value_compare(&actual, &wanted) == GST_VALUE_EQUAL;
  g_value_unset(&actual);
  g_value_unset(&wanted);
  return same;
}

// Lines of other levels and targets are dropped, so tests can compare the whole list exactly; an
// empty list means that no setter complained.
std::vector<std::string> encoder_error_lines(const common::LogCapture& capture) {
  std::vector<std::string> texts;
  for (const common::CapturedLogLine& line : capture.lines()) {
    if (line.level == common::LogLevel::kError && line.target == kDesktopCaptureTarget)
      texts.push_back(line.text);
  }
  return texts;
}

// The expectation is computed again from the same preset and bit rate, so changed preset numbers
// need no edit here. The error list catches a refused value even where the element's default
// happens to equal the setting.
TEST_P(RealEncoder, made_element_carries_every_preset_value) {
  common::LogCapture capture;
  std::expected<ElementPtr, CaptureError> element = make_encoder_element(preset(), preset().bitrate());
  ASSERT_TRUE(element) << element.error().text();
  EXPECT_EQ(factory_name_of(element->get()), factory());
  EXPECT_STREQ(GST_OBJECT_NAME(element->get()), "video_encoder");
  // A new GStreamer element starts with a floating reference. If it stayed floating, adding it to
  // a bin would take over the very reference ElementPtr is going to release.
  EXPECT_FALSE(g_object_is_floating(element->get()));
  for (const EncoderSetting& setting : encoder_settings(preset(), preset().bitrate())) {
    EXPECT_TRUE(encoder_element_holds(element->get(), setting)) << setting.property;
  }
  EXPECT_EQ(encoder_error_lines(capture), std::vector<std::string>{});
}

// The expected numbers are written out, since comparing with encoder_settings would repeat the
// conversion under test. openh264enc and vp9enc take bits per second, so 5000 kbit/s becomes
// 5000000, while av1enc gets the kbit/s number unchanged.
TEST_P(RealEncoder, start_bitrate_reaches_the_encoder_in_its_unit) {
  struct Case {
    EncoderCase variant;
    std::string_view property;
    std::uint32_t kbps;
    std::int64_t expected;
  };
  // 5000000 kbit/s is 5000000000 bit/s, more than 32 bits hold. The rate has to stop at
  // 4294967295; wrapping would give 705032704 instead.
  const Case cases[] = {
      {EncoderConf::kOpenh264, "bitrate", 12000, 12000000},
      {EncoderConf::kOpenh264, "bitrate", 5000000, 4294967295},
      {EncoderConf::kVp9, "target-bitrate", 5000, 5000000},
      {EncoderConf::kAv1Enc, "target-bitrate", 2500, 2500},
  };
  for (const Case& c : cases) {
    // A case runs only in the instance of its own encoder, so one encoder may have several rows or
    // a single one.
    if (c.variant != GetParam()) continue;
    SCOPED_TRACE(c.kbps);
    std::expected<ElementPtr, CaptureError> element = make_encoder_element(preset(), c.kbps);
    ASSERT_TRUE(element) << element.error().text();
    GParamSpec* spec =
        g_object_class_find_property(G_OBJECT_GET_CLASS(element->get()), std::string(c.property).c_str());
    ASSERT_NE(spec, nullptr);
    // The property is read in its declared type and then widened to 64 bits, because the encoders
    // differ in signedness: 4294967295 fetched as a gint would show as -1.
    GValue raw = G_VALUE_INIT;
    GValue widened = G_VALUE_INIT;
    g_value_init(&raw, spec->value_type);
    g_value_init(&widened, G_TYPE_INT64);
    g_object_get_property(G_OBJECT(element->get()), spec->name, &raw);
    ASSERT_TRUE(g_value_transform(&raw, &widened));
    EXPECT_EQ(g_value_get_int64(&widened), c.expected);
    g_value_unset(&raw);
  }
}

// One refused value must not cost the whole element. Each row spoils a single setting of a working
// preset, so making the element still succeeds and exactly one error line is expected.
TEST_P(RealEncoder, refused_values_are_logged_and_the_rest_still_applies) {
  struct Case {
    std::string_view name;
    EncoderCase variant;
    // The lambdas capture nothing and so convert to this plain function pointer; they edit a copy
    // of the preset made for the row.
    void (*change)(EncoderConf&);
    std::uint32_t kbps;
    std::string_view refused_property;
    std::string expected_line;
  };
  // In the first row 5000000 kbit/s is held at 4294967295 bit/s, and those 32 bits read as a gint
  // are -1, which is why the log line names -1. The openh264enc bitrate accepts the same rate in
  // the test above. Enumeration texts fail by lookup rather than by range, and an empty text is
  // looked up like any other.
  const Case cases[] = {
      {"bit rate beyond 32 bits", EncoderConf::kVp9, [](EncoderConf&) {}, 5000000, "target-bitrate",
       "encoder vp9enc property 'target-bitrate' rejects -1 as out of its declared range; skipping"},
      {"cpu-used below its range", EncoderConf::kVp9,
       [](EncoderConf& c) { c.mutable_vp9()->set_cpu_used(-17); }, 10000, "cpu-used",
       "encoder vp9enc property 'cpu-used' rejects -17 as out of its declared range; skipping"},
      {"unknown rate control", EncoderConf::kOpenh264,
       [](EncoderConf& c) { c.mutable_openh264()->set_rate_control("turbo"); }, 12000, "rate-control",
       "encoder openh264enc property 'rate-control' has no value 'turbo'; skipping"},
      {"quantizer above its range", EncoderConf::kOpenh264,
       [](EncoderConf& c) { c.mutable_openh264()->set_qp_max(52); }, 12000, "qp-max",
       "encoder openh264enc property 'qp-max' rejects 52 as out of its declared range; skipping"},
      {"empty enumeration text", EncoderConf::kAv1Enc,
       [](EncoderConf& c) { c.mutable_av1enc()->set_end_usage(""); }, 10000, "end-usage",
       "encoder av1enc property 'end-usage' has no value ''; skipping"},
  };
  for (const Case& c : cases) {
    if (c.variant != GetParam()) continue;
    SCOPED_TRACE(std::string(c.name));
    EncoderConf conf = preset();
    c.change(conf);
    // A new capture for each row keeps the lines of earlier rows out of the exact comparison.
    common::LogCapture capture;
    std::expected<ElementPtr, CaptureError> element = make_encoder_element(conf, c.kbps);
    ASSERT_TRUE(element) << element.error().text();
    EXPECT_EQ(encoder_error_lines(capture), std::vector<std::string>{c.expected_line});

    // The refused property keeps the element's default; every other one carries its setting.
    ElementPtr pristine(
        GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make(std::string(factory()).c_str(), nullptr))));
    // This second element comes straight from the factory with no settings applied, so it shows
    // the defaults of the installed plug-in and none need to be written down here. ref_sink turns
    // its floating reference into one that ElementPtr can own.
    ASSERT_NE(pristine, nullptr);
    for (const EncoderSetting& setting : encoder_settings(conf, c.kbps)) {
      if (setting.property != c.refused_property) {
        EXPECT_TRUE(encoder_element_holds(element->get(), setting)) << setting.property;
        continue;
      }
      // Both elements come from the same factory, so the spec found on one gives the right name
      // and type for the other.
      GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(pristine.get()),
                                                      std::string(setting.property).c_str());
      GValue mine = G_VALUE_INIT;
      GValue theirs = G_VALUE_INIT;
      g_value_init(&mine, spec->value_type);
      g_value_init(&theirs, spec->value_type);
      g_object_get_property(G_OBJECT(element->get()), spec->name, &mine);
      g_object_get_property(G_OBJECT(pristine.get()), spec->name, &theirs);
      EXPECT_EQ(gst_value_compare(&mine, &theirs), GST_VALUE_EQUAL);
      g_value_unset(&mine);
      g_value_unset(&theirs);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Software, RealEncoder,
                         ::testing::Values(EncoderConf::kOpenh264, EncoderConf::kVp9, EncoderConf::kAv1Enc),
                         [](const ::testing::TestParamInfo<EncoderCase>& info) {
                           // The factory name becomes the last part of the test name. GoogleTest
                           // takes only letters, digits and underscores there and wants each name
                           // once.
                           return std::string(encoder_kind(info.param)->factory);
                         });

// A queue has read-only, unsigned, enumeration and 64-bit properties, so each kind of refusal can
// be provoked without an encoder plug-in.
TEST_F(EncoderElements, setters_name_why_a_property_is_skipped) {
  ElementPtr queue(GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("queue", nullptr))));
  struct Case {
    bool (*set)(GstElement*);
    std::string expected_line;
  };
  // Types have to match exactly: 5 would fit max-size-buffers, but a gint offered to a guint
  // property is refused, not converted. Only the parsed setter gets as far as looking up a text.
  const Case cases[] = {
      {[](GstElement* e) { return set_uint_property(e, "no-such-thing", 1); },
       "encoder queue does not expose property 'no-such-thing'; skipping"},
      {[](GstElement* e) { return set_uint_property(e, "current-level-buffers", 1); },
       "encoder queue property 'current-level-buffers' is not runtime-writable; skipping"},
      {[](GstElement* e) { return set_int_property(e, "max-size-buffers", 5); },
       "encoder queue property 'max-size-buffers' is guint, but the preset offers gint; skipping"},
      {[](GstElement* e) { return set_parsed_property(e, "leaky", "sideways"); },
       "encoder queue property 'leaky' has no value 'sideways'; skipping"},
      {[](GstElement* e) { return set_double_property(e, "min-threshold-time", 1.0); },
       "encoder queue property 'min-threshold-time' is guint64, but the preset offers gdouble; skipping"},
  };
  for (const Case& c : cases) {
    common::LogCapture capture;
    EXPECT_FALSE(c.set(queue.get()));
    EXPECT_EQ(encoder_error_lines(capture), std::vector<std::string>{c.expected_line});
  }
  // A separate capture, so the refusals above do not count. The same queue must still take good
  // values after them.
  common::LogCapture capture;
  EXPECT_TRUE(set_parsed_property(queue.get(), "leaky", "downstream"));
  // Zero switches off the queue's time limit, so it has to be accepted as a real value and not
  // taken for an unset one.
  EXPECT_TRUE(set_uint64_property(queue.get(), "max-size-time", 0));
  EXPECT_TRUE(set_uint_property(queue.get(), "max-size-buffers", 2));
  EXPECT_EQ(encoder_error_lines(capture), std::vector<std::string>{});
  guint buffers = 0;
  gint leaky = 0;
  // g_object_get writes through untyped pointers, so each variable needs the C type of its
  // property: guint for the count, gint for the enumeration. The final null ends the list.
  g_object_get(queue.get(), "max-size-buffers", &buffers, "leaky", &leaky, nullptr);
  EXPECT_EQ(buffers, 2u);
  EXPECT_EQ(leaky, 2);  // downstream
}

// Field names come from the protobuf descriptor, so a field added to a settings message without an
// entry in encoder_settings fails here with no edit to the test.
TEST_F(EncoderElements, settings_cover_every_field_of_each_settings_message) {
  for (const EncoderCase variant :
       {EncoderConf::kNvh264, EncoderConf::kOpenh264, EncoderConf::kVtencH264, EncoderConf::kMfh264,
        EncoderConf::kAv1Enc, EncoderConf::kVah264, EncoderConf::kVah264Lp, EncoderConf::kVp9}) {
    const EncoderConf preset = encoder_preset(variant);
    SCOPED_TRACE(std::string(encoder_name(preset)));
    // A oneof case has the number of its field, so the variant itself finds the message that
    // describes its settings.
    const google::protobuf::FieldDescriptor* member = EncoderConf::descriptor()->FindFieldByNumber(variant);
    ASSERT_NE(member, nullptr);
    std::set<std::string> fields;
    for (int i = 0; i < member->message_type()->field_count(); ++i) {
      // Field names are brought into property spelling first, so that a field like cpu_used can
      // match the property cpu-used.
      fields.insert(proto::element_property_name(member->message_type()->field(i)->name()));
    }
    // The bit rate is read from EncoderConf, not from the encoder's own message, so its property
    // has to be added by hand under the name the element uses.
    fields.insert(variant == EncoderConf::kAv1Enc || variant == EncoderConf::kVp9 ? "target-bitrate"
                                                                                  : "bitrate");
    std::set<std::string> properties;
    const std::vector<EncoderSetting> settings = encoder_settings(preset, preset.bitrate());
    for (const EncoderSetting& setting : settings) properties.emplace(setting.property);
    EXPECT_EQ(properties, fields);
    // The set hides repeats; comparing the sizes catches a property that is listed twice.
    EXPECT_EQ(settings.size(), fields.size());
  }
  // With no encoder chosen there is nothing to configure, even though a bit rate is given.
  EXPECT_TRUE(encoder_settings(EncoderConf{}, 1000).empty());
}

TEST_F(EncoderElements, making_fails_only_without_an_element) {
  const std::expected<ElementPtr, CaptureError> none = make_encoder_element(EncoderConf{}, 1000);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("unable to make unknown element: ")) << none.error().text();
  // This check stands after the first half, so the case of an unset encoder is tested on machines
  // with the plug-in too.
  if (encoder_test_installed("nvautogpuh264enc")) GTEST_SKIP() << "nvautogpuh264enc is installed here";
  const std::expected<ElementPtr, CaptureError> absent =
      make_encoder_element(encoder_preset(EncoderConf::kNvh264), 30000);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "unable to make nvautogpuh264enc element: no such element factory");
}

TEST_F(EncoderElements, parser_is_made_for_each_codec) {
  const std::vector<std::pair<Codec, std::string_view>> cases = {
      {kCodecH264, "h264parse"}, {kCodecAv1, "av1parse"}, {kCodecVp9, "vp9parse"}};
  // Absent parsers are gathered and reported after the loop, so one absent plug-in does not keep
  // the others from being tested.
  std::string missing;
  for (const auto& [codec, factory] : cases) {
    SCOPED_TRACE(std::string(factory));
    if (!encoder_test_installed(factory)) {
      missing += " " + std::string(factory);
      continue;
    }
    std::expected<ElementPtr, CaptureError> parser = make_parser_element(codec);
    ASSERT_TRUE(parser) << parser.error().text();
    EXPECT_EQ(factory_name_of(parser->get()), factory);
    EXPECT_STREQ(GST_OBJECT_NAME(parser->get()), "video_parser");
    if (codec == kCodecH264) {
      gint interval = 0;
      g_object_get(parser->get(), "config-interval", &interval, nullptr);
      // With -1, h264parse sends the parameter sets along with every IDR frame, so a decoder that
      // joins late can start at the next one.
      EXPECT_EQ(interval, -1);
    }
  }
  if (!missing.empty()) VELKOR_TEST_COMPONENT_MISSING("not installed:" << missing);
}

TEST_F(EncoderElements, encoded_caps_describe_each_codec) {
  struct Case {
    Codec codec;
    std::uint32_t rate;
    bool openh264;
    const char* expected;
  };
  // The openh264 flag changes only the H.264 profile: constrained-baseline when set, main
  // otherwise. An unspecified codec gets H.264 caps, while the cast value 9 gets VP9 caps and
  // shows the flag having no effect there.
  const Case cases[] = {
      {kCodecH264, 30, true,
       "video/x-h264, stream-format=byte-stream, alignment=au, profile=constrained-baseline, framerate=30/1"},
      {kCodecH264, 60, false,
       "video/x-h264, stream-format=byte-stream, alignment=au, profile=main, framerate=60/1"},
      {remote_desktop::v1::CODEC_UNSPECIFIED, 30, false,
       "video/x-h264, stream-format=byte-stream, alignment=au, profile=main, framerate=30/1"},
      {kCodecAv1, 30, false, "video/x-av1, stream-format=obu-stream, alignment=tu, framerate=30/1"},
      {kCodecVp9, 24, false, "video/x-vp9, framerate=24/1"},
      {static_cast<Codec>(9), 30, true, "video/x-vp9, framerate=30/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    CapsPtr caps = make_encoded_caps(c.codec, c.rate, c.openh264);
    GstCaps* expected = gst_caps_from_string(c.expected);
    ASSERT_NE(expected, nullptr);
    // Strict equality also fails on an extra field, which a subset or intersection check would let
    // through.
    EXPECT_TRUE(gst_caps_is_strictly_equal(caps.get(), expected)) << gst_caps_to_string(caps.get());
    gst_caps_unref(expected);
  }
}

}  // namespace
}  // namespace velkor::server
