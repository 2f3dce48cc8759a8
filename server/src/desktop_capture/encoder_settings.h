#pragma once

// The element properties an EncoderConf sets, in the order they are set: every field of its settings
// message (zeros, false and empty texts included) and the start bit rate at its place.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/desktop_capture/encoder_catalogue.h"

struct _GstElement;

namespace velkor::server {

// The GValue type each alternative is set as: uint, int, bool, uint64, int64, double, and text parsed
// into the property's own type.
using SettingValue = std::variant<std::uint32_t, std::int32_t, bool, std::uint64_t, std::int64_t, double, std::string>;

struct EncoderSetting {
  std::string_view property;
  SettingValue value;
  bool operator==(const EncoderSetting&) const = default;
};

// Empty for a configuration without an encoder.
std::vector<EncoderSetting> encoder_settings(const EncoderConf& conf, std::uint32_t start_bitrate_kbps);

// Sets one setting with the property setter of its type; true when the element took it.
bool apply_setting(_GstElement* element, const EncoderSetting& setting);

}  // namespace velkor::server
