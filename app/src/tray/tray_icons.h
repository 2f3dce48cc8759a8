#pragma once

// The application's icons, stored inside the program: the application icon (the default window icon
// and the tray's usual icon) in three sizes, and the tray's two status icons, each a 128 by 128 RGBA
// PNG: viewed (a red dot lower right) and unreachable (grey).

#include <string_view>

namespace velkor::app {

std::string_view app_icon_png();
std::string_view app_icon_32_png();
std::string_view app_icon_256_png();
std::string_view viewed_icon_png();
std::string_view unreachable_icon_png();

// Whether `png` decodes as a PNG image.
bool png_decodes(std::string_view png);

}  // namespace velkor::app
