#pragma once

// What each member of EncoderConf's oneof `encoder` stands for: the GStreamer element it configures
// and the codec that the host's own offered configurations pair with it.

#include <string>
#include <string_view>

#include "proto/messages.h"

namespace velkor::proto {

using EncoderCase = remote_desktop::v1::EncoderConf::EncoderCase;

// "nvautogpuh264enc" for kNvh264 ... "vp9enc" for kVp9; empty when no member is set.
std::string_view encoder_element(EncoderCase member);

// kCodecH264 for the H.264 encoders, kCodecAv1 for av1enc, kCodecVp9 for vp9enc; unspecified when no
// member is set.
remote_desktop::v1::Codec encoder_codec(EncoderCase member);

// The element property a settings field sets: the field name with every underscore replaced by a
// hyphen ("min_force_key_unit_interval" -> "min-force-key-unit-interval").
std::string element_property_name(std::string_view field_name);

}  // namespace velkor::proto
