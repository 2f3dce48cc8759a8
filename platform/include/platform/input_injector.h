#pragma once

// The keyboard and mouse injector: synthetic input on this machine's desktop (XTest on an X
// connection of its own). One injector belongs to one thread, which makes it, uses it and destroys
// it; nothing in it may be touched from another thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace velkor::platform {

// The named keys an injector presses, beside plain characters.
enum class NamedKey : std::uint8_t {
  kLControl,
  kRControl,
  kLShift,
  kRShift,
  kAlt,   // one key for both sides
  kMeta,  // the Windows (Super) key, one for both sides
  kReturn,
  kTab,
  kSpace,
  kBackspace,
  kEscape,
  kDelete,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kUpArrow,
  kDownArrow,
  kLeftArrow,
  kRightArrow,
  kF1,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12,
};

// One key: a named key or a Unicode character. Equal when the same named key or the same character.
struct InjectionKey {
  std::variant<NamedKey, char32_t> key;

  static InjectionKey named(NamedKey k) { return InjectionKey{k}; }
  static InjectionKey character(char32_t c) { return InjectionKey{c}; }
  auto operator<=>(const InjectionKey&) const = default;
};

// How messages show a key: "LControl", "F4", "Unicode('a')".
std::string key_name(const InjectionKey& key);

enum class MouseButton : std::uint8_t { kLeft, kMiddle, kRight };

// "Left", "Middle", "Right".
std::string_view button_name(MouseButton button);

enum class ScrollAxis : std::uint8_t { kVertical, kHorizontal };

// A press, a release, or both in a row.
enum class Stroke : std::uint8_t { kPress, kRelease, kClick };

struct PointerPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PointerPosition&) const = default;
};

// How injection fails. The kinds' texts are the injector's own; where the X side gave a reason, the
// detail is that reason in parentheses ("simulating input failed: (BadValue ...)"). An unavailable
// injector's detail is the whole sentence ("cannot open X display :3").
enum class InputInjectorErrorKind {
  kUnavailable,       // no display, or one without XTest
  kSimulationFailed,  // "simulating input failed"
  kInvalidInput,      // "you tried to simulate invalid input"
  kKeyMappingFailed,  // "error when mapping keycode to keysym"
  kNoSpareKeycode,    // "there were no empty keycodes that could be used"
  kPointerElsewhere,  // "the pointer is on another screen"
};
std::string_view kind_text(InputInjectorErrorKind kind);
using InputInjectorError = common::Error<InputInjectorErrorKind>;

class InputInjector {
 public:
  // An injector on the X display named by DISPLAY; fails with a text when there is no display or the
  // display has no XTest.
  static std::expected<std::unique_ptr<InputInjector>, InputInjectorError> create();
  // The same on a named display (":3").
  static std::expected<std::unique_ptr<InputInjector>, InputInjectorError> create(std::string_view display);

  virtual ~InputInjector() = default;

  // Every operation has reached the X server when it returns. Failures carry the injector's texts:
  // "simulating input failed: ({})", "you tried to simulate invalid input: ({})",
  // "error when mapping keycode to keysym: ({})", "there were no empty keycodes that could be used"
  // ("error when unmapping keysym: ({})" is only logged).
  virtual std::expected<void, InputInjectorError> key(const InjectionKey& key, Stroke stroke) = 0;
  virtual std::expected<void, InputInjectorError> button(MouseButton button, Stroke stroke) = 0;
  // Moves the pointer to (x, y) of the virtual screen (the root window), held inside it.
  virtual std::expected<void, InputInjectorError> move_to(std::int32_t x, std::int32_t y) = 0;
  // `steps` wheel notches; positive scrolls down (vertical) or right (horizontal).
  virtual std::expected<void, InputInjectorError> scroll(ScrollAxis axis, std::int32_t steps) = 0;
  // Types UTF-8 text character by character; a tab is the Tab key, a line feed the Return key. A
  // text holding a NUL character is refused before anything is typed.
  virtual std::expected<void, InputInjectorError> type_text(std::string_view text) = 0;
  // Where the pointer is, in virtual-screen pixels.
  virtual std::expected<PointerPosition, InputInjectorError> pointer_position() = 0;
};

}  // namespace velkor::platform
