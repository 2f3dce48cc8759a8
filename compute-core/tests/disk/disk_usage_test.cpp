// The runtime sync's disk-usage bookkeeping: strictly growing observation stamps, the entries that
// changed since the last report, the names no record carries; and the disk-usage request stamp.
#include "disk/disk_usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "compute_core/contract/contract.h"
#include "disk/disk_usage_state.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;

// The stamp handed out is the larger of the given time and the last stamp plus one, and it is
// stored back in the map. Each call below therefore depends on the ones before it: after kT and kT
// + 1, a clock 5000 ms behind still yields kT + 2.
TEST(DiskUsage, ObservationStampsGrowStrictlyPerInstance) {
  constexpr std::int64_t kT = 1'700'000'000'000;
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  std::map<std::string, std::int64_t> last;
  EXPECT_EQ(bump_observed_at(last, "a", kT), kT) << "a new name takes the time as it is";
  EXPECT_EQ(bump_observed_at(last, "a", kT), kT + 1) << "a clock that stands still";
  EXPECT_EQ(bump_observed_at(last, "a", kT - 5000), kT + 2) << "a clock that steps back";
  EXPECT_EQ(bump_observed_at(last, "a", kT + 100), kT + 100);
  EXPECT_EQ(bump_observed_at(last, "b", kT - 5000), kT - 5000) << "each Instance has its own stamps";
  EXPECT_EQ(last.at("a"), kT + 100);

  // Adding one to the largest signed value would overflow, so at that point the stamp repeats and
  // strict growth ends. The unordered map shows that the function isn't tied to one map type.
  std::unordered_map<std::string, std::int64_t> at_the_end{{"c", kLatest}};
  EXPECT_EQ(bump_observed_at(at_the_end, "c", kT), kLatest) << "the increment stops at the largest value";
}

// Entries are compared as whole values, so "time" counts as changed though its used bytes are the
// same. "gone" exists just in the last report and isn't listed: a removal can't be learned from
// this result.
TEST(DiskUsage, ChangedEntriesAreNewOrDifferentOnes) {
  struct Usage {
    std::uint64_t used = 0;
    std::int64_t at = 0;
    bool operator==(const Usage&) const = default;
  };
  const std::map<std::string, Usage> last{
      {"same", {10, 1}}, {"used", {10, 1}}, {"time", {10, 1}}, {"gone", {1, 1}}};
  const std::map<std::string, Usage> current{
      {"fresh", {5, 2}}, {"same", {10, 1}}, {"time", {10, 2}}, {"used", {11, 1}}};
  const auto changed = changed_entries(current, last);
  std::vector<std::string> names;
  for (const auto& [name, usage] : changed) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "time", "used"}));
  EXPECT_EQ(changed.front().second, (Usage{5, 2}));
  EXPECT_TRUE(changed_entries(current, current).empty());
}

// The result filters the name list and does nothing else: "e" appears twice because it was listed
// twice, and "D" stays because the record "d" differs in case. Repeated records such as "b" make
// no difference.
TEST(DiskUsage, NamesWithoutRecordKeepTheListOrderAndCompareBytes) {
  struct Record {
    std::string name;
  };
  const auto name_of = [](const Record& r) { return r.name; };
  const std::vector<Record> records{{"b"}, {"d"}, {"b"}};
  const std::vector<std::string> names{"e", "b", "a", "e", "d", "D"};
  EXPECT_EQ(names_without_record<Record>(records, names, name_of),
            (std::vector<std::string>{"e", "a", "e", "D"}));
  // The record type is spelled out because an empty brace list gives the compiler nothing to
  // deduce it from. Without records the whole list comes back.
  EXPECT_EQ(names_without_record<Record>({}, names, name_of), names);
  EXPECT_TRUE(names_without_record<Record>(records, {}, name_of).empty());
  // The runtime sync names its records by a member.
  const std::vector<RuntimeContractEntry> entries{{.instance_id = "D"}};
  EXPECT_EQ(names_without_record<RuntimeContractEntry>(entries, names, &RuntimeContractEntry::instance_id),
            (std::vector<std::string>{"e", "b", "a", "e", "d"}));
}

// The time is passed in, so the test needs no waiting. The window includes its last second: 600 s
// after the stamp the request holds, at 601 s it has lapsed.
TEST(DiskUsage, RequestForPerInstanceUsageHoldsForExactly600Seconds) {
  const auto start = std::chrono::steady_clock::time_point(1000h);
  DiskUsageState state;
  EXPECT_FALSE(disk_usage_requested(state, start));
  state.stamp_request(true, start);
  EXPECT_TRUE(disk_usage_requested(state, start + 600s));
  EXPECT_FALSE(disk_usage_requested(state, start + 601s));
  // A time before the stamp counts as requested too, so a reader that took its time just before
  // the stamp was written still sees the request.
  EXPECT_TRUE(disk_usage_requested(state, start - 1s));
  // Stamping with false withdraws a request at once, even inside its 600 s.
  state.stamp_request(false, start);
  EXPECT_FALSE(disk_usage_requested(state, start));
}

}  // namespace
}  // namespace velkor::compute_core
