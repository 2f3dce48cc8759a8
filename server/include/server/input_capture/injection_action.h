#pragma once

// Scripted input: the steps of an action batch, how the request plane's `Action`s become them, and
// the chord and modifier grammar.

#include "platform/input_injector.h"
#include "proto/messages.h"
#include "server/input_capture/input_error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::server {

using InjectionKey = platform::InjectionKey;
using MouseButton = platform::MouseButton;

// Outside input is bounded before it reaches the input thread, which serves viewers between batches:
// one request can hold it for seconds at most.
inline constexpr std::uint32_t kMaxActionRepeat = 100;  // a chord's repeat and a click's count
inline constexpr std::size_t kMaxTypedCharacters = 10'000;
inline constexpr std::size_t kMaxDragPoints = 1'000;
inline constexpr std::size_t kMaxBatchActions = 1'000;
inline constexpr std::uint32_t kMaxScrollSteps = 1'000;

// A point of the virtual screen (root window pixels).
struct InjectionPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const InjectionPoint&) const = default;
};

struct InjectionAction {
  struct TypeText {
    std::string text;
    bool operator==(const TypeText&) const = default;
  };
  struct KeyChord {
    InjectionKey key;
    std::vector<InjectionKey> modifiers;  // in chord order
    std::uint32_t repeat = 1;
    bool operator==(const KeyChord&) const = default;
  };
  struct Click {
    MouseButton button = MouseButton::kLeft;
    std::uint32_t count = 1;
    std::optional<InjectionPoint> at;
    std::vector<InjectionKey> modifiers;
    bool operator==(const Click&) const = default;
  };
  struct MouseMove {
    InjectionPoint to;
    bool operator==(const MouseMove&) const = default;
  };
  struct Scroll {
    platform::ScrollAxis axis = platform::ScrollAxis::kVertical;
    std::int32_t length = 0;  // wheel steps, positive = down or right
    std::optional<InjectionPoint> at;
    bool operator==(const Scroll&) const = default;
  };
  struct Drag {
    std::vector<InjectionPoint> path;
    std::vector<InjectionKey> modifiers;
    bool operator==(const Drag&) const = default;
  };
  struct SetClipboard {
    std::string text;
    bool operator==(const SetClipboard&) const = default;
  };

  std::variant<TypeText, KeyChord, Click, MouseMove, Scroll, Drag, SetClipboard> kind;
  bool operator==(const InjectionAction&) const = default;
};

struct ParsedChord {
  std::vector<InjectionKey> modifiers;
  InjectionKey key;
  bool operator==(const ParsedChord&) const = default;
};

// "ctrl+shift+t" -> left Control, left Shift, 't'. Parts are trimmed and A-Z lower-cased.
std::expected<ParsedChord, InputError> parse_chord(std::string_view chord);
// "ctrl + shift" -> left Control, left Shift; an empty text names none.
std::expected<std::vector<InjectionKey>, InputError> parse_modifier(std::string_view text);

// The request plane's mapping of a client's viewport onto the captured display (the capture
// source's size) and on to the virtual screen, where the captured monitor starts at
// (monitor_left, monitor_top).
struct PointMapping {
  std::uint32_t viewport_width = 0;
  std::uint32_t viewport_height = 0;
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
  std::int32_t monitor_left = 0;
  std::int32_t monitor_top = 0;

  // The virtual-screen point under the centre of viewport pixel (x, y); fails with
  // "({}, {}) is outside the {}x{} viewport".
  std::expected<InjectionPoint, InputError> to_screen(std::uint32_t x, std::uint32_t y) const;
  // A virtual-screen pointer position read back into the viewport, held inside it.
  std::pair<std::uint32_t, std::uint32_t> to_viewport(platform::PointerPosition position) const;
};

std::expected<InjectionAction, InputError> to_injection_action(const remote_desktop::v1::Action& action,
                                                               const PointMapping& mapping);

// Every action of a request, in order; the first that cannot be converted fails the whole batch
// with "action {}: {}" (its 0-based index and the reason), as does a batch over kMaxBatchActions.
std::expected<std::vector<InjectionAction>, InputError> to_injection_batch(
    const google::protobuf::RepeatedPtrField<remote_desktop::v1::Action>& actions,
    const PointMapping& mapping);

}  // namespace velkor::server
