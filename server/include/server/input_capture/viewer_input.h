#pragma once

// How a viewer's browser-style events become host input: pointer positions in the captured frame's
// pixels onto the virtual screen, and the DOM key codes onto keys.

#include "desktop/capture_geometry.h"
#include "server/input_capture/injection_action.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::server {

// The key a DOM `code` with the produced `key` text stands for; `alt_only` is Alt without Control.
std::optional<InjectionKey> map_dom_code(std::string_view code, std::string_view key, bool alt_only);

// A pointer position of the captured frame on the virtual screen: scaled by the geometry's scale
// (truncated toward zero) and moved by the captured monitor's origin.
InjectionPoint map_viewer_point(std::int32_t x, std::int32_t y, const desktop::CaptureGeometry& geometry);

}  // namespace velkor::server
