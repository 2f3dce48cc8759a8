/*
 * Checks, byte by byte, the tar archive that carries the version file into a desk: a header block,
 * a block of content and the two zero blocks that end a tar.
 */
#include <gtest/gtest.h>

#include "container/runtime_start.h"

namespace velkor::compute_core::docker {
namespace {

TEST(RuntimeVersionArchive, IsOneUstarFileOwnedByRoot) {
  const std::string archive = runtime_version_archive("1.6.0");
  ASSERT_EQ(archive.size(), 512u * 4);  // header, content block, two empty blocks
  const auto field = [&](std::size_t offset, std::size_t length) { return archive.substr(offset, length); };
  EXPECT_EQ(field(0, 100), "runtime-version" + std::string(85, '\0'));
  // The explicit length keeps the final NUL, at which a plain C string would stop.
  EXPECT_EQ(field(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(field(108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(116, 8), std::string("0000000\0", 8));
  // The size is octal and counts the newline: five characters and one newline make 6.
  EXPECT_EQ(field(124, 12), std::string("00000000006\0", 12));
  EXPECT_EQ(field(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(field(156, 1), "0");
  EXPECT_EQ(field(157, 100), std::string(100, '\0'));
  EXPECT_EQ(field(257, 8), std::string("ustar\0"
                                       "00",
                                       8));
  EXPECT_EQ(field(265, 32), "root" + std::string(28, '\0'));
  EXPECT_EQ(field(297, 32), "root" + std::string(28, '\0'));
  EXPECT_EQ(field(329, 183), std::string(183, '\0'));
  // Golden checksum of this header, and the rule behind it.
  EXPECT_EQ(field(148, 8), std::string("012642\0 ", 8));
  // The checksum adds up all 512 header bytes with its own eight counted as spaces. Here that
  // gives 5538, which is 12642 in octal.
  std::string blanked = archive.substr(0, 512);
  blanked.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (const char c : blanked) sum += static_cast<unsigned char>(c);
  EXPECT_EQ(std::stoul(field(148, 6), nullptr, 8), sum);
  EXPECT_EQ(field(512, 512), "1.6.0\n" + std::string(506, '\0'));
  EXPECT_EQ(field(1024, 1024), std::string(1024, '\0'));
}

}  // namespace
}  // namespace velkor::compute_core::docker
