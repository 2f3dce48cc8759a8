#pragma once

// The elements of the video pipeline that depend on the encoder: the configured encoder
// `video_encoder`, the parser `video_parser` and the caps of `video_capsfilter2`; and the property
// setters that apply a setting and log, instead of failing, when an element refuses it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/glib_ptr.h"
#include "server/desktop_capture/capture_error.h"
#include "server/desktop_capture/encoder_catalogue.h"

struct _GstElement;

namespace velkor::server {

inline constexpr std::string_view kEncoderElementName = "video_encoder";
inline constexpr std::string_view kParserElementName = "video_parser";

// An owned (not floating) reference. gst_bin_add takes a reference of its own, so the handle may be
// dropped once the element is in its bin.
using ElementPtr = platform::GstObjectPtr<_GstElement>;
using CapsPtr = platform::GstCapsPtr;

// The encoder `video_encoder` of the configuration's kind with every field of its settings applied
// and the start bitrate (kbit/s) converted to the element's unit. A refused property is logged and
// skipped, leaving the element's default. Fails only when the element cannot be made: "unable to
// make {} element: {}" (factory, reason); a configuration without an encoder fails the same way with
// the factory "unknown".
std::expected<ElementPtr, CaptureError> make_encoder_element(const EncoderConf& conf,
                                                             std::uint32_t start_bitrate_kbps);

// The parser `video_parser` of a codec (parser_factory); h264parse repeats the parameter sets with
// every keyframe. Fails with "unable to make {} element" (the parser factory).
std::expected<ElementPtr, CaptureError> make_parser_element(Codec codec);

// The caps behind the parser: H.264 (codec 1 and 0) byte-stream in access units with profile
// "constrained-baseline" for openh264enc and "main" otherwise; AV1 (2) an OBU stream in temporal
// units; VP9 (3 and above). Each at framerate frame_rate/1.
CapsPtr make_encoded_caps(Codec codec, std::uint32_t frame_rate, bool openh264);

// The factory name of an element, or the element's own name when it has no factory.
std::string factory_name_of(_GstElement* element);

// Set one property and return whether it was set. A property the element lacks, one that cannot be
// written at run time, a text that names no value of the property, a value of the wrong type and
// one outside the property's declared range are each logged (error level, desktop capture's target)
// and skipped.
bool set_uint_property(_GstElement* element, std::string_view property, std::uint32_t value);
bool set_int_property(_GstElement* element, std::string_view property, std::int32_t value);
bool set_bool_property(_GstElement* element, std::string_view property, bool value);
bool set_uint64_property(_GstElement* element, std::string_view property, std::uint64_t value);
bool set_int64_property(_GstElement* element, std::string_view property, std::int64_t value);
bool set_double_property(_GstElement* element, std::string_view property, double value);
// The text is parsed into the property's own type by GStreamer's deserialiser ("cbr" becomes that
// element's enumeration value).
bool set_parsed_property(_GstElement* element, std::string_view property, std::string_view text);

// Bit rates in the units the encoders take: kbit/s × 1000 saturating at 2^32 − 1 (openh264enc's
// bitrate and max-bitrate), and for vp9enc's signed target-bitrate the same with every bit set on
// overflow, which the element refuses as out of range.
std::uint32_t kbps_to_bps_saturating(std::uint32_t kbps);
std::int32_t kbps_to_vp9_target_bitrate(std::uint32_t kbps);

}  // namespace velkor::server
