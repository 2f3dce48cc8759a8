#pragma once

// The X tools the application's window tests drive a real window with, from outside the program as a
// person's desktop would: xdotool (find, click, type), xwininfo (mapped state and geometry) and
// ImageMagick's import (screenshots). Every call is bounded in time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velkor::testing {

struct XWindowInfo {
  bool viewable = false;  // mapped, and its parents too
  std::int32_t x = 0;     // absolute position of the inside of the window
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The windows on `display` whose name (title) is exactly `name`, mapped or not, as xdotool ids.
std::vector<std::string> x_windows_named(const std::string& display, const std::string& name);

std::expected<XWindowInfo, std::string> x_window_info(const std::string& display, const std::string& window);

// Moves the pointer to (x, y) of the root window and clicks the first button.
std::expected<void, std::string> x_click(const std::string& display, std::int32_t x, std::int32_t y);

// Types key names (xdotool's: "Tab", "Return", "ctrl+a") into whatever has the keyboard focus.
std::expected<void, std::string> x_keys(const std::string& display, const std::vector<std::string>& keys);

// Asks the window to close, as a window manager's close button would (WM_DELETE_WINDOW).
std::expected<void, std::string> x_request_close(const std::string& display, const std::string& window);

struct XPixel {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// The colour of one pixel of the screen.
std::expected<XPixel, std::string> x_pixel(const std::string& display, std::int32_t x, std::int32_t y);

// The colours of a rectangle of the screen, row by row.
std::expected<std::vector<XPixel>, std::string> x_pixels(const std::string& display, std::int32_t x,
                                                         std::int32_t y, std::int32_t width,
                                                         std::int32_t height);

// A PNG of the whole screen.
std::expected<void, std::string> x_screenshot(const std::string& display, const std::filesystem::path& png);

}  // namespace velkor::testing
