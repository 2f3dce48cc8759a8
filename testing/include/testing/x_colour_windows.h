#pragma once

// Solid-coloured windows on a test's X server, so that a screen capture has known pixels: each
// rectangle is an override-redirect window of one colour, kept on the screen until this object goes.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace velkor::testing {

struct XColourRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t rgb = 0;  // 0xRRGGBB
};

class XColourWindows {
 public:
  // Opens `display` (":N") and maps one window per rectangle, in order (later ones on top); answers
  // once the server has drawn them.
  static std::expected<std::unique_ptr<XColourWindows>, std::string> open(
      const std::string& display, const std::vector<XColourRect>& rects);
  XColourWindows(const XColourWindows&) = delete;
  XColourWindows& operator=(const XColourWindows&) = delete;
  ~XColourWindows();

 private:
  struct Impl;
  explicit XColourWindows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
