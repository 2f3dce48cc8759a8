#pragma once

// A focused X window covering the whole screen of a test's X server, recording the input that
// reaches it: the text of each key press (as Xutf8LookupString gives it, with keyboard mapping
// changes followed), button presses and pointer motion in root coordinates. It reads its events on
// the test's own thread, in wait_for().

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velkor::testing {

struct XRecordedEvent {
  enum class Kind { kKey, kButton, kMotion };
  Kind kind = Kind::kKey;
  std::string text;     // kKey: the produced text, empty for keys without one (Shift)
  unsigned button = 0;  // kButton: the X button number (4 to 7 are wheel steps)
  std::int32_t x_root = 0;
  std::int32_t y_root = 0;
};

class XEventWindow {
 public:
  // Opens `display` (":N"), maps the window and gives it the input focus.
  static std::expected<std::unique_ptr<XEventWindow>, std::string> open(const std::string& display);
  XEventWindow(const XEventWindow&) = delete;
  XEventWindow& operator=(const XEventWindow&) = delete;
  ~XEventWindow();

  // Reads events until `done` holds for what was recorded or `timeout` passes; true when it held.
  bool wait_for(const std::function<bool(const std::vector<XRecordedEvent>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads events until the server has sent everything it had for this window when called.
  void settle();

  const std::vector<XRecordedEvent>& events() const;
  void clear();
  // The text of every recorded key press, in order.
  std::string typed_text() const;
  std::vector<unsigned> buttons() const;

  // The keycodes the server has down now, and the pointer's button mask (Button1Mask ...).
  std::vector<unsigned> keys_down();
  unsigned button_mask();
  // Every keycode's keysyms as the server holds them now.
  std::vector<std::uint64_t> keyboard_mapping();

 private:
  struct Impl;
  explicit XEventWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
