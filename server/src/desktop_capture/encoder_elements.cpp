// Making the encoder, the parser and the encoded caps, and setting element properties by name.
#include "server/desktop_capture/encoder_elements.h"

#include <gst/gst.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/log.h"
#include "encoder_settings.h"
#include "server_log.h"

namespace velkor::server {
namespace {

// Owns a GValue until the end of the scope.
class ScopedValue {
 public:
  // g_value_init needs a zeroed GValue, which the G_VALUE_INIT on the member provides. The type
  // chosen here decides which g_value_set_* call may fill the value afterwards.
  explicit ScopedValue(GType type) { g_value_init(&value_, type); }
  ~ScopedValue() { g_value_unset(&value_); }
  // A copy would share the contents, and both destructors would then unset them.
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;
  GValue* get() { return &value_; }

 private:
  GValue value_ = G_VALUE_INIT;
};

// Readable form of a value for log lines. GLib hands over a fresh allocation, so it is copied into
// the string and freed here.
std::string value_text(const GValue* value) {
  gchar* contents = g_strdup_value_contents(value);
  std::string text(contents != nullptr ? contents : "");
  g_free(contents);
  return text;
}

// The property when the element has it and it can be written on a made element; otherwise a line
// saying why it is skipped.
GParamSpec* find_writable_property(GstElement* element, std::string_view property) {
  // g_object_class_find_property wants a terminated C string, which a string_view does not
  // promise.
  const std::string name(property);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name.c_str());
  if (spec == nullptr) {
    desktop_capture_log()->error("encoder {} does not expose property '{}'; skipping",
                                 factory_name_of(element), property);
    return nullptr;
  }
  // Masking both flags and comparing with WRITABLE alone also turns away a property that is
  // writable but construct-only: such a property can be given only while the object is being
  // created, and this element already exists.
  if ((spec->flags & (G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY)) != G_PARAM_WRITABLE) {
    desktop_capture_log()->error("encoder {} property '{}' is not runtime-writable; skipping",
                                 factory_name_of(element), property);
    return nullptr;
  }
  return spec;
}

// The last step of every setter: checks the type, then the range, then writes. The types must
// agree by the GType hierarchy, with no numeric conversion, so a G_TYPE_INT value of 1 offered to
// a G_TYPE_UINT property is refused although the number would fit. False means that the element
// keeps the value it had.
bool apply_property_value(GstElement* element, GParamSpec* spec, GValue* value) {
  if (!g_type_is_a(G_VALUE_TYPE(value), spec->value_type)) {
    desktop_capture_log()->error("encoder {} property '{}' is {}, but the preset offers {}; skipping",
                                 factory_name_of(element), spec->name, g_type_name(spec->value_type),
                                 G_VALUE_TYPE_NAME(value));
    return false;
  }
  if ((spec->flags & G_PARAM_LAX_VALIDATION) == 0) {
    // Validation clamps the value it is given, so it checks a copy.
    ScopedValue checked(G_VALUE_TYPE(value));
    // A true answer from g_param_value_validate means that the value had to be changed to fit.
    // With a declared minimum of 1, an offered 0 becomes 1 in the copy and the setting is dropped
    // instead of being applied as 1. The log line still shows the 0, because it prints the
    // untouched original.
    g_value_copy(value, checked.get());
    if (g_param_value_validate(spec, checked.get())) {
      desktop_capture_log()->error(
          "encoder {} property '{}' rejects {} as out of its declared range; skipping",
          factory_name_of(element), spec->name, value_text(value));
      return false;
    }
  }
  g_object_set_property(G_OBJECT(element), spec->name, value);
  return true;
}

// Shared body of the setters with a fixed type. `fill` must use the g_value_set_* call that
// belongs to `type`. The property is looked up first, so nothing is built for one that the element
// lacks.
template <typename Fill>
bool set_typed_property(GstElement* element, std::string_view property, GType type, Fill fill) {
  GParamSpec* spec = find_writable_property(element, property);
  if (spec == nullptr) return false;
  ScopedValue value(type);
  fill(value.get());
  return apply_property_value(element, spec, value.get());
}

// An enumeration text the deserialiser would not find: it asserts (a critical warning) instead of
// just failing on those, so they are refused before it sees them.
bool names_no_enum_value(GType type, const std::string& text) {
  // The reference keeps the enum class loaded while it is searched and is given back below on the
  // single way out.
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  bool found = g_enum_get_value_by_name(klass, text.c_str()) != nullptr ||
               g_enum_get_value_by_nick(klass, text.c_str()) != nullptr;
  // Empty text has to stay out of the number branch: strtol would read nothing, leave `end` on the
  // terminator and answer 0, which would pass as the enum value 0.
  if (!found && !text.empty()) {
    char* end = nullptr;
    // Base 0 accepts decimal, 0x and leading-zero octal forms, so "0x2" is looked up as 2. Text
    // left after the number, as in "2fast", fails the check on `end`. The INT_MIN and INT_MAX
    // bounds come before the cast because long can be wider than gint.
    const long number = std::strtol(text.c_str(), &end, 0);
    found = *end == '\0' && number >= INT_MIN && number <= INT_MAX &&
            g_enum_get_value(klass, static_cast<gint>(number)) != nullptr;
  }
  g_type_class_unref(klass);
  return !found;
}

// Caps fractions hold signed integers. A rate of 3000000000 becomes 2147483647 here, where a plain
// cast would make it negative.
gint fraction_numerator(std::uint32_t frame_rate) {
  return static_cast<gint>(std::min<std::uint32_t>(frame_rate, std::numeric_limits<gint>::max()));
}

}  // namespace

// The factory and its name are borrowed from GStreamer and must not be freed, whereas
// gst_element_get_name returns a copy that must be. The element's own name serves only when it has
// no factory.
std::string factory_name_of(_GstElement* element) {
  if (GstElementFactory* factory = gst_element_get_factory(element)) {
    return gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  }
  gchar* name = gst_element_get_name(element);
  std::string text(name != nullptr ? name : "");
  g_free(name);
  return text;
}

// Like its siblings below, this fits only a property declared with the matching GType. False means
// that the setting was skipped and a log line says why; the element stays usable.
bool set_uint_property(_GstElement* element, std::string_view property, std::uint32_t value) {
  return set_typed_property(element, property, G_TYPE_UINT, [&](GValue* v) { g_value_set_uint(v, value); });
}

bool set_int_property(_GstElement* element, std::string_view property, std::int32_t value) {
  return set_typed_property(element, property, G_TYPE_INT, [&](GValue* v) { g_value_set_int(v, value); });
}

bool set_bool_property(_GstElement* element, std::string_view property, bool value) {
  return set_typed_property(element, property, G_TYPE_BOOLEAN,
                            [&](GValue* v) { g_value_set_boolean(v, value); });
}

bool set_uint64_property(_GstElement* element, std::string_view property, std::uint64_t value) {
  return set_typed_property(element, property, G_TYPE_UINT64,
                            [&](GValue* v) { g_value_set_uint64(v, value); });
}

bool set_int64_property(_GstElement* element, std::string_view property, std::int64_t value) {
  return set_typed_property(element, property, G_TYPE_INT64, [&](GValue* v) { g_value_set_int64(v, value); });
}

bool set_double_property(_GstElement* element, std::string_view property, double value) {
  return set_typed_property(element, property, G_TYPE_DOUBLE,
                            [&](GValue* v) { g_value_set_double(v, value); });
}

// Sets a property from text, taking the value type from the property itself, so the caller need
// not know whether it is an enumeration, a string or something else. An enumeration may be given
// by name, nick or number. The enum check stands first in the condition so that its refusal
// short-circuits the deserialiser.
bool set_parsed_property(_GstElement* element, std::string_view property, std::string_view text) {
  GParamSpec* spec = find_writable_property(element, property);
  if (spec == nullptr) return false;
  const std::string owned(text);
  ScopedValue value(spec->value_type);
  const bool parsed = !(G_TYPE_IS_ENUM(spec->value_type) && names_no_enum_value(spec->value_type, owned)) &&
                      gst_value_deserialize(value.get(), owned.c_str());
  if (!parsed) {
    desktop_capture_log()->error("encoder {} property '{}' has no value '{}'; skipping",
                                 factory_name_of(element), property, text);
    return false;
  }
  return apply_property_value(element, spec, value.get());
}

// The product is formed in 64 bits, since 32 bits would wrap. 4294967 kbit/s gives 4294967000 and
// fits; 4294968 gives 4294968000 and is held at 4294967295.
std::uint32_t kbps_to_bps_saturating(std::uint32_t kbps) {
  const std::uint64_t bps = std::uint64_t{kbps} * 1000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, std::numeric_limits<std::uint32_t>::max()));
}

// The signed form of the bit/s value. 10000 kbit/s gives 10000000; 2147484 kbit/s gives
// 2147484000, which as a signed number is -2147483296.
std::int32_t kbps_to_vp9_target_bitrate(std::uint32_t kbps) {
  // Kept as the bit pattern: a rate beyond the signed range arrives negative and is refused.
  return static_cast<std::int32_t>(kbps_to_bps_saturating(kbps));
}

// Builds the encoder under its fixed name and applies the settings of `conf`, with the rate taken
// from the argument and not from conf.bitrate(). Only a missing kind or a failed creation is an
// error: the result of apply_setting is ignored, so an element that lacks one property is still
// returned, with that property left as it was.
std::expected<ElementPtr, CaptureError> make_encoder_element(const EncoderConf& conf,
                                                             std::uint32_t start_bitrate_kbps) {
  const std::string factory(encoder_name(conf));
  // Checked before the factory is asked, because encoder_name answers with a placeholder when no
  // encoder is chosen.
  if (encoder_kind(conf) == nullptr) {
    return common::fail(CaptureErrorKind::kFailed,
                        "unable to make " + factory + " element: the configuration names no encoder");
  }
  GstElement* made = gst_element_factory_make(factory.c_str(), std::string(kEncoderElementName).c_str());
  if (made == nullptr) {
    // This lookup only tells an absent factory from one that failed. It returns a reference of its
    // own, dropped at once; after that the pointer is compared with null and not followed.
    GstElementFactory* registered = gst_element_factory_find(factory.c_str());
    if (registered != nullptr) gst_object_unref(registered);
    return common::fail(
        CaptureErrorKind::kFailed,
        "unable to make " + factory + " element: " +
            (registered != nullptr ? "its factory failed to make it" : "no such element factory"));
  }
  // A new element carries a floating reference. Sinking it gives ElementPtr a real one to own,
  // which stays valid when a bin later takes its own.
  ElementPtr element(GST_ELEMENT(gst_object_ref_sink(made)));
  for (const EncoderSetting& setting : encoder_settings(conf, start_bitrate_kbps)) {
    apply_setting(element.get(), setting);
  }
  return element;
}

// Same naming and ownership as the encoder, so the parser too can be found by a fixed name.
std::expected<ElementPtr, CaptureError> make_parser_element(Codec codec) {
  const std::string factory(parser_factory(codec));
  GstElement* made = gst_element_factory_make(factory.c_str(), std::string(kParserElementName).c_str());
  if (made == nullptr)
    return common::fail(CaptureErrorKind::kFailed, "unable to make " + factory + " element");
  ElementPtr parser(GST_ELEMENT(gst_object_ref_sink(made)));
  // Parameter sets with every keyframe, so a viewer that joins late can decode from the next one.
  if (factory == "h264parse") gst_util_set_object_arg(G_OBJECT(parser.get()), "config-interval", "-1");
  return parser;
}

// The caps the encoded stream must match, with the rate written as rate/1. `openh264` counts only
// for H.264. The closing nullptr ends the variable argument list and has to stay last.
CapsPtr make_encoded_caps(Codec codec, std::uint32_t frame_rate, bool openh264) {
  const gint rate = fraction_numerator(frame_rate);
  // AV1 is tested before the comparison below, which takes whatever codec is numbered at or above
  // VP9. What remains is treated as H.264.
  if (codec == kCodecAv1) {
    return CapsPtr(gst_caps_new_simple("video/x-av1", "stream-format", G_TYPE_STRING, "obu-stream",
                                       "alignment", G_TYPE_STRING, "tu", "framerate", GST_TYPE_FRACTION, rate,
                                       1, nullptr));
  }
  if (codec >= kCodecVp9) {
    return CapsPtr(gst_caps_new_simple("video/x-vp9", "framerate", GST_TYPE_FRACTION, rate, 1, nullptr));
  }
  const char* profile = openh264 ? "constrained-baseline" : "main";
  return CapsPtr(gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                                     "alignment", G_TYPE_STRING, "au", "profile", G_TYPE_STRING, profile,
                                     "framerate", GST_TYPE_FRACTION, rate, 1, nullptr));
}

}  // namespace velkor::server
