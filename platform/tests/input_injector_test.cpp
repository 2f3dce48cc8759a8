/*
 * Checks what needs no X server: the error for a display that cannot be opened, and the names and
 * equality of keys and buttons.
 */
#include "platform/input_injector.h"

#include <gtest/gtest.h>

namespace velkor::platform {
namespace {

TEST(InputInjector, CreationWithoutADisplayFailsWithAText) {
  const auto injector = InputInjector::create(":9999");
  ASSERT_FALSE(injector);
  EXPECT_EQ(injector.error().kind, InputInjectorErrorKind::kUnavailable);
  EXPECT_EQ(injector.error().text(), "cannot open X display :9999");
}

TEST(InputInjector, KeysAndButtonsHaveTheirMessageNames) {
  EXPECT_EQ(key_name(InjectionKey::named(NamedKey::kLControl)), "LControl");
  EXPECT_EQ(key_name(InjectionKey::named(NamedKey::kPageDown)), "PageDown");
  EXPECT_EQ(key_name(InjectionKey::named(NamedKey::kF12)), "F12");
  // A character key shows its character in quotes inside Unicode(), where a named key gives its
  // bare name.
  EXPECT_EQ(key_name(InjectionKey::character(U'ж')), "Unicode('ж')");
  EXPECT_EQ(button_name(MouseButton::kMiddle), "Middle");
  EXPECT_EQ(InjectionKey::character('a'), InjectionKey::character('a'));
  // Case counts: 'a' and 'A' are different keys.
  EXPECT_NE(InjectionKey::character('a'), InjectionKey::character('A'));
}

}  // namespace
}  // namespace velkor::platform
