/*
 * Checks the two conversions applied to a viewer's input: a browser key event (code, key text, Alt
 * flag) into an injection key, and a point in the captured picture into desktop coordinates. Each
 * test calls its function directly with literal inputs and compares the result by value. A key
 * with no mapping is expected as an empty optional, not as an error.
 */
#include "server/input_capture/viewer_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velkor::server {
namespace {

using platform::NamedKey;

struct DomCodeCase {
  std::string code;
  std::string key;
  bool alt_only;
  std::optional<InjectionKey> expected;
};

// A letter code takes a one-character key text; an empty or longer text such as "ab" falls back to
// the code's letter, and a bare "Key" has none to offer. Numpad7 yields '7' for the text "7" but
// nothing for "Home".
TEST(MapDomCode, FollowsTheKeyTextForLettersAndTheCodeForTheRest) {
  const auto c = [](char32_t ch) { return std::optional(InjectionKey::character(ch)); };
  const auto n = [](NamedKey k) { return std::optional(InjectionKey::named(k)); };
  const std::vector<DomCodeCase> cases = {
      {"KeyA", "a", false, c('a')},
      {"KeyA", "A", false, c('a')},
      {"KeyQ", "É", false, c(U'é')},  // non-ASCII key text, lower-cased
      {"KeyQ", "Ж", false, c(U'ж')},
      {"KeyQ", "Σ", false, c(U'σ')},
      {"KeyQ", "ж", true, c('q')},    // Alt alone: the code's letter
      {"KeyQ", "@", true, c('@')},    // an ASCII key text is used in every case
      {"KeyQ", "€", false, c(U'€')},  // no lower case: unchanged
      {"KeyA", "", false, c('a')},
      {"KeyA", "ab", false, c('a')},
      {"Key", "", false, std::nullopt},
      {"Numpad7", "7", false, c('7')},
      {"Numpad7", "Home", false, std::nullopt},
      {"NumpadEnter", "Enter", false, n(NamedKey::kReturn)},
      {"Digit1", "!", false, c('1')},
      {"Backquote", "~", false, c('`')},
      {"Backslash", "|", false, c('\\')},
      {"Quote", "\"", false, c('\'')},
      {"Enter", "Enter", false, n(NamedKey::kReturn)},
      {"ArrowLeft", "ArrowLeft", false, n(NamedKey::kLeftArrow)},
      {"PageDown", "PageDown", false, n(NamedKey::kPageDown)},
      {"F12", "F12", false, n(NamedKey::kF12)},
      {"F13", "F13", false, std::nullopt},
      {"ContextMenu", "ContextMenu", false, std::nullopt},
      {"IntlBackslash", "<", false, std::nullopt},
      {"ShiftLeft", "Shift", false, std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(map_dom_code(k.code, k.key, k.alt_only), k.expected)
        << k.code << " " << k.key << " " << k.alt_only;
  }
}

TEST(MapViewerPoint, ScalesTruncatesTowardZeroAndAddsTheMonitorOrigin) {
  desktop::CaptureGeometry geometry;
  geometry.scale = 2.0;
  geometry.monitor_left = 1920;
  EXPECT_EQ(map_viewer_point(100, 10, geometry), (InjectionPoint{2120, 20}));
  geometry.scale = 1.5;
  // 3 × 1.5 = 4.5 becomes 4, giving 1924; -4.5 becomes -4, where rounding down would give -5.
  EXPECT_EQ(map_viewer_point(3, -3, geometry), (InjectionPoint{1924, -4}));
  // Truncation comes before the origin is added: -4.5 becomes -4, giving 1916. Truncating the sum
  // 1915.5 would give 1915.
  EXPECT_EQ(map_viewer_point(-3, 0, geometry), (InjectionPoint{1916, 0}));
  geometry.scale = 1e12;  // held at the 32-bit range, never wrapped
  EXPECT_EQ(map_viewer_point(1, -1, geometry), (InjectionPoint{std::numeric_limits<std::int32_t>::max(),
                                                               std::numeric_limits<std::int32_t>::min()}));
  // Converting NaN to an integer is undefined in C++, so it has to count as offset 0, leaving just
  // the monitor origin.
  geometry.scale = std::nan("");
  EXPECT_EQ(map_viewer_point(5, 5, geometry), (InjectionPoint{1920, 0}));
}

}  // namespace
}  // namespace velkor::server
