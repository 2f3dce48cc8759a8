/*
 * Translates viewer input events into calls on the platform injectors. handle_viewer_event picks a
 * handler by the kind of event; positions go through map_viewer_point and key codes through
 * map_dom_code and modifier_of. The button and key handlers update the held sets before they ask
 * for an injector, so the sets follow what the viewer holds even during an outage, and
 * release_held_input works from them. A first keydown also stores the key it produced under its
 * code, for the keyup to release.
 */
#include "server/input_capture/viewer_input.h"

#include "common/log.h"
#include "common/utf8.h"
#include "input_capture/input_thread.h"
#include "input_capture/pixel_math.h"
#include "server_log.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

#include <array>

namespace velkor::server {
namespace {

namespace pb = remote_desktop::v1;
using platform::NamedKey;

// `code` views a string literal of the table below, so it stays valid for the life of the process.
struct CodeEntry {
  std::string_view code;
  InjectionKey key;
};

InjectionKey ch(char32_t c) {
  return InjectionKey::character(c);
}

InjectionKey named(NamedKey k) {
  return InjectionKey::named(k);
}

// Codes whose key does not depend on the key text or the Shift state.
const std::array<CodeEntry, 47>& fixed_codes() {
  // Built on the first call and shared afterwards. A new row needs the size raised here and in the
  // return type.
  static const std::array<CodeEntry, 47> table = {{
      {"Digit0", ch('0')},
      {"Digit1", ch('1')},
      {"Digit2", ch('2')},
      {"Digit3", ch('3')},
      {"Digit4", ch('4')},
      {"Digit5", ch('5')},
      {"Digit6", ch('6')},
      {"Digit7", ch('7')},
      {"Digit8", ch('8')},
      {"Digit9", ch('9')},
      {"Minus", ch('-')},
      {"Equal", ch('=')},
      {"BracketLeft", ch('[')},
      {"BracketRight", ch(']')},
      {"Backslash", ch('\\')},
      {"Semicolon", ch(';')},
      {"Quote", ch('\'')},
      {"Backquote", ch('`')},
      {"Comma", ch(',')},
      {"Period", ch('.')},
      {"Slash", ch('/')},
      {"Enter", named(NamedKey::kReturn)},
      {"Space", named(NamedKey::kSpace)},
      {"Backspace", named(NamedKey::kBackspace)},
      {"Tab", named(NamedKey::kTab)},
      {"Escape", named(NamedKey::kEscape)},
      {"Delete", named(NamedKey::kDelete)},
      {"Home", named(NamedKey::kHome)},
      {"End", named(NamedKey::kEnd)},
      {"PageUp", named(NamedKey::kPageUp)},
      {"PageDown", named(NamedKey::kPageDown)},
      {"ArrowUp", named(NamedKey::kUpArrow)},
      {"ArrowDown", named(NamedKey::kDownArrow)},
      {"ArrowLeft", named(NamedKey::kLeftArrow)},
      {"ArrowRight", named(NamedKey::kRightArrow)},
      {"F1", named(NamedKey::kF1)},
      {"F2", named(NamedKey::kF2)},
      {"F3", named(NamedKey::kF3)},
      {"F4", named(NamedKey::kF4)},
      {"F5", named(NamedKey::kF5)},
      {"F6", named(NamedKey::kF6)},
      {"F7", named(NamedKey::kF7)},
      {"F8", named(NamedKey::kF8)},
      {"F9", named(NamedKey::kF9)},
      {"F10", named(NamedKey::kF10)},
      {"F11", named(NamedKey::kF11)},
      {"F12", named(NamedKey::kF12)},
  }};
  return table;
}

// The modifier a code stands for, from the code alone.
std::optional<InjectionKey> modifier_of(std::string_view code) {
  if (code == "ShiftLeft") return named(NamedKey::kLShift);
  if (code == "ShiftRight") return named(NamedKey::kRShift);
  if (code == "ControlLeft") return named(NamedKey::kLControl);
  if (code == "ControlRight") return named(NamedKey::kRControl);
  if (code == "AltLeft" || code == "AltRight") return named(NamedKey::kAlt);
  if (code == "MetaLeft" || code == "MetaRight") return named(NamedKey::kMeta);
  return std::nullopt;
}

// A to Z lowered; from U+00C0 on, the Unicode lower case (C.UTF-8 carries the full table, whatever
// locale the process runs in); everything else unchanged.
char32_t lower_key_character(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  // Digits, punctuation and the Latin-1 signs below U+00C0 skip the locale lookup.
  if (c < 0xC0) return c;
  // Created once and kept for the life of the process. Passing it to towlower_l leaves the process
  // locale alone: U+00C9 (É) becomes U+00E9 (é) even under the plain "C" locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Where the system lacks C.UTF-8, characters from U+00C0 on stay as they came.
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

// The one character of `text`, if it holds exactly one.
std::optional<char32_t> single_character(std::string_view text) {
  // Two characters are enough to tell one from several. "é" yields U+00E9, while "Dead", "Enter"
  // and an empty text yield nothing.
  const auto chars = common::decode_utf8_lossy(text, 2);
  if (chars.size() != 1) return std::nullopt;
  return chars.front();
}

}  // namespace

// `code` names the physical key and `key` the text it produced. Letters and the numeric pad follow
// the text, the other codes the fixed table. The order of the tests matters, since the first
// matching prefix decides.
std::optional<InjectionKey> map_dom_code(std::string_view code, std::string_view key, bool alt_only) {
  if (code.starts_with("Key")) {
    // The text carries the viewer's layout: KeyQ with "a" on a French keyboard gives 'a'. It is
    // lowered because Shift is injected as a key of its own. With Alt alone, a composed character
    // such as "å" is passed over for the letter in the code.
    if (const auto c = single_character(key); c && (!alt_only || *c < 0x80))
      return ch(lower_key_character(*c));
    // The letter from the code: KeyA gives 'A', then 'a'. For a bare "Key" the substring is empty,
    // which ends in no key.
    const auto rest = single_character(code.substr(3, 1));
    if (!rest) return std::nullopt;
    return ch(*rest >= U'A' && *rest <= U'Z' ? *rest - U'A' + U'a' : *rest);
  }
  // Must come before the prefix test below, where its text "Enter" is not a single character and
  // would give no key.
  if (code == "NumpadEnter") return named(NamedKey::kReturn);
  if (code.starts_with("Numpad")) {
    // Numpad1 with the text "1" gives '1'; with a name such as "End" as its text it gives no key.
    const auto c = single_character(key);
    if (!c) return std::nullopt;
    return ch(*c);
  }
  // Digit1 typed with Shift arrives with the text "!" but still gives '1'. Modifier codes are not
  // in the table and end in no key here; modifier_of covers them.
  for (const auto& entry : fixed_codes()) {
    if (entry.code == code) return entry.key;
  }
  return std::nullopt;
}

// Scales a capture position to monitor pixels, then adds the monitor's corner. With scale 1.5 and
// monitor_left 1920, x = 101 becomes 151.5, is cut to 151 and ends at 2071. Both steps saturate,
// so an extreme position stops at the 32-bit limit.
InjectionPoint map_viewer_point(std::int32_t x, std::int32_t y, const desktop::CaptureGeometry& geometry) {
  return {input_detail::add_origin(input_detail::saturate_i32(x * geometry.scale), geometry.monitor_left),
          input_detail::add_origin(input_detail::saturate_i32(y * geometry.scale), geometry.monitor_top)};
}

namespace input_detail {

// Each handled case returns, so only an event with no known input set reaches the log line at the
// end.
void InputThread::handle_viewer_event(const pb::InputEvent& event) {
  switch (event.input_case()) {
    case pb::InputEvent::kKeyboard:
      return handle_keyboard(event.keyboard());
    case pb::InputEvent::kMouseMove:
      return handle_mouse_move(event.mouse_move());
    case pb::InputEvent::kMouseKey:
      return handle_mouse_button(event.mouse_key());
    case pb::InputEvent::kMouseScroll:
      return handle_scroll(event.mouse_scroll());
    case pb::InputEvent::kReleaseAll:
      return release_held_input();
    case pb::InputEvent::INPUT_NOT_SET:
      break;
  }
  input_capture_log()->error("unknown input event, this is a bug!!!");
}

void InputThread::handle_mouse_move(const pb::MouseMoveEvent& event) {
  // Read afresh for every move: a monitor or capture-size change applies from the next move on.
  const auto at = map_viewer_point(event.x(), event.y(), geometry_.borrow());
  auto* pointer = ensure_injector(Slot::kPointer);
  if (pointer == nullptr) return;
  if (auto moved = pointer->move_to(at.x, at.y); !moved) {
    input_capture_log()->error("error moving mouse: x={} y={} {}", at.x, at.y, moved.error().text());
  }
}

void InputThread::handle_mouse_button(const pb::MouseKeyEvent& event) {
  MouseButton button = MouseButton::kLeft;
  // Browser numbering: 0 left, 1 middle, 2 right. Any other number acts as the left button for
  // press and release alike, so the two still pair up.
  switch (event.key()) {
    case 0:
      break;
    case 1:
      button = MouseButton::kMiddle;
      break;
    case 2:
      button = MouseButton::kRight;
      break;
    default:
      input_capture_log()->error("unknown mouse button {}, defaulting to Left", event.key());
  }
  platform::Stroke stroke = platform::Stroke::kPress;
  if (event.event_type() == pb::BUTTON_DIRECTION_PRESS) {
    // Recorded before injection is tried, so the set tells what the viewer holds, not what the
    // platform accepted.
    held_buttons_.insert(button);
  } else if (event.event_type() == pb::BUTTON_DIRECTION_RELEASE) {
    held_buttons_.erase(button);
    stroke = platform::Stroke::kRelease;
  } else {
    input_capture_log()->error("dropping mouse button event with no direction: key={}", event.key());
    return;
  }
  auto* pointer = ensure_injector(Slot::kPointer);
  auto done = pointer ? pointer->button(button, stroke) : unavailable_injector();
  if (!done)
    input_capture_log()->error("error mouse button: key={} error={}", event.key(), done.error().text());
}

void InputThread::handle_scroll(const pb::MouseScrollEvent& event) {
  auto* pointer = ensure_injector(Slot::kPointer);
  // Silent, because ensure_injector has already logged the outage.
  if (pointer == nullptr) return;
  // The axes are sent separately: a zero one is skipped, and a vertical failure does not stop the
  // horizontal scroll.
  if (event.y() != 0) {
    if (auto r = pointer->scroll(platform::ScrollAxis::kVertical, event.y()); !r) {
      input_capture_log()->error("error scrolling vertically: x={} y={} error={}", event.x(), event.y(),
                                 r.error().text());
    }
  }
  if (event.x() != 0) {
    if (auto r = pointer->scroll(platform::ScrollAxis::kHorizontal, event.x()); !r) {
      input_capture_log()->error("error scrolling horizontally: x={} y={} error={}", event.x(), event.y(),
                                 r.error().text());
    }
  }
}

void InputThread::handle_keyboard(const pb::KeyboardEvent& event) {
  const bool down = event.event_type() == "keydown";
  const bool up = event.event_type() == "keyup";
  // Ctrl with Alt is how Windows browsers report AltGr, whose characters are real text and must be
  // kept.
  const bool alt_only = event.alt_key() && !event.ctrl_key();
  std::optional<InjectionKey> key;
  if (down) {
    key = map_dom_code(event.code(), event.key(), alt_only);
    // If Numpad1 goes down as "1" and comes up as "End", mapping the keyup afresh would give no
    // key; the stored '1' is released instead.
    if (key && !event.repeat()) code_keys_.insert_or_assign(event.code(), *key);
  } else if (up) {
    // The release matches the press, whatever the key text says now (Shift may have changed it).
    if (auto it = code_keys_.find(event.code()); it != code_keys_.end()) {
      key = it->second;
      code_keys_.erase(it);
    } else {
      // No press is on record for this code, so the keyup's own text is the best guide left.
      key = map_dom_code(event.code(), event.key(), alt_only);
    }
  }
  // At most one of `modifier` and `key` is set, since map_dom_code knows no modifier code.
  const auto modifier = (down || up) ? modifier_of(event.code()) : std::nullopt;
  if (down && !event.repeat()) {
    if (modifier) held_keys_.insert(*modifier);
    if (key) held_keys_.insert(*key);
  } else if (up) {
    if (modifier) held_keys_.erase(*modifier);
    if (key) held_keys_.erase(*key);
  }
  // Comes after the bookkeeping, so a keyup during an outage still takes its key out of
  // held_keys_.
  auto* keyboard = ensure_injector(Slot::kKeyboard);
  if (keyboard == nullptr) return;
  if (down) {
    if (modifier) press_key(*keyboard, *modifier);
    // An ordinary key is pressed once and stays down until its keyup; repeats from the viewer add
    // no further press.
    if (key && !event.repeat()) press_key(*keyboard, *key);
  } else if (up) {
    if (modifier) release_key(*keyboard, *modifier);
    if (key) release_key(*keyboard, *key);
  }
}

}  // namespace input_detail
}  // namespace velkor::server
