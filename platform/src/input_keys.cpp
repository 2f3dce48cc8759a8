/*
 * Turns keys and mouse buttons into readable names, named keys through a table and characters as
 * quoted UTF-8.
 */
#include "platform/input_injector.h"

#include "common/utf8.h"

#include <array>

namespace velkor::platform {
namespace {

// Indexed by the NamedKey value, so the order must match the enum: index 6 gives "Return". A new
// key needs its name at the same position.
constexpr std::array<std::string_view, 32> kNamedKeyNames = {
    "LControl", "RControl",  "LShift",    "RShift",     "Alt",  "Meta", "Return", "Tab",
    "Space",    "Backspace", "Escape",    "Delete",     "Home", "End",  "PageUp", "PageDown",
    "UpArrow",  "DownArrow", "LeftArrow", "RightArrow", "F1",   "F2",   "F3",     "F4",
    "F5",       "F6",        "F7",        "F8",         "F9",   "F10",  "F11",    "F12"};

}  // namespace

std::string key_name(const InjectionKey& key) {
  if (const auto* named = std::get_if<NamedKey>(&key.key)) {
    return std::string(kNamedKeyNames[static_cast<std::size_t>(*named)]);
  }
  // The character a becomes Unicode('a').
  std::string name = "Unicode('";
  common::append_utf8(name, std::get<char32_t>(key.key));
  name += "')";
  return name;
}

std::string_view button_name(MouseButton button) {
  switch (button) {
    case MouseButton::kLeft:
      return "Left";
    case MouseButton::kMiddle:
      return "Middle";
    case MouseButton::kRight:
      return "Right";
  }
  // Reached only by a value outside the enumerators.
  return "Left";
}

}  // namespace velkor::platform
