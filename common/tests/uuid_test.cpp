/*
 * Checks the version 7 and version 4 id generators and the test for canonical form. The layout
 * tests assert that form first, because they then index fixed positions in the text.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace velkor::common {
namespace {

TEST(UuidV7, CarriesTheTimeVersionAndVariant) {
  const auto at = std::chrono::system_clock::time_point{std::chrono::milliseconds{0x0189'abcd'ef01}};
  const std::string id = uuid_v7(at);
  ASSERT_TRUE(is_canonical_uuid(id)) << id;
  // The 48-bit millisecond count fills the first twelve hex digits; with the hyphen after the
  // eighth that makes 13 characters.
  EXPECT_EQ(id.substr(0, 13), "0189abcd-ef01");
  EXPECT_EQ(id[14], '7');
  // The variant's two top bits are 10, which leaves 8, 9, a or b for this digit.
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
}

TEST(UuidV7, IdsOfOneMillisecondDiffer) {
  // Read once and shared by all 64 ids, so they can differ only in the bits after the timestamp.
  const auto at = std::chrono::system_clock::now();
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) ids.insert(uuid_v7(at));
  EXPECT_EQ(ids.size(), 64u);
}

TEST(UuidV4, IsRandomWithTheVersionAndVariant) {
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(is_canonical_uuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 64u);
}

TEST(CanonicalUuid, AcceptsOnlyTheLowerCaseHyphenatedForm) {
  struct Case {
    const char* text;
    bool canonical;
  };
  // The third row has the right length but misplaced hyphens.
  for (const Case& c : {Case{"0189abcd-ef01-7abc-8def-0123456789ab", true},
                        Case{"0189ABCD-ef01-7abc-8def-0123456789ab", false},
                        Case{"0189abcdef01-7abc-8def-0123456789ab-", false},
                        Case{"0189abcd-ef01-7abc-8def-0123456789a", false},
                        Case{"0189abcd-ef01-7abc-8def-0123456789ag", false}, Case{"", false}}) {
    EXPECT_EQ(is_canonical_uuid(c.text), c.canonical) << c.text;
  }
}

}  // namespace
}  // namespace velkor::common
