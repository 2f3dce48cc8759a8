/*
 * Compares BLAKE2b-512 digests, written as lower-case hex, with known answers for a short text and
 * for empty input. The two adjacent literals of an expected value join into one 128-digit string.
 */
#include "common/blake2b.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace velkor::common {
namespace {

TEST(Blake2b, MatchesPublishedVectors) {
  // RFC 7693 appendix A, and the digest of nothing.
  EXPECT_EQ(lower_hex(*blake2b_512(as_bytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(lower_hex(*blake2b_512(as_bytes(""))),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
}

}  // namespace
}  // namespace velkor::common
