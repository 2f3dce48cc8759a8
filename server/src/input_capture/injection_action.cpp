/*
 * Converts the actions of a request into the form the input thread runs, checking limits, key
 * names and coordinates on the way; it injects nothing itself. A batch goes action by action
 * through one switch, which hands key texts to the chord and modifier parsers and viewport points
 * to the mapping. Each step returns either its value or an error, and the first error ends the
 * conversion of the whole batch. The mapping also works in the other direction, from a pointer
 * position on the desktop back to a viewport pixel.
 */
#include "server/input_capture/injection_action.h"

#include "common/utf8.h"
#include "input_capture/input_thread.h"
#include "input_capture/pixel_math.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace velkor::server {
namespace {

namespace pb = remote_desktop::v1;

std::unexpected<InputError> invalid_action(std::string reason) {
  return common::fail(InputErrorKind::kInvalidAction, std::move(reason));
}
using input_detail::add_origin;
using input_detail::saturate_i32;
using platform::NamedKey;

struct KeyNameEntry {
  std::string_view name;
  NamedKey key;
};

// Searched before the chord keys. The names are lower case because callers lower the text before
// looking it up.
constexpr std::array<KeyNameEntry, 4> kModifierNames = {{
    {"ctrl", NamedKey::kLControl},
    {"shift", NamedKey::kLShift},
    {"alt", NamedKey::kAlt},
    {"meta", NamedKey::kMeta},
}};

// Keys with more than one letter in their name; a single character needs no entry, since
// parse_chord takes it as it is. Some keys have two spellings.
constexpr std::array<KeyNameEntry, 28> kChordKeyNames = {{
    {"enter", NamedKey::kReturn},
    {"return", NamedKey::kReturn},
    {"tab", NamedKey::kTab},
    {"space", NamedKey::kSpace},
    {"backspace", NamedKey::kBackspace},
    {"esc", NamedKey::kEscape},
    {"escape", NamedKey::kEscape},
    {"up", NamedKey::kUpArrow},
    {"down", NamedKey::kDownArrow},
    {"left", NamedKey::kLeftArrow},
    {"right", NamedKey::kRightArrow},
    {"home", NamedKey::kHome},
    {"end", NamedKey::kEnd},
    {"page_up", NamedKey::kPageUp},
    {"page_down", NamedKey::kPageDown},
    {"delete", NamedKey::kDelete},
    {"f1", NamedKey::kF1},
    {"f2", NamedKey::kF2},
    {"f3", NamedKey::kF3},
    {"f4", NamedKey::kF4},
    {"f5", NamedKey::kF5},
    {"f6", NamedKey::kF6},
    {"f7", NamedKey::kF7},
    {"f8", NamedKey::kF8},
    {"f9", NamedKey::kF9},
    {"f10", NamedKey::kF10},
    {"f11", NamedKey::kF11},
    {"f12", NamedKey::kF12},
}};

template <std::size_t N>
std::optional<InjectionKey> lookup(const std::array<KeyNameEntry, N>& table, std::string_view name) {
  const auto it = std::ranges::find(table, name, &KeyNameEntry::name);
  if (it == table.end()) return std::nullopt;
  return InjectionKey::named(it->key);
}

// Only A to Z: a character outside ASCII names itself unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keeps empty parts, so callers can refuse them: `ctrl++` gives `ctrl` and two empty parts, and an
// empty text gives one empty part. The views point into the caller's text.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto plus = text.find('+');
    parts.push_back(text.substr(0, plus));
    if (plus == std::string_view::npos) return parts;
    text.remove_prefix(plus + 1);
  }
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. An `é`
// stored as two bytes counts once, while a letter followed by a combining mark counts twice.
std::size_t count_characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The parsers split the result again, so a list of `ctrl` and `c` means the same as the single
// element `ctrl+c`. An empty list gives an empty text, which parse_modifier accepts as no
// modifiers and parse_chord refuses.
std::string join_plus(const google::protobuf::RepeatedPtrField<std::string>& parts) {
  std::string joined;
  for (int i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '+';
    joined += parts[i];
  }
  return joined;
}

// Three results: an error for a point outside the viewport, a point, or success with nothing in it
// when the request has no coordinate. In the last case the action happens wherever the pointer is.
std::expected<std::optional<InjectionPoint>, InputError> optional_point(bool present,
                                                                        const pb::Coordinate& at,
                                                                        const PointMapping& mapping) {
  if (!present) return std::nullopt;
  auto point = mapping.to_screen(at.x(), at.y());
  if (!point) return std::unexpected(std::move(point.error()));
  return *point;
}

std::expected<InjectionAction, InputError> convert_click(const pb::ClickAction& click,
                                                         const PointMapping& mapping) {
  InjectionAction::Click out;
  // Switching on the integer sends a number outside the named buttons to the default, where it is
  // refused like an unspecified one.
  switch (static_cast<int>(click.button())) {
    case pb::MOUSE_BUTTON_LEFT:
      out.button = MouseButton::kLeft;
      break;
    case pb::MOUSE_BUTTON_RIGHT:
      out.button = MouseButton::kRight;
      break;
    case pb::MOUSE_BUTTON_MIDDLE:
      out.button = MouseButton::kMiddle;
      break;
    default:
      return invalid_action("the mouse button is unspecified");
  }
  if (click.count() > kMaxActionRepeat) {
    return invalid_action(fmt::format("count {} is over the limit of {}", click.count(), kMaxActionRepeat));
  }
  // An unset count arrives as 0 and means one click. Too large a count was refused above, not
  // reduced.
  out.count = std::max<std::uint32_t>(click.count(), 1);
  auto at = optional_point(click.has_coordinate(), click.coordinate(), mapping);
  if (!at) return std::unexpected(std::move(at.error()));
  out.at = *at;
  auto modifiers = parse_modifier(join_plus(click.modifiers()));
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  out.modifiers = std::move(*modifiers);
  return InjectionAction{std::move(out)};
}

std::expected<InjectionAction, InputError> convert_scroll(const pb::ScrollAction& scroll,
                                                          const PointMapping& mapping) {
  InjectionAction::Scroll out;
  // Unlike a click count, the amount is clamped at both ends: 0 becomes 1 and anything above the
  // limit becomes the limit. It is made signed before the directions below negate it, as negating
  // an unsigned number would wrap.
  const auto steps =
      static_cast<std::int32_t>(std::clamp<std::uint32_t>(scroll.amount(), 1, kMaxScrollSteps));
  switch (static_cast<int>(scroll.direction())) {
    case pb::SCROLL_DIRECTION_UP:
      // Up and left are negative lengths, down and right positive. The whole struct is assigned
      // here, so the point may only be filled in after the switch.
      out = {platform::ScrollAxis::kVertical, -steps, std::nullopt};
      break;
    case pb::SCROLL_DIRECTION_DOWN:
      out = {platform::ScrollAxis::kVertical, steps, std::nullopt};
      break;
    case pb::SCROLL_DIRECTION_LEFT:
      out = {platform::ScrollAxis::kHorizontal, -steps, std::nullopt};
      break;
    case pb::SCROLL_DIRECTION_RIGHT:
      out = {platform::ScrollAxis::kHorizontal, steps, std::nullopt};
      break;
    default:
      return invalid_action("the scroll direction is unspecified");
  }
  auto at = optional_point(scroll.has_coordinate(), scroll.coordinate(), mapping);
  if (!at) return std::unexpected(std::move(at.error()));
  out.at = *at;
  return InjectionAction{out};
}

std::expected<InjectionAction, InputError> convert_drag(const pb::DragAction& drag,
                                                        const PointMapping& mapping) {
  if (drag.path_size() < 2) return invalid_action("a drag needs at least two points");
  if (static_cast<std::size_t>(drag.path_size()) > kMaxDragPoints) {
    return invalid_action(
        fmt::format("the drag has {} points, over the limit of {}", drag.path_size(), kMaxDragPoints));
  }
  InjectionAction::Drag out;
  // A single point outside the viewport refuses the whole drag, so no shortened path is ever
  // returned.
  for (const auto& at : drag.path()) {
    auto point = mapping.to_screen(at.x(), at.y());
    if (!point) return std::unexpected(std::move(point.error()));
    out.path.push_back(*point);
  }
  auto modifiers = parse_modifier(join_plus(drag.modifiers()));
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  out.modifiers = std::move(*modifiers);
  return InjectionAction{std::move(out)};
}

}  // namespace

// The fixed wording for a kind of error, empty where there is none; an invalid action is described
// by the reason given to invalid_action instead.
std::string_view kind_text(InputErrorKind kind) {
  switch (kind) {
    case InputErrorKind::kInvalidAction:
    case InputErrorKind::kInjectorFailed:
      return {};
    case InputErrorKind::kBackendUnavailable:
      return input_detail::kUnavailable;
    case InputErrorKind::kPointerUnreadable:
      return "could not read the pointer position";
  }
  return {};
}

// Modifiers may stand anywhere, so `c+ctrl` equals `ctrl+c`, and they keep their written order,
// which is the order they are pressed in. Exactly one other key is required. Case and surrounding
// white space do not count: ` Ctrl + C ` gives control and the character `c`, without shift.
std::expected<ParsedChord, InputError> parse_chord(std::string_view chord) {
  std::vector<InjectionKey> modifiers;
  std::optional<InjectionKey> key;
  for (const auto raw : split_plus(chord)) {
    const auto part = lower_ascii(common::trim_unicode_white_space(raw));
    if (part.empty()) return invalid_action(fmt::format("`{}` has an empty chord part", chord));
    if (auto modifier = lookup(kModifierNames, part)) {
      modifiers.push_back(*modifier);
      continue;
    }
    // Tested before the part is looked up, so a second key is reported as one too many even when
    // its name is unknown.
    if (key) return invalid_action(fmt::format("`{}` names more than one non-modifier key", chord));
    // Names come first; what is left must decode to exactly one character. `é` passes although it
    // takes two bytes, while `ab` is an unknown key.
    if (auto named = lookup(kChordKeyNames, part)) {
      key = *named;
    } else if (const auto chars = common::decode_utf8_lossy(part); chars.size() == 1) {
      key = InjectionKey::character(chars.front());
    } else {
      return invalid_action(fmt::format("unknown key `{}`", part));
    }
  }
  // Reached with modifiers alone, as in `ctrl+shift`; an empty chord has already failed on its
  // empty part.
  if (!key) return invalid_action(fmt::format("`{}` names no key to press", chord));
  return ParsedChord{std::move(modifiers), *key};
}

std::expected<std::vector<InjectionKey>, InputError> parse_modifier(std::string_view text) {
  std::vector<InjectionKey> modifiers;
  // A blank text means no modifiers. Past this point an empty part is an error, so `ctrl+` is
  // refused.
  if (common::trim_unicode_white_space(text).empty()) return modifiers;
  for (const auto raw : split_plus(text)) {
    const auto part = lower_ascii(common::trim_unicode_white_space(raw));
    auto modifier = lookup(kModifierNames, part);
    if (!modifier) {
      return invalid_action(fmt::format("`{}` is not a modifier; expected ctrl, shift, alt or meta", part));
    }
    modifiers.push_back(*modifier);
  }
  return modifiers;
}

// With a 1280 wide viewport on a 1920 wide display, x=1 gives floor(1.5 * 1920 / 1280) = 2 and
// x=1279 gives 1919. The monitor's origin is then added: on a monitor whose left edge is at -1920,
// 1919 becomes -1.
std::expected<InjectionPoint, InputError> PointMapping::to_screen(std::uint32_t x, std::uint32_t y) const {
  // This also refuses every point of a viewport with a zero side, so the division below never has
  // a zero divisor.
  if (x >= viewport_width || y >= viewport_height) {
    return invalid_action(
        fmt::format("({}, {}) is outside the {}x{} viewport", x, y, viewport_width, viewport_height));
  }
  // The product comes before the division; each viewport pixel maps to the display pixel under its centre.
  const auto axis = [](std::uint32_t v, std::uint32_t viewport, std::uint32_t display) {
    const double mapped = std::floor((v + 0.5) * display / viewport);
    // The result is capped at the display's last pixel. The inner maximum keeps that cap at 0, not
    // -1, for a display of size 0.
    return std::min(saturate_i32(mapped), saturate_i32(std::max<double>(double(display) - 1, 0)));
  };
  return InjectionPoint{add_origin(axis(x, viewport_width, display_width), monitor_left),
                        add_origin(axis(y, viewport_height, display_height), monitor_top)};
}

// Cannot fail: a pointer off this monitor is moved to the nearest edge. With a 1280 wide viewport
// on a 1920 wide display, 1919 gives floor(1279.33) = 1279, 3000 pixels from the left edge also
// gives 1279, and a position left of the monitor gives 0.
std::pair<std::uint32_t, std::uint32_t> PointMapping::to_viewport(platform::PointerPosition position) const {
  const auto axis = [](std::int64_t p, std::uint32_t viewport, std::uint32_t display) -> std::uint32_t {
    if (display == 0) return 0;
    const double mapped = std::floor(double(viewport) * double(std::max<std::int64_t>(p, 0)) / display);
    // Without the test for 0, viewport - 1 would wrap to the largest unsigned value and the cap
    // would be lost.
    return std::min(input_detail::saturate_u32(mapped), viewport == 0 ? 0 : viewport - 1);
  };
  // Widened to 64 bits first, because the difference of two 32-bit values can overflow 32 bits.
  return {axis(std::int64_t{position.x} - monitor_left, viewport_width, display_width),
          axis(std::int64_t{position.y} - monitor_top, viewport_height, display_height)};
}

std::expected<InjectionAction, InputError> to_injection_action(const pb::Action& action,
                                                               const PointMapping& mapping) {
  switch (action.kind_case()) {
    case pb::Action::kTypeText: {
      const auto& text = action.type_text().text();
      // The limit is on characters, not bytes, and a text of exactly the limit is accepted.
      if (const auto n = count_characters(text); n > kMaxTypedCharacters) {
        return invalid_action(
            fmt::format("the text has {} characters, over the limit of {}", n, kMaxTypedCharacters));
      }
      return InjectionAction{InjectionAction::TypeText{text}};
    }
    case pb::Action::kKeyChord: {
      const auto& chord = action.key_chord();
      auto parsed = parse_chord(join_plus(chord.chord()));
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      if (chord.repeat() > kMaxActionRepeat) {
        return invalid_action(
            fmt::format("repeat {} is over the limit of {}", chord.repeat(), kMaxActionRepeat));
      }
      // A repeat of 0 means one press, as with a click's count.
      return InjectionAction{InjectionAction::KeyChord{parsed->key, std::move(parsed->modifiers),
                                                       std::max<std::uint32_t>(chord.repeat(), 1)}};
    }
    case pb::Action::kClick:
      return convert_click(action.click(), mapping);
    case pb::Action::kMouseMove: {
      // A click or scroll without a coordinate uses the current pointer position, but a move has
      // nothing to do without one.
      if (!action.mouse_move().has_coordinate()) return invalid_action("a mouse move needs a coordinate");
      const auto& at = action.mouse_move().coordinate();
      auto point = mapping.to_screen(at.x(), at.y());
      if (!point) return std::unexpected(std::move(point.error()));
      return InjectionAction{InjectionAction::MouseMove{*point}};
    }
    case pb::Action::kScroll:
      return convert_scroll(action.scroll(), mapping);
    case pb::Action::kDrag:
      return convert_drag(action.drag(), mapping);
    case pb::Action::kSetClipboard:
      return InjectionAction{InjectionAction::SetClipboard{action.set_clipboard().text()}};
    case pb::Action::KIND_NOT_SET:
      // Leaves the switch for the refusal below, which also takes any kind without a case here.
      break;
  }
  return invalid_action("no action kind set");
}

// All or nothing: if one action is refused, those already converted are dropped with it. An empty
// list gives an empty batch.
std::expected<std::vector<InjectionAction>, InputError> to_injection_batch(
    const google::protobuf::RepeatedPtrField<pb::Action>& actions, const PointMapping& mapping) {
  if (static_cast<std::size_t>(actions.size()) > kMaxBatchActions) {
    return invalid_action(
        fmt::format("the batch has {} actions, over the limit of {}", actions.size(), kMaxBatchActions));
  }
  std::vector<InjectionAction> out;
  out.reserve(static_cast<std::size_t>(actions.size()));
  for (int i = 0; i < actions.size(); ++i) {
    auto converted = to_injection_action(actions[i], mapping);
    // The number counts from 0, so a fault in the second action is reported as `action 1`.
    if (!converted) return invalid_action(fmt::format("action {}: {}", i, converted.error().text()));
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace velkor::server
