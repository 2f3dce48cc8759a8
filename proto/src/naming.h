#pragma once

// Names of the rendering and the encoder tables, derived from the schema's own names.

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>

namespace velkor::proto {

// "vtenc_h264" -> "VtencH264", "configure_screen" -> "ConfigureScreen".
std::string upper_camel(std::string_view snake_name);

// The value's name without its enumeration prefix, in upper camel case ("CODEC_AV1" -> "Av1",
// "SESSION_CREATE_ERROR_NO_RESPONSE" -> "NoResponse"); a number without a name as that number.
std::string enum_value_name(const google::protobuf::EnumDescriptor& type, int number);

}  // namespace velkor::proto
