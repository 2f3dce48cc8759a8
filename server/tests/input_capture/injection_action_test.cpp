/*
 * Checks how a client's request becomes something the input thread can run, without a thread or an
 * injector. It starts with the pieces, chord and modifier texts parsed into keys and viewport
 * points mapped to desktop pixels and back, then covers whole protobuf actions, which combine
 * those pieces with defaults and caps, and last the batches made of such actions. Tables of rows
 * hold either the expected value or the expected error text, and as_text() brings a result into
 * that form so that one comparison serves both.
 */
#include "server/input_capture/injection_action.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkor::server {
namespace {

namespace pb = remote_desktop::v1;
using platform::NamedKey;
using Expected = std::expected<InjectionAction, std::string>;

// The result with its error as text: the texts are what a request's reply carries.
template <class T>
std::expected<T, std::string> as_text(std::expected<T, InputError> result) {
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

InjectionKey chord_named(NamedKey k) {
  return InjectionKey::named(k);
}

InjectionKey chord_char(char32_t c) {
  return InjectionKey::character(c);
}

// The RIGHT monitor of a 3840x1080 desktop, a client viewport of 1280x720.
constexpr PointMapping kRightMonitorMapping{1280, 720, 1920, 1080, 1920, 0};

// The expected side holds a parsed chord or the exact error text, so a changed wording fails the
// row.
struct ChordCase {
  std::string chord;
  std::expected<ParsedChord, std::string> expected;
};

// Modifiers are gathered in text order wherever the key stands, so "a+ctrl" gives Ctrl and 'a',
// and a modifier named twice is kept twice. Spaces around a part and the case of Latin letters do
// not matter. An unknown key is quoted in its lowered form: "ctrl+F13" reports `f13`.
TEST(ParseChord, NamesModifiersAndOneKeyOrSaysWhatIsWrong) {
  const auto lctrl = chord_named(NamedKey::kLControl);
  const auto lshift = chord_named(NamedKey::kLShift);
  // Because + separates the parts, "ctrl++" is refused for an empty part rather than read as the
  // plus key. The empty string counts as one empty part.
  const std::vector<ChordCase> cases = {
      {"Ctrl+Shift+T", ParsedChord{{lctrl, lshift}, chord_char('t')}},
      {" alt + f4 ", ParsedChord{{chord_named(NamedKey::kAlt)}, chord_named(NamedKey::kF4)}},
      {"a+ctrl", ParsedChord{{lctrl}, chord_char('a')}},
      {"ctrl+ctrl+a", ParsedChord{{lctrl, lctrl}, chord_char('a')}},
      {"Ctrl+C", ParsedChord{{lctrl}, chord_char('c')}},
      {"meta+page_down", ParsedChord{{chord_named(NamedKey::kMeta)}, chord_named(NamedKey::kPageDown)}},
      {"ESC", ParsedChord{{}, chord_named(NamedKey::kEscape)}},
      {"return", ParsedChord{{}, chord_named(NamedKey::kReturn)}},
      {"shift+Ж", ParsedChord{{lshift}, chord_char(U'Ж')}},  // only A to Z are lowered
      {"ctrl", std::unexpected("`ctrl` names no key to press")},
      {"ctrl+shift", std::unexpected("`ctrl+shift` names no key to press")},
      {"a+b", std::unexpected("`a+b` names more than one non-modifier key")},
      {"ctrl++", std::unexpected("`ctrl++` has an empty chord part")},
      {"", std::unexpected("`` has an empty chord part")},
      {"ctrl+pgup", std::unexpected("unknown key `pgup`")},
      {"ctrl+F13", std::unexpected("unknown key `f13`")},
  };
  // The chord is printed with a mismatch, since EXPECT_EQ goes on with the rest of the table and
  // the row would otherwise be hard to find.
  for (const auto& c : cases) EXPECT_EQ(as_text(parse_chord(c.chord)), c.expected) << c.chord;
}

// Blank text is valid here and means no modifiers, whereas parse_chord() refuses an empty string.
// An empty part next to a separator is still an error, which is why "ctrl+" complains about ``.
TEST(ParseModifier, ListsModifiersInTextOrder) {
  using Result = std::expected<std::vector<InjectionKey>, std::string>;
  const std::vector<std::pair<std::string, Result>> cases = {
      {"ctrl + shift", std::vector{chord_named(NamedKey::kLControl), chord_named(NamedKey::kLShift)}},
      {"  ", std::vector<InjectionKey>{}},
      {"META+Alt", std::vector{chord_named(NamedKey::kMeta), chord_named(NamedKey::kAlt)}},
      {"ctrl+win", std::unexpected("`win` is not a modifier; expected ctrl, shift, alt or meta")},
      {"ctrl+", std::unexpected("`` is not a modifier; expected ctrl, shift, alt or meta")},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(as_text(parse_modifier(text)), expected) << text;
}

// The viewport is 1280x720 and the monitor 1920x1080, so one viewport pixel covers 1.5 monitor
// pixels each way.
TEST(PointMapping, MapsViewportPixelsToTheDisplayPixelUnderTheirCentreAndBack) {
  const PointMapping left{1280, 720, 1920, 1080, 0, 0};
  struct Row {
    std::uint32_t x, y;
    std::expected<InjectionPoint, std::string> screen;
  };
  // The centre of the pixel is scaled and the fraction cut: (639 + 0.5) * 1.5 = 959.25 gives 959,
  // and (359 + 0.5) * 1.5 = 539.25 gives 539. Scaling 639 itself gives 958.5, which would be cut
  // to 958. The size is the first value outside, so x 1279 is accepted and 1280 refused.
  const std::vector<Row> rows = {
      {0, 0, InjectionPoint{0, 0}},
      {639, 359, InjectionPoint{959, 539}},
      {1279, 719, InjectionPoint{1919, 1079}},
      {1280, 0, std::unexpected("(1280, 0) is outside the 1280x720 viewport")},
      {0, 720, std::unexpected("(0, 720) is outside the 1280x720 viewport")},
  };
  for (const auto& r : rows) EXPECT_EQ(as_text(left.to_screen(r.x, r.y)), r.screen) << r.x << "," << r.y;

  // On RIGHT the same points land on the monitor that was captured.
  EXPECT_EQ(kRightMonitorMapping.to_screen(639, 359), (InjectionPoint{1920 + 959, 539}));

  using Back = std::pair<std::uint32_t, std::uint32_t>;
  // The way back adds no half pixel: 1919 / 1.5 = 1279.33 gives 1279, and the 10 in the next row
  // gives 6.67 and so 6. A point off the monitor is not an error here but is held at the nearest
  // edge, -5 at 0 and 5000 at 1279.
  EXPECT_EQ(left.to_viewport({1919, 1079}), (Back{1279, 719}));
  EXPECT_EQ(left.to_viewport({-5, 10}), (Back{0, 6}));
  EXPECT_EQ(left.to_viewport({5000, 5000}), (Back{1279, 719}));
  EXPECT_EQ(kRightMonitorMapping.to_viewport({1920 + 1919, 1079}), (Back{1279, 719}));
  // 100 - 1920 is negative, so x is held at 0.
  EXPECT_EQ(kRightMonitorMapping.to_viewport({100, 0}), (Back{0, 0}));  // a pointer on LEFT
  // A monitor without a size gives the origin instead of a division by zero.
  EXPECT_EQ((PointMapping{1280, 720, 0, 0, 0, 0}.to_viewport({10, 10})), (Back{0, 0}));
}

pb::Coordinate at_point(std::uint32_t x, std::uint32_t y) {
  pb::Coordinate c;
  c.set_x(x);
  c.set_y(y);
  return c;
}

// Each string becomes one entry of the repeated field, unsplit, so a test can put "ctrl+alt" into
// a single entry.
pb::Action chord_action(std::vector<std::string> chord, std::uint32_t repeat) {
  pb::Action a;
  for (auto& part : chord) a.mutable_key_chord()->add_chord(part);
  a.mutable_key_chord()->set_repeat(repeat);
  return a;
}

// The button is an int so that rows can pass 0 and 9, which name no button. Here 2 is right and 3
// is middle, while a viewer's button event uses 2 and 1 for those. Without a point the coordinate
// stays unset, which means the pointer's current place and not (0, 0).
pb::Action click_action(int button, std::uint32_t count, std::optional<pb::Coordinate> at,
                        std::vector<std::string> modifiers) {
  pb::Action a;
  auto* click = a.mutable_click();
  click->set_button(static_cast<pb::MouseButton>(button));
  click->set_count(count);
  if (at) *click->mutable_coordinate() = *at;
  for (auto& m : modifiers) click->add_modifiers(m);
  return a;
}

// Directions are 1 up, 2 down, 3 left and 4 right; 0 leaves it unspecified.
pb::Action scroll_action(int direction, std::uint32_t amount, std::optional<pb::Coordinate> at) {
  pb::Action a;
  a.mutable_scroll()->set_direction(static_cast<pb::ScrollDirection>(direction));
  a.mutable_scroll()->set_amount(amount);
  if (at) *a.mutable_scroll()->mutable_coordinate() = *at;
  return a;
}

// The path runs (0, 0), (1, 0), (2, 0) and so on. One point past the cap still has x 1000, inside
// the viewport, so the count is what gets refused.
pb::Action drag_action(std::size_t points, std::vector<std::string> modifiers = {}) {
  pb::Action a;
  for (std::size_t i = 0; i < points; ++i)
    *a.mutable_drag()->add_path() = at_point(static_cast<std::uint32_t>(i), 0);
  for (auto& m : modifiers) a.mutable_drag()->add_modifiers(m);
  return a;
}

pb::Action text_action(const std::string& text) {
  pb::Action a;
  a.mutable_type_text()->set_text(text);
  return a;
}

// The unit may be several bytes long. "é" takes two in UTF-8, so a text at the cap has twice as
// many bytes as characters and shows that the limit counts characters.
std::string repeated_text(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ToInjectionAction, ConvertsEveryKindWithItsDefaultsCapsAndChecks) {
  const auto lctrl = chord_named(NamedKey::kLControl);
  const auto lshift = chord_named(NamedKey::kLShift);
  // Touching mutable_mouse_move() selects the kind but leaves the coordinate unset, which is a
  // different case from a coordinate of (0, 0).
  pb::Action move_without_point;
  move_without_point.mutable_mouse_move();
  pb::Action move;
  *move.mutable_mouse_move()->mutable_coordinate() = at_point(0, 0);
  pb::Action clipboard;
  clipboard.mutable_set_clipboard()->set_text("x");

  struct Row {
    std::string name;
    pb::Action action;
    Expected expected;
  };
  // Limits act in two ways: a repeat or click count above 100 is refused, while a scroll amount is
  // cut, 5000 to 1000. A 0 in any of the three means 1. Up and left come out as negative steps.
  // Points pass through the right monitor's mapping, so the drag's x values 0, 1 and 2 become
  // 0.75, 2.25 and 3.75 before the cut and the offset, giving 1920, 1922 and 1923.
  const std::vector<Row> rows = {
      {"text", text_action("hi"), InjectionAction{InjectionAction::TypeText{"hi"}}},
      {"text at the cap", text_action(repeated_text("é", kMaxTypedCharacters)),
       InjectionAction{InjectionAction::TypeText{repeated_text("é", kMaxTypedCharacters)}}},
      {"text over the cap", text_action(repeated_text("é", kMaxTypedCharacters + 1)),
       std::unexpected("the text has 10001 characters, over the limit of 10000")},
      {"chord parts joined, repeat 0 is 1", chord_action({"ctrl", "shift", "t"}, 0),
       InjectionAction{InjectionAction::KeyChord{chord_char('t'), {lctrl, lshift}, 1}}},
      {"chord part holding several", chord_action({"ctrl+alt", "delete"}, 100),
       InjectionAction{InjectionAction::KeyChord{
           chord_named(NamedKey::kDelete), {lctrl, chord_named(NamedKey::kAlt)}, 100}}},
      {"chord error", chord_action({"ctrl"}, 1), std::unexpected("`ctrl` names no key to press")},
      {"chord repeat over the cap", chord_action({"a"}, 101),
       std::unexpected("repeat 101 is over the limit of 100")},
      {"click", click_action(2, 0, at_point(639, 359), {"ctrl", " shift "}),
       InjectionAction{
           InjectionAction::Click{MouseButton::kRight, 1, InjectionPoint{1920 + 959, 539}, {lctrl, lshift}}}},
      {"click where the pointer is", click_action(3, 2, std::nullopt, {}),
       InjectionAction{InjectionAction::Click{MouseButton::kMiddle, 2, std::nullopt, {}}}},
      {"click without button", click_action(0, 1, std::nullopt, {}),
       std::unexpected("the mouse button is unspecified")},
      {"click with an unknown button", click_action(9, 1, std::nullopt, {}),
       std::unexpected("the mouse button is unspecified")},
      {"click count over the cap", click_action(1, 101, std::nullopt, {}),
       std::unexpected("count 101 is over the limit of 100")},
      {"click outside the viewport", click_action(1, 1, at_point(1280, 0), {}),
       std::unexpected("(1280, 0) is outside the 1280x720 viewport")},
      {"click with a wrong modifier", click_action(1, 1, std::nullopt, {"ctrl", "win"}),
       std::unexpected("`win` is not a modifier; expected ctrl, shift, alt or meta")},
      {"move", move, InjectionAction{InjectionAction::MouseMove{{1920, 0}}}},
      {"move without a point", move_without_point, std::unexpected("a mouse move needs a coordinate")},
      {"scroll up, capped", scroll_action(1, 5000, std::nullopt),
       InjectionAction{InjectionAction::Scroll{platform::ScrollAxis::kVertical, -1000, std::nullopt}}},
      {"scroll right, 0 is 1", scroll_action(4, 0, std::nullopt),
       InjectionAction{InjectionAction::Scroll{platform::ScrollAxis::kHorizontal, 1, std::nullopt}}},
      {"scroll left at a point", scroll_action(3, 2, at_point(1279, 719)),
       InjectionAction{InjectionAction::Scroll{platform::ScrollAxis::kHorizontal, -2,
                                               InjectionPoint{1920 + 1919, 1079}}}},
      {"scroll down", scroll_action(2, 7, std::nullopt),
       InjectionAction{InjectionAction::Scroll{platform::ScrollAxis::kVertical, 7, std::nullopt}}},
      {"scroll without direction", scroll_action(0, 1, std::nullopt),
       std::unexpected("the scroll direction is unspecified")},
      {"drag", drag_action(3, {"alt"}),
       InjectionAction{
           InjectionAction::Drag{{{1920, 0}, {1922, 0}, {1923, 0}}, {chord_named(NamedKey::kAlt)}}}},
      {"drag of one point", drag_action(1), std::unexpected("a drag needs at least two points")},
      {"drag over the cap", drag_action(kMaxDragPoints + 1),
       std::unexpected("the drag has 1001 points, over the limit of 1000")},
      {"clipboard", clipboard, InjectionAction{InjectionAction::SetClipboard{"x"}}},
      {"no kind", pb::Action{}, std::unexpected("no action kind set")},
  };
  for (const auto& r : rows)
    EXPECT_EQ(as_text(to_injection_action(r.action, kRightMonitorMapping)), r.expected) << r.name;
}

TEST(ToInjectionBatch, NamesTheFirstFailingActionAndRefusesOversizedBatches) {
  google::protobuf::RepeatedPtrField<pb::Action> actions;
  *actions.Add() = text_action("a");
  *actions.Add() = click_action(1, 1, at_point(1280, 0), {});
  *actions.Add() = chord_action({"ctrl"}, 1);
  // Actions are counted from 0, so the click is action 1. The chord after it is wrong too but is
  // not mentioned, as the first failure decides the answer.
  EXPECT_EQ(to_injection_batch(actions, kRightMonitorMapping).error().text(),
            "action 1: (1280, 0) is outside the 1280x720 viewport");

  actions.Clear();
  // No actions is a valid batch and gives an empty list.
  EXPECT_EQ(to_injection_batch(actions, kRightMonitorMapping), std::vector<InjectionAction>{});
  // Fills the batch to exactly the cap, which is accepted; the one action added afterwards tips it
  // over.
  for (std::size_t i = 0; i < kMaxBatchActions; ++i) *actions.Add() = text_action("a");
  EXPECT_EQ(to_injection_batch(actions, kRightMonitorMapping)->size(), kMaxBatchActions);
  *actions.Add() = text_action("a");
  EXPECT_EQ(to_injection_batch(actions, kRightMonitorMapping).error().text(),
            "the batch has 1001 actions, over the limit of 1000");
}

}  // namespace
}  // namespace velkor::server
