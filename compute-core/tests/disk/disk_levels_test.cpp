// The disk guard's pure pieces: floors and levels per policy (with their rounding and saturation),
// the judgement of one filesystem, the number texts and the cut of a detail at a character boundary.
#include "disk/disk_levels.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "disk/health_check.h"

namespace velkor::compute_core {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kTiB = 1024 * kGiB;

// The expected levels follow one pattern: the warning is twice the floor and the release is the
// floor plus a fifth, rounded up. The default floor is a tenth of the total, held between 2 GiB
// and 50 GiB: 1 TiB would give 102.4 GiB and gets 50. A total of 25,000,000,001 bytes gives
// 2,500,000,000.1, rounded up to 2,500,000,001, and its release of 3,000,000,001.2 becomes
// 3,000,000,002. Twice 2^63 is one more than the type can hold, so that warning stops at kMax.
TEST(DiskLevels, FloorsWarningsAndReleasesFollowThePolicy) {
  const struct {
    std::string name;
    DiskGuardPolicy policy;
    std::uint64_t total;
    DiskLevels levels;
  } cases[] = {
      {"default on 10 GiB is held at 2 GiB",
       DiskGuardPolicy::default_floor(),
       10 * kGiB,
       {2 * kGiB, 4 * kGiB, 2 * kGiB + 429'496'730}},
      {"default on 1 TiB is held at 50 GiB",
       DiskGuardPolicy::default_floor(),
       kTiB,
       {50 * kGiB, 100 * kGiB, 60 * kGiB}},
      {"default tenth rounds up",
       DiskGuardPolicy::default_floor(),
       25'000'000'001,
       {2'500'000'001, 5'000'000'002, 3'000'000'002}},
      {"permille 50 of 1000 bytes", DiskGuardPolicy::permille(50), 1000, {50, 100, 60}},
      {"permille 1 of 999 bytes rounds up", DiskGuardPolicy::permille(1), 999, {1, 2, 2}},
      {"permille of the largest total saturates", DiskGuardPolicy::permille(65535), kMax, {kMax, kMax, kMax}},
      {"bytes of 2^63 saturate the warning",
       DiskGuardPolicy::bytes(1ull << 63),
       kTiB,
       {1ull << 63, kMax, (1ull << 63) + (1ull << 63) / 5 + 1}},
      {"bytes of 0", DiskGuardPolicy::bytes(0), kTiB, {0, 0, 0}},
      {"off", DiskGuardPolicy::off(), kTiB, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto levels = disk_levels(c.policy, c.total);
    EXPECT_EQ(levels.floor, c.levels.floor);
    EXPECT_EQ(levels.warning, c.levels.warning);
    EXPECT_EQ(levels.release, c.levels.release);
  }
}

// With a fixed floor of 2 GiB the warning lies at 4 GiB. Both comparisons are strict: free space
// equal to the floor is still low, and free space equal to the warning is fine. Of 1000 counts the
// floor is 50, so 49 free puts the disk below its floor despite 50 GiB of free bytes. With 55 free
// it lies under the count warning of 60, yet the state stays fine.
TEST(DiskLevels, StateComesFromBytesAndOnlyTheCountFloor) {
  const auto floor = DiskGuardPolicy::bytes(2 * kGiB);
  const struct {
    std::string name;
    DiskReading reading;
    DiskState state;
  } cases[] = {
      {"3 GiB free under a 2 GiB floor is low", {{}, 100 * kGiB, 3 * kGiB}, DiskState::kLow},
      {"1 GiB free is below the floor", {{}, 100 * kGiB, 1 * kGiB}, DiskState::kBelowFloor},
      {"exactly the floor free is low, not below", {{}, 100 * kGiB, 2 * kGiB}, DiskState::kLow},
      {"exactly the warning free is fine", {{}, 100 * kGiB, 4 * kGiB}, DiskState::kFine},
      {"plenty of bytes but under 5% of counts free",
       {{}, 100 * kGiB, 50 * kGiB, 1000, 49},
       DiskState::kBelowFloor},
      {"counts between 5% and 6% raise nothing", {{}, 100 * kGiB, 50 * kGiB, 1000, 55}, DiskState::kFine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assess_disk(floor, c.reading).state, c.state);
  }
  // A total of 1001 makes both divisions uneven: 50.05 rounds up to 51 and 60.06 to 61. Rounding
  // down would give 50 and 60.
  const auto counted = assess_disk(floor, {{}, 100 * kGiB, 50 * kGiB, 1001, 60});
  EXPECT_TRUE(counted.has_counts);
  EXPECT_EQ(counted.count_floor, 51u);    // ceil(1001 / 20)
  EXPECT_EQ(counted.count_warning, 61u);  // ceil(6 * 1001 / 100)
}

// An off policy yields an empty list, not a list of fine disks, so a caller can't expect one
// judgement per reading. Under the default policy 10 GiB has a floor of 2 GiB and a warning of 4
// GiB, which puts 1 GiB free below the floor and 9 GiB free in the clear.
TEST(DiskLevels, OffJudgesNothingAndOtherPoliciesJudgeEachReadingInOrder) {
  const std::vector<DiskReading> readings{{{FilesystemRole::kImages}, 10 * kGiB, 1 * kGiB},
                                          {{FilesystemRole::kVolumes}, 10 * kGiB, 9 * kGiB}};
  EXPECT_TRUE(assess_disks(DiskGuardPolicy::off(), readings).empty());
  const auto judged = assess_disks(DiskGuardPolicy::default_floor(), readings);
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_EQ(judged[0].reading, readings[0]);
  EXPECT_EQ(judged[0].state, DiskState::kBelowFloor);
  EXPECT_EQ(judged[1].state, DiskState::kFine);
}

TEST(DiskLevels, NumberTexts) {
  EXPECT_EQ(percent_text(1, 8), "12.5%");
  EXPECT_EQ(percent_text(1, 3), "33.3%");
  EXPECT_EQ(percent_text(0, 10), "0.0%");
  // A total of zero has no ratio; the text is then a bare "0%" without the decimal, unlike the
  // "0.0%" of an empty part of a real total.
  EXPECT_EQ(percent_text(7, 0), "0%");
  EXPECT_EQ(gib_text(3 * kGiB / 2), "1.5 GiB");
  EXPECT_EQ(gib_text(0), "0.0 GiB");
  const std::vector<std::pair<FilesystemRole, std::string>> pairs{
      {FilesystemRole::kWritableLayers, "no quota"}, {FilesystemRole::kEngineRoot, "timed out"}};
  EXPECT_EQ(role_texts(pairs),
            (std::vector<std::string>{"writable layers (no quota)", "engine root (timed out)"}));
  const std::vector<FilesystemRole> roles{FilesystemRole::kEngineRoot, FilesystemRole::kImages};
  EXPECT_EQ(roles_label(roles), "engine root, images");
}

TEST(HealthCheck, DetailIsCutBeforeACharacterThatCrossesByte256) {
  // 254 ASCII bytes, then a three-byte character on bytes 254 to 256, then more.
  const std::string detail = std::string(254, 'a') + "\xE2\x82\xAC" + std::string(43, 'b');
  ASSERT_EQ(detail.size(), 300u);
  const auto check = health_check(HealthStatus::kProblem, "disk_low", detail);
  EXPECT_EQ(check.detail, std::string(254, 'a'));
  EXPECT_EQ(check.kind, HealthCheckKind::kDisk);

  // Here the three-byte character ends exactly at the limit, 253 + 3 = 256, so it is kept whole
  // and just the "b" after it goes.
  const std::string fits = std::string(253, 'a') + "\xE2\x82\xAC" + "b";
  EXPECT_EQ(cut_utf8(fits, kMaxHealthDetailBytes), std::string(253, 'a') + "\xE2\x82\xAC");
  EXPECT_EQ(cut_utf8("short", kMaxHealthDetailBytes), "short");
}

}  // namespace
}  // namespace velkor::compute_core
