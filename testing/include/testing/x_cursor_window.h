#pragma once

// A window covering the whole screen of a test's X server, showing a cursor made from the test's own
// straight RGBA image (premultiplied through XRender, as X keeps cursor pixels). Its connection is
// registered with the agent's X error dispatcher, so a test that ends the server keeps its process.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace velkor::testing {

struct XCursorImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::span<const std::uint8_t> rgba;  // width x height pixels, rows top to bottom, R G B A
};

class XCursorWindow {
 public:
  // Opens `display` (":N"), maps the window and sets its cursor to `image`.
  static std::expected<std::unique_ptr<XCursorWindow>, std::string> open(const std::string& display,
                                                                         const XCursorImage& image);
  XCursorWindow(const XCursorWindow&) = delete;
  XCursorWindow& operator=(const XCursorWindow&) = delete;
  ~XCursorWindow();

 private:
  struct Impl;
  explicit XCursorWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
