// The host clipboard's change fingerprint: SipHash-1-3 with the zero key over kind, length and
// content. The expected values come from an independent SipHash-1-3 (CPython's bytes hash with
// PYTHONHASHSEED=0) over the same byte strings.

#include "clipboard_capture/clipboard_fingerprint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::server {
namespace {

TEST(ClipboardFingerprint, MatchesAnIndependentSipHash13) {
  std::vector<std::uint8_t> pixels;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 256; ++i) pixels.push_back(static_cast<std::uint8_t>(i));
  }
  struct Case {
    ClipboardKind kind;
    std::string content;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {ClipboardKind::kText, "hello", 0x98dc392ffa6ac895ULL},
      {ClipboardKind::kText, "aZ1!é€ж😀", 0xc24ec793731d85daULL},
      {ClipboardKind::kText, "", 0x66b1b52b4f6ef1c4ULL},
      {ClipboardKind::kImage, std::string(pixels.begin(), pixels.end()), 0x445e9841c301cb45ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    EXPECT_EQ(clipboard_fingerprint(c.kind, c.content), c.expected);
  }
  // The kind is part of what is hashed.
  EXPECT_NE(clipboard_fingerprint(ClipboardKind::kText, "hello"),
            clipboard_fingerprint(ClipboardKind::kImage, "hello"));
}

}  // namespace
}  // namespace velkor::server
