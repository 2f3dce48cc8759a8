#pragma once

// The frame rates a viewer may ask for, in ScreenConf's `rate` and in SetFramerate.

#include <cstdint>
#include <expected>
#include <string>

namespace velkor::server {

// The rate applied for a ScreenConf's `rate`: 0 is refused ("received ScreenConf with rate=0,
// ignoring"); above kMaxViewerFrameRate it is held there, with a warn line.
std::expected<std::uint32_t, std::string> screen_conf_rate(std::uint32_t requested);

// The rate applied for a SetFramerate. The wire carries it unsigned but it is a signed rate: read as
// a 32-bit signed number, 0 and below are refused ("received SetFramerate with rate={}, ignoring");
// above kMaxViewerFrameRate it is held there, with a warn line.
std::expected<std::uint32_t, std::string> set_framerate_rate(std::uint32_t wire_value);

}  // namespace velkor::server
