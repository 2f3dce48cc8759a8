/*
 * Checks how an error's kind and detail are joined into one text, and that fail() converts to a
 * std::expected carrying the same kind and detail.
 */
#include "common/error.h"

#include <expected>
#include <string_view>

#include <gtest/gtest.h>

namespace velkor::common {
namespace {

enum class DemoKind { kUnnamed, kRefused };

// The empty text for kUnnamed stands for a kind without wording, where the detail must appear
// without a separator.
std::string_view kind_text(DemoKind kind) {
  return kind == DemoKind::kRefused ? "the request was refused" : "";
}

TEST(ErrorShape, TheTextJoinsTheKindAndTheDetailOnlyWhereEachHasOne) {
  EXPECT_EQ((Error<DemoKind>{DemoKind::kRefused, "quota"}).text(), "the request was refused: quota");
  EXPECT_EQ((Error<DemoKind>{DemoKind::kRefused, ""}).text(), "the request was refused");
  EXPECT_EQ((Error<DemoKind>{DemoKind::kUnnamed, "only the detail"}).text(), "only the detail");

  const std::expected<int, Error<DemoKind>> failed = fail(DemoKind::kRefused, "quota");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (Error<DemoKind>{DemoKind::kRefused, "quota"}));
}

}  // namespace
}  // namespace velkor::common
