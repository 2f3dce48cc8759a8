#include "platform/input_injector.h"
#include "platform/x11_errors.h"

#include "common/log.h"
#include "common/thread_checker.h"
#include "common/utf8.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace velkor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A receiver reads a key event's keysym when it handles the event, from the keyboard mapping it has
// then; a spare keycode rebound or unbound sooner shows it another character or NoSymbol.
constexpr auto kSpareBindingHold = std::chrono::milliseconds(50);

// XTest carries coordinates as 16-bit values, which wrap; positions are held inside the root window.
constexpr std::int32_t kMaxXCoordinate = std::numeric_limits<std::int16_t>::max();

// X wheel buttons: 4 up, 5 down, 6 left, 7 right.
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;

// Keysyms of the named keys, in the order of NamedKey. "Meta" is the Windows key (Super), "Alt" the
// left Alt key.
constexpr std::array<KeySym, 32> kNamedKeysyms = {
    XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R, XK_Alt_L, XK_Super_L, XK_Return, XK_Tab,
    XK_space,     XK_BackSpace, XK_Escape,  XK_Delete,  XK_Home,  XK_End,     XK_Prior,  XK_Next,
    XK_Up,        XK_Down,      XK_Left,    XK_Right,   XK_F1,    XK_F2,      XK_F3,     XK_F4,
    XK_F5,        XK_F6,        XK_F7,      XK_F8,      XK_F9,    XK_F10,     XK_F11,    XK_F12};

// The keysym of a character: Latin-1 characters are their own keysyms, the rest of Unicode lives at
// 0x01000000 + code point; a tab and a line feed are the Tab and Return keys.
KeySym character_keysym(char32_t c) {
  if (c == U'\t') return XK_Tab;
  if (c == U'\n') return XK_Return;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

KeySym keysym_of(const InjectionKey& key) {
  if (const auto* named = std::get_if<NamedKey>(&key.key))
    return kNamedKeysyms[static_cast<std::size_t>(*named)];
  return character_keysym(std::get<char32_t>(key.key));
}

// The injector's texts put the X side's reason in parentheses after the kind's text.
std::unexpected<InputInjectorError> injector_failure(InputInjectorErrorKind kind, std::string_view why) {
  return common::fail(kind, fmt::format("({})", why));
}

// A keycode without symbols that the injector binds to characters no key produces.
struct SpareKeycode {
  KeyCode code = 0;
  KeySym bound = NoSymbol;
  Clock::time_point last_used{};
  bool held = false;
};

// Where a keysym sits on the keyboard: its keycode and level (0 plain, 1 with Shift).
struct KeyPlace {
  KeyCode code = 0;
  int level = 0;
};

class X11InputInjector final : public InputInjector {
 public:
  explicit X11InputInjector(std::unique_ptr<XConnection> connection)
      : connection_(std::move(connection)), display_(connection_->display()) {
    root_ = DefaultRootWindow(display_);
    root_width_ = DisplayWidth(display_, DefaultScreen(display_));
    root_height_ = DisplayHeight(display_, DefaultScreen(display_));
    // The root's ConfigureNotify keeps the screen size current without a round trip per move.
    XSelectInput(display_, root_, StructureNotifyMask);
    XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    load_keyboard_mapping(true);
  }

  ~X11InputInjector() override {
    thread_.check();
    if (connection_->lost()) return;
    for (const auto code : down_keys_) XTestFakeKeyEvent(display_, code, False, CurrentTime);
    for (const auto button : down_buttons_) XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XFlush(display_);
    // Spare bindings are undone before the connection closes, each once its last event is old enough.
    for (auto& spare : spares_) {
      if (spare.bound == NoSymbol) continue;
      std::this_thread::sleep_until(spare.last_used + kSpareBindingHold);
      unbind(spare);
    }
    (void)connection_->sync();
  }

  std::expected<void, InputInjectorError> key(const InjectionKey& key, Stroke stroke) override {
    thread_.check();
    drain_events();
    return key_stroke(keysym_of(key), stroke);
  }

  std::expected<void, InputInjectorError> button(MouseButton button, Stroke stroke) override {
    thread_.check();
    drain_events();
    const unsigned number = button == MouseButton::kLeft ? 1 : button == MouseButton::kMiddle ? 2 : 3;
    if (stroke != Stroke::kRelease) {
      XTestFakeButtonEvent(display_, number, True, CurrentTime);
      down_buttons_.insert(number);
    }
    if (stroke != Stroke::kPress) {
      XTestFakeButtonEvent(display_, number, False, CurrentTime);
      down_buttons_.erase(number);
    }
    return finish();
  }

  std::expected<void, InputInjectorError> move_to(std::int32_t x, std::int32_t y) override {
    thread_.check();
    drain_events();
    const auto held_x = std::clamp(x, 0, std::clamp(root_width_ - 1, 0, kMaxXCoordinate));
    const auto held_y = std::clamp(y, 0, std::clamp(root_height_ - 1, 0, kMaxXCoordinate));
    XTestFakeMotionEvent(display_, DefaultScreen(display_), held_x, held_y, CurrentTime);
    return finish();
  }

  std::expected<void, InputInjectorError> scroll(ScrollAxis axis, std::int32_t steps) override {
    thread_.check();
    drain_events();
    const bool vertical = axis == ScrollAxis::kVertical;
    const unsigned number =
        steps > 0 ? (vertical ? kWheelDown : kWheelRight) : (vertical ? kWheelUp : kWheelLeft);
    const auto count = steps < 0 ? -static_cast<std::int64_t>(steps) : steps;
    for (std::int64_t i = 0; i < count; ++i) {
      XTestFakeButtonEvent(display_, number, True, CurrentTime);
      XTestFakeButtonEvent(display_, number, False, CurrentTime);
    }
    return finish();
  }

  std::expected<void, InputInjectorError> type_text(std::string_view text) override {
    thread_.check();
    if (text.find('\0') != std::string_view::npos) {
      return injector_failure(InputInjectorErrorKind::kInvalidInput, "the text contained a null byte");
    }
    drain_events();
    for (const char32_t c : common::decode_utf8_lossy(text)) {
      if (auto typed = key_stroke(character_keysym(c), Stroke::kClick); !typed) return typed;
    }
    return {};
  }

  std::expected<PointerPosition, InputInjectorError> pointer_position() override {
    thread_.check();
    drain_events();
    Window root = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned mask = 0;
    const bool on_screen =
        XQueryPointer(display_, root_, &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    if (auto synced = finish(); !synced) return std::unexpected(synced.error());
    if (!on_screen) return common::fail(InputInjectorErrorKind::kPointerElsewhere);
    return PointerPosition{root_x, root_y};
  }

 private:
  std::expected<void, InputInjectorError> key_stroke(KeySym keysym, Stroke stroke) {
    release_aged_spares();
    if (const auto place = find_key(keysym)) return stroke_key(*place, stroke);
    // A key pressed through a spare keycode is released through the same one.
    auto* spare = find_spare(keysym);
    if (spare == nullptr) {
      auto bound = bind_spare(keysym);
      if (!bound) return std::unexpected(bound.error());
      spare = *bound;
    }
    auto result = stroke_key(KeyPlace{spare->code, 0}, stroke);
    spare->last_used = Clock::now();
    if (stroke == Stroke::kPress) spare->held = true;
    if (stroke == Stroke::kRelease) spare->held = false;
    return result;
  }

  std::expected<void, InputInjectorError> stroke_key(KeyPlace place, Stroke stroke) {
    // The second level needs Shift, unless Shift is down already (a viewer may hold it).
    const bool shift = place.level == 1 && shift_code_ != 0 && !down_keys_.contains(shift_code_) &&
                       stroke != Stroke::kRelease;
    if (shift) XTestFakeKeyEvent(display_, shift_code_, True, CurrentTime);
    if (stroke != Stroke::kRelease) {
      XTestFakeKeyEvent(display_, place.code, True, CurrentTime);
      down_keys_.insert(place.code);
    }
    if (stroke != Stroke::kPress) {
      XTestFakeKeyEvent(display_, place.code, False, CurrentTime);
      down_keys_.erase(place.code);
    }
    if (shift) XTestFakeKeyEvent(display_, shift_code_, False, CurrentTime);
    return finish();
  }

  // Waits until the server has handled the requests so far and turns an X error among them into the
  // injector's failure text.
  std::expected<void, InputInjectorError> finish() {
    if (auto synced = connection_->sync(); !synced)
      return injector_failure(InputInjectorErrorKind::kSimulationFailed, synced.error().text());
    if (auto error = connection_->take_error())
      return injector_failure(InputInjectorErrorKind::kSimulationFailed, error->text);
    return {};
  }

  std::optional<KeyPlace> find_key(KeySym keysym) const {
    const auto it = keys_.find(keysym);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }

  SpareKeycode* find_spare(KeySym keysym) {
    const auto it = std::ranges::find(spares_, keysym, &SpareKeycode::bound);
    return it == spares_.end() ? nullptr : &*it;
  }

  // Binds `keysym` to the next spare keycode in turn that is not held, waiting for that keycode's
  // previous binding to age if it was used a moment ago.
  std::expected<SpareKeycode*, InputInjectorError> bind_spare(KeySym keysym) {
    for (std::size_t tried = 0; tried < spares_.size(); ++tried) {
      auto& spare = spares_[next_spare_];
      next_spare_ = (next_spare_ + 1) % spares_.size();
      if (spare.held) continue;
      if (spare.bound != NoSymbol) std::this_thread::sleep_until(spare.last_used + kSpareBindingHold);
      std::array<KeySym, 2> syms = {keysym, keysym};
      XChangeKeyboardMapping(display_, spare.code, static_cast<int>(syms.size()), syms.data(), 1);
      ++own_mapping_changes_;
      if (auto done = connection_->sync(); !done) {
        return injector_failure(InputInjectorErrorKind::kKeyMappingFailed, done.error().text());
      }
      if (auto error = connection_->take_error()) {
        spare.bound = NoSymbol;
        return injector_failure(InputInjectorErrorKind::kKeyMappingFailed, error->text);
      }
      spare.bound = keysym;
      spare.last_used = Clock::now();
      return &spare;
    }
    return common::fail(InputInjectorErrorKind::kNoSpareKeycode);
  }

  // Lazily undoes the spare bindings whose last event is old enough, so the keyboard mapping keeps
  // no more of them than the last moments of typing need.
  void release_aged_spares() {
    const auto now = Clock::now();
    for (auto& spare : spares_) {
      if (spare.bound != NoSymbol && !spare.held && now - spare.last_used >= kSpareBindingHold) unbind(spare);
    }
  }

  void unbind(SpareKeycode& spare) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display_, spare.code, 1, &none, 1);
    ++own_mapping_changes_;
    spare.bound = NoSymbol;
    if (auto done = connection_->sync(); !done) {
      common::logger(kX11LogTarget)->warn("error when unmapping keysym: ({})", done.error().text());
    } else if (auto error = connection_->take_error()) {
      common::logger(kX11LogTarget)->warn("error when unmapping keysym: ({})", error->text);
    }
  }

  // Takes the events the server sends every client: keyboard mapping changes (ours, announced back,
  // or another client's) and the root window's size.
  void drain_events() {
    bool reload = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ConfigureNotify && event.xconfigure.window == root_) {
        root_width_ = event.xconfigure.width;
        root_height_ = event.xconfigure.height;
      } else if (event.type == MappingNotify && event.xmapping.request == MappingKeyboard) {
        if (own_mapping_changes_ > 0 && event.xmapping.count == 1 && is_spare(event.xmapping.first_keycode)) {
          --own_mapping_changes_;
        } else {
          reload = true;
        }
      }
    }
    if (reload) load_keyboard_mapping(false);
  }

  bool is_spare(int code) const {
    return std::ranges::any_of(spares_, [code](const SpareKeycode& s) { return s.code == code; });
  }

  // Reads where each keysym sits (levels 0 and 1, the first keycode wins, level 0 before level 1) and,
  // the first time, which keycodes have no symbols at all.
  void load_keyboard_mapping(bool find_spares) {
    keys_.clear();
    const int count = max_keycode_ - min_keycode_ + 1;
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_), count, &per_code);
    if (syms == nullptr) return;
    for (int level = 0; level < std::min(per_code, 2); ++level) {
      for (int i = 0; i < count; ++i) {
        const auto code = static_cast<KeyCode>(min_keycode_ + i);
        const KeySym sym = syms[i * per_code + level];
        if (sym == NoSymbol || is_spare(code)) continue;
        keys_.try_emplace(sym, KeyPlace{code, level});
      }
    }
    if (find_spares) {
      for (int i = 0; i < count; ++i) {
        const auto* first = syms + static_cast<std::ptrdiff_t>(i) * per_code;
        if (std::all_of(first, first + per_code, [](KeySym s) { return s == NoSymbol; })) {
          spares_.push_back(SpareKeycode{.code = static_cast<KeyCode>(min_keycode_ + i)});
        }
      }
    }
    XFree(syms);
    const auto shift = keys_.find(XK_Shift_L);
    shift_code_ = shift == keys_.end() ? 0 : shift->second.code;
  }

  // One thread makes, uses and destroys the injector (Xlib's connection state is not guarded).
  common::ThreadChecker thread_;
  std::unique_ptr<XConnection> connection_;
  Display* display_;
  Window root_ = 0;
  std::int32_t root_width_ = 0;
  std::int32_t root_height_ = 0;
  int min_keycode_ = 0;
  int max_keycode_ = 0;
  std::map<KeySym, KeyPlace> keys_;
  std::vector<SpareKeycode> spares_;
  std::size_t next_spare_ = 0;
  int own_mapping_changes_ = 0;
  KeyCode shift_code_ = 0;
  // What this injector holds down, released when it goes.
  std::set<KeyCode> down_keys_;
  std::set<unsigned> down_buttons_;
};

}  // namespace

std::string_view kind_text(InputInjectorErrorKind kind) {
  switch (kind) {
    case InputInjectorErrorKind::kUnavailable:
      return "";
    case InputInjectorErrorKind::kSimulationFailed:
      return "simulating input failed";
    case InputInjectorErrorKind::kInvalidInput:
      return "you tried to simulate invalid input";
    case InputInjectorErrorKind::kKeyMappingFailed:
      return "error when mapping keycode to keysym";
    case InputInjectorErrorKind::kNoSpareKeycode:
      return "there were no empty keycodes that could be used";
    case InputInjectorErrorKind::kPointerElsewhere:
      return "the pointer is on another screen";
  }
  return "";
}

std::expected<std::unique_ptr<InputInjector>, InputInjectorError> InputInjector::create() {
  return create({});
}

std::expected<std::unique_ptr<InputInjector>, InputInjectorError> InputInjector::create(
    std::string_view display) {
  auto connection = XConnection::open(display);
  if (!connection) return common::fail(InputInjectorErrorKind::kUnavailable, connection.error().text());
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension((*connection)->display(), &event_base, &error_base, &major, &minor)) {
    return common::fail(
        InputInjectorErrorKind::kUnavailable,
        fmt::format("the X display {} has no XTest extension", DisplayString((*connection)->display())));
  }
  return std::make_unique<X11InputInjector>(std::move(*connection));
}

}  // namespace velkor::platform
