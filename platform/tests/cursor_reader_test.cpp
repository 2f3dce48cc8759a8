#include "platform/cursor_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkor::platform {
namespace {

struct UnpremultiplyCase {
  unsigned long argb;
  std::vector<std::uint8_t> rgba;
};

TEST(CursorImageTest, PremultipliedArgbBecomesStraightRgba) {
  const std::vector<UnpremultiplyCase> cases = {
      {0xff123456UL, {0x12, 0x34, 0x56, 0xff}},   // opaque: unchanged
      {0x80402010UL, {128, 64, 32, 0x80}},        // half alpha: colours doubled, rounded
      {0x01010000UL, {255, 0, 0, 1}},             // lowest alpha
      {0x00000000UL, {0, 0, 0, 0}},               // transparent
      {0x00ffffffUL, {0, 0, 0, 0}},               // transparent with stray colour: no colour kept
      {0x10ff0000UL, {255, 0, 0, 0x10}},          // colour above alpha: held at 255
      {0xdeadbeefff00ff00UL, {0, 255, 0, 0xff}},  // the high half of the 64-bit word is not pixel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.argb);
    const std::vector<unsigned long> pixels{c.argb};
    EXPECT_EQ(premultiplied_argb_to_rgba(pixels), c.rgba);
  }
  const std::vector<unsigned long> row{0xff0000ffUL, 0x80000080UL};
  EXPECT_EQ(premultiplied_argb_to_rgba(row), (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 0, 255, 128}));
}

}  // namespace
}  // namespace velkor::platform
