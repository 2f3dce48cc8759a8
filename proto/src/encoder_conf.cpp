/*
 * Turns a choice in the EncoderConf schema into the names GStreamer uses: the chosen member of the
 * encoder oneof selects an element name and a codec, and field names become property names.
 * Neither switch has a default, which lets a compiler with switch warnings report a member added
 * to the schema but not here. With no encoder chosen the results are an empty name and
 * CODEC_UNSPECIFIED.
 */
#include "proto/encoder_conf.h"

#include <algorithm>

namespace velkor::proto {

using remote_desktop::v1::Codec;
using remote_desktop::v1::EncoderConf;

std::string_view encoder_element(EncoderCase member) {
  switch (member) {
    case EncoderConf::kNvh264:
      return "nvautogpuh264enc";
    case EncoderConf::kOpenh264:
      return "openh264enc";
    case EncoderConf::kVtencH264:
      return "vtenc_h264";
    case EncoderConf::kMfh264:
      return "mfh264enc";
    case EncoderConf::kAv1Enc:
      return "av1enc";
    case EncoderConf::kVah264:
      return "vah264enc";
    case EncoderConf::kVah264Lp:
      return "vah264lpenc";
    case EncoderConf::kVp9:
      return "vp9enc";
    case EncoderConf::ENCODER_NOT_SET:
      break;
  }
  return {};
}

Codec encoder_codec(EncoderCase member) {
  switch (member) {
    case EncoderConf::kNvh264:
    case EncoderConf::kOpenh264:
    case EncoderConf::kVtencH264:
    case EncoderConf::kMfh264:
    case EncoderConf::kVah264:
    case EncoderConf::kVah264Lp:
      return remote_desktop::v1::CODEC_H264;
    case EncoderConf::kAv1Enc:
      return remote_desktop::v1::CODEC_AV1;
    case EncoderConf::kVp9:
      return remote_desktop::v1::CODEC_VP9;
    case EncoderConf::ENCODER_NOT_SET:
      break;
  }
  return remote_desktop::v1::CODEC_UNSPECIFIED;
}

// Each underscore becomes a hyphen, as GObject properties are spelled: "end_usage" gives
// "end-usage".
std::string element_property_name(std::string_view field_name) {
  std::string property(field_name);
  std::replace(property.begin(), property.end(), '_', '-');
  return property;
}

}  // namespace velkor::proto
