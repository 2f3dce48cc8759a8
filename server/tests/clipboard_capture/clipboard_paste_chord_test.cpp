// The paste keystroke the clipboard capture task has typed after a viewer's write.

#include "server/clipboard_capture/clipboard_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkor::server {
namespace {

// Compares the events that paste_chord returns, one by one and in order, with a hand-written table
// for each value of its shift argument. In both tables the modifiers go down first, V is pressed
// and released while they are held, and the modifiers come up in reverse order.
TEST(ClipboardPasteChord, ControlVAndControlShiftV) {
  struct Key {
    const char* code;
    const char* key;
    const char* type;
    bool shift;
    bool ctrl;
  };
  // The ctrl flag is set on the V events alone; Control's own keydown and keyup carry false.
  const std::vector<Key> plain = {{"ControlLeft", "Control", "keydown", false, false},
                                  {"KeyV", "v", "keydown", false, true},
                                  {"KeyV", "v", "keyup", false, true},
                                  {"ControlLeft", "Control", "keyup", false, false}};
  // Shift's events carry ctrl false although Control is already down, and V keeps the lowercase
  // key "v" with shift true.
  const std::vector<Key> shifted = {{"ControlLeft", "Control", "keydown", false, false},
                                    {"ShiftLeft", "Shift", "keydown", false, false},
                                    {"KeyV", "v", "keydown", true, true},
                                    {"KeyV", "v", "keyup", true, true},
                                    {"ShiftLeft", "Shift", "keyup", false, false},
                                    {"ControlLeft", "Control", "keyup", false, false}};
  for (const bool shift : {false, true}) {
    const auto& keys = shift ? shifted : plain;
    const auto chord = paste_chord(shift);
    // Stops the test here on a mismatch, because the loop below indexes chord by the length of
    // keys.
    ASSERT_EQ(chord.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(chord[i].code(), keys[i].code);
      EXPECT_EQ(chord[i].key(), keys[i].key);
      EXPECT_EQ(chord[i].event_type(), keys[i].type);
      EXPECT_EQ(chord[i].shift_key(), keys[i].shift);
      EXPECT_EQ(chord[i].ctrl_key(), keys[i].ctrl);
      EXPECT_EQ(chord[i].location(), 1u);
      EXPECT_FALSE(chord[i].alt_key() || chord[i].meta_key() || chord[i].repeat());
    }
  }
}

}  // namespace
}  // namespace velkor::server
